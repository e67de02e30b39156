// The extract function: the module's one door to the extraction pipeline.
#include <chrono>
#include <optional>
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
// Runs holding the interpreter lock.
bool stop_requested(CallLog& log) {
  if (!log.flush_in_call()) return true;
  return PyErr_CheckSignals() != 0;
}

// How often, at most, the calling thread takes the interpreter lock back
// while the core works and no record waits: often enough that Ctrl-C stops
// a call at once, seldom enough that a program's busy threads (which hold
// the lock for up to their switch interval) do not slow the extraction.
constexpr auto kLockInterval = std::chrono::milliseconds(10);

// The interpreter lock is released for its life (the program's other
// threads run meanwhile) and held again when it ends, also when an
// exception leaves. Nothing in between touches a Python object, but
// through with_lock().
class LockReleased {
 public:
  explicit LockReleased(CallLog& log) : log_(log), state_(PyEval_SaveThread()), last_(std::chrono::steady_clock::now()) {}
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;
  ~LockReleased() { PyEval_RestoreThread(state_); }

  // The stop request of the core: runs stop_requested() holding the lock,
  // when a record waits or kLockInterval passed since it last did.
  bool stop() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kLockInterval && !log_.waiting()) return false;
    PyEval_RestoreThread(state_);
    const bool stop = stop_requested(log_);
    state_ = PyEval_SaveThread();
    last_ = std::chrono::steady_clock::now();
    return stop;
  }

 private:
  CallLog& log_;
  PyThreadState* state_;
  std::chrono::steady_clock::time_point last_;
};

// The geometry and paths are plain copies before the lock is let go; the
// workers never touch Python objects. The log records of the run reach
// Python's logging on this thread while it runs and before the call
// returns or raises.
template <class Geometry>
PyObject* run(CallLog& log, const ExtractionPipeline& pipeline, const Geometry& geometry) {
  std::optional<CoreResult<ExtractionStats>> result;
  {
    LockReleased released(log);
    const cloudcull_core::StopRequest stop = [&] { return released.stop(); };
    result.emplace(pipeline.execute(geometry, stop));
  }
  return finish(std::move(*result));
}

PyObject* extract(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CallLog log;
  return log.flush_then(guarded([&]() -> PyObject* {
    PyObject* a[4];
    if (!bind_args("extract", kExtractArgs, args, nargs, kwnames, a)) return nullptr;
    std::string index_path, output_path;
    bool verbose = false;
    if (!to_utf8("index_path", a[0], index_path) || !to_utf8("output_path", a[1], output_path)) return nullptr;
    if (a[3] != nullptr && !to_bool("verbose", a[3], verbose)) return nullptr;

    const ExtractionPipeline pipeline(index_path, output_path, verbose);
    if (const auto* box = bounding_box_value(a[2])) return run(log, pipeline, cloudcull_core::BoundingBox(*box));
    if (const auto* cylinder = cylinder_value(a[2])) return run(log, pipeline, cloudcull_core::VerticalCylinder(*cylinder));
    if (const auto* frustum = frustum_value(a[2])) return run(log, pipeline, cloudcull_core::Frustum(*frustum));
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
