// The Python ExtractionStats class: the result of extract().
#include <string>

#include "errors.hpp"
#include "py_object.hpp"
#include "py_types.hpp"
#include "text/text.hpp"

namespace cloudcull_py {
namespace {

namespace text = cloudcull_core::text;

// A copy of the core record with the elapsed time already turned into seconds by
// make_extraction_stats.
struct Stats {
  std::size_t tiles_processed;
  std::uint64_t points_read;
  std::uint64_t points_written;
  double elapsed_time;
};
using Self = Instance<Stats>;

PyObject* stats_type = nullptr;

// Reports points_written, the points that passed the filter, not points_read.
PyObject* stats_str(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const Stats& s = value_of<Stats>(self);
    return str_result(text::format("Extracted {} points from {} tiles in {} seconds", s.points_written,
                                   s.tiles_processed, text::fixed(s.elapsed_time, 2)));
  });
}

PyObject* stats_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const Stats& s = value_of<Stats>(self);
    return str_result(
        text::format("ExtractionStats(tiles_processed={}, points_read={}, points_written={}, elapsed_time={}s)",
                     s.tiles_processed, s.points_read, s.points_written, text::fixed(s.elapsed_time, 2)));
  });
}

// Each count goes through the conversion matching its C type, size_t or uint64_t, so large counts
// keep their full value.
PyObject* get_tiles_processed(PyObject* self, void*) {
  return PyLong_FromSize_t(value_of<Stats>(self).tiles_processed);
}
PyObject* get_points_read(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(value_of<Stats>(self).points_read);
}
PyObject* get_points_written(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(value_of<Stats>(self).points_written);
}
PyObject* get_elapsed_time(PyObject* self, void*) { return PyFloat_FromDouble(value_of<Stats>(self).elapsed_time); }

PyGetSetDef stats_getset[] = {
    {"tiles_processed", get_tiles_processed, nullptr, "Number of tiles that were successfully processed.", nullptr},
    {"points_read", get_points_read, nullptr, "Total number of points read from all tiles.", nullptr},
    {"points_written", get_points_written, nullptr, "Number of points that passed the geometry filter.", nullptr},
    {"elapsed_time", get_elapsed_time, nullptr, "Total time taken for the extraction in seconds.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

char stats_doc[] = "Python wrapper for extraction statistics.";

// With no Py_tp_new slot and DISALLOW_INSTANTIATION in the flags, Python code cannot create
// instances; only make_extraction_stats does.
PyType_Slot stats_slots[] = {
    {Py_tp_doc, stats_doc},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Stats>)},
    {Py_tp_str, reinterpret_cast<void*>(stats_str)},
    {Py_tp_repr, reinterpret_cast<void*>(stats_repr)},
    {Py_tp_getset, stats_getset},
    {0, nullptr},
};

PyType_Spec stats_spec = {
    /* .name = */ "builtins.ExtractionStats",
    /* .basicsize = */ static_cast<int>(sizeof(Self)),
    /* .itemsize = */ 0,
    /* .flags = */ Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    /* .slots = */ stats_slots,
};

}  // namespace

PyObject* extraction_stats_type() { return type_once(stats_type, &stats_spec); }

// The type is fetched first because new_instance needs the type object; a nullptr from creating it
// is passed on.
PyObject* make_extraction_stats(const cloudcull_core::ExtractionStats& stats) {
  PyObject* type = extraction_stats_type();
  if (type == nullptr) return nullptr;
  // Whole seconds plus the nanoseconds scaled down: secs 2 and nanos 500000000 give 2.5.
  const double seconds =
      static_cast<double>(stats.elapsed_time.secs) + static_cast<double>(stats.elapsed_time.nanos) / 1e9;
  return new_instance(type, Stats{stats.tiles_processed, stats.points_read, stats.points_written, seconds});
}

}  // namespace cloudcull_py
