// The extract function: the module's one door to the extraction pipeline.
#include <string>

#include "args.hpp"
#include "errors.hpp"
#include "log_bridge.hpp"
#include "pipeline/executor.hpp"
#include "py_types.hpp"

namespace cloudcull_py {
namespace {

using cloudcull_core::CoreResult;
using cloudcull_core::ExtractionPipeline;
using cloudcull_core::ExtractionStats;

constexpr ArgSpec kExtractArgs[] = {
    {"index_path", true}, {"output_path", true}, {"geometry", true}, {"verbose", false}};

PyObject* finish(CoreResult<ExtractionStats> result) {
  // Stopped by the stop request below: its exception is the call's.
  if (PyErr_Occurred()) return nullptr;
  if (!result) {
    const std::string message = "Extraction failed: " + result.error().display();
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
  }
  return make_extraction_stats(result.value());
}

// Between the pieces it writes and while it waits for tiles (every few tens
// of milliseconds, whether or not a record waits), the calling thread hands
// the log records kept so far to logging (so progress shows as it happens)
// and runs the signal handlers: one that raises (Ctrl-C's KeyboardInterrupt)
// stops the extraction, also when it surfaces inside a log handler, after
// logging raised something else or not. What else logging raises waits for
// the end of the call, where it becomes the interrupt's __context__.
bool stop_requested() {
  if (!flush_log_records_in_call()) return true;
  return PyErr_CheckSignals() != 0;
}

// The interpreter lock stays held for the whole call: the workers never touch
// Python objects, and the geometry and paths are plain copies by now. The
// log records of the run reach Python's logging on this thread before the
// call returns or raises.
PyObject* extract(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return flush_log_records_then(guarded([&]() -> PyObject* {
    PyObject* a[4];
    if (!bind_args("extract", kExtractArgs, args, nargs, kwnames, a)) return nullptr;
    std::string index_path, output_path;
    bool verbose = false;
    if (!to_utf8("index_path", a[0], index_path) || !to_utf8("output_path", a[1], output_path)) return nullptr;
    if (a[3] != nullptr && !to_bool("verbose", a[3], verbose)) return nullptr;

    const ExtractionPipeline pipeline(index_path, output_path, verbose);
    const cloudcull_core::StopRequest stop = stop_requested;
    if (const auto* box = bounding_box_value(a[2])) return finish(pipeline.execute(*box, stop));
    if (const auto* cylinder = cylinder_value(a[2])) return finish(pipeline.execute(*cylinder, stop));
    if (const auto* frustum = frustum_value(a[2])) return finish(pipeline.execute(*frustum, stop));
    PyErr_SetString(PyExc_ValueError, "geometry must be BoundingBox, Cylinder, or Frustum");
    return nullptr;
  }));
}

}  // namespace

PyMethodDef extract_def = {
    "extract", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(extract)), METH_FASTCALL | METH_KEYWORDS,
    "extract(index_path, output_path, geometry, verbose=False)\n--\n\n"
    "Extract points from LAS/LAZ files using a GeoPackage tile index.\n\n"
    "Args:\n"
    "    index_path: Path to the GeoPackage tile index file\n"
    "    output_path: Path where the extracted points will be written\n"
    "    geometry: Extraction geometry (BoundingBox or Cylinder)\n"
    "    verbose: Whether to log detailed progress information (default: False)\n\n"
    "Returns:\n"
    "    ExtractionStats: Statistics about the extraction process\n\n"
    "Raises:\n"
    "    ValueError: If the geometry is not valid\n"
    "    RuntimeError: If the extraction fails\n\n"
    "Example:\n"
    "    ```python\n"
    "    import cloudcull\n\n"
    "    # Create a bounding box\n"
    "    bbox = cloudcull.BoundingBox(10000, 20000, 30000, 40000)\n\n"
    "    # Extract points\n"
    "    stats = cloudcull.extract(\"tiles.gpkg\", \"output.laz\", bbox, verbose=True)\n"
    "    print(f\"Extracted {stats.points_written} points\")\n"
    "    ```"};

}  // namespace cloudcull_py
