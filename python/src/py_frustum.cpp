// The Python Frustum class.
#include "args.hpp"
#include "errors.hpp"
#include "py_object.hpp"
#include "py_types.hpp"
#include "reduce.hpp"
#include "text/text.hpp"

namespace cloudcull_py {
namespace {

using cloudcull_core::Frustum;
using cloudcull_core::text::format;
// The core frustum holds its angles only in normalised radians, from which
// the degrees given cannot be recovered exactly; the instance keeps them as
// given (phi1, theta1, phi2, theta2) for __reduce__.
struct Self : Instance<Frustum> {
  // Filled by frustum_new once the instance exists and read only by frustum_reduce.
  double angles[4];
};

// Set by frustum_type(); frustum_value compares against it.
PyObject* frustum_type_obj = nullptr;

// The order fixes the indices used below: v[3] to v[6] are the four angles, v[7] and v[8] the
// distances; all nine carry the true flag.
constexpr ArgSpec kNewArgs[] = {{"origin_x", true}, {"origin_y", true}, {"origin_z", true},
                                {"phi1", true},     {"theta1", true},   {"phi2", true},
                                {"theta2", true},   {"min_distance", true}, {"max_distance", true}};

PyObject* frustum_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[9];
    if (!bind_args("Frustum.__new__", kNewArgs, args, kwargs, a)) return nullptr;
    double v[9];
    for (int i = 0; i < 9; ++i) {
      if (!to_double(kNewArgs[i].name, a[i], v[i])) return nullptr;
    }
    const double min_distance = v[7], max_distance = v[8];
    // Zero is allowed; only a negative near distance fails.
    if (min_distance < 0) {
      PyErr_SetString(PyExc_ValueError, "min_distance must be non-negative");
      return nullptr;
    }
    // Equal distances pass, for example 5 and 5; only a minimum above the maximum fails.
    if (min_distance > max_distance) {
      PyErr_SetString(PyExc_ValueError, "max_distance must be >= min_distance");
      return nullptr;
    }
    // NaN distances pass the checks above; the core refuses them as a
    // violated precondition, which guarded() raises as the internal failure.
    Frustum frustum(v[0], v[1], v[2], v[3], v[4], v[5], v[6], min_distance, max_distance);
    // Only the core value is placed by new_instance; the angles lie outside Instance<Frustum>, so
    // this function must fill them.
    PyObject* self = new_instance(reinterpret_cast<PyObject*>(type), frustum);
    if (self != nullptr) {
      double* angles = reinterpret_cast<Self*>(self)->angles;
      // Copies the degrees as given: i = 0 takes v[3], phi1, through i = 3 taking v[6], theta2.
      for (int i = 0; i < 4; ++i) angles[i] = v[3 + i];
    }
    return self;
  });
}

constexpr ArgSpec kContainsArgs[] = {{"x", true}, {"y", true}, {"z", true}};

PyObject* frustum_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_args("Frustum.contains", kContainsArgs, args, nargs, kwnames, a)) return nullptr;
    // All three coordinates carry the true flag here, so z cannot be left out.
    double x = 0, y = 0, z = 0;
    if (!to_double("x", a[0], x) || !to_double("y", a[1], y) || !to_double("z", a[2], z)) return nullptr;
    return PyBool_FromLong(value_of<Frustum>(self).contains_xyz(x, y, z));
  });
}

PyObject* frustum_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const Frustum& f = value_of<Frustum>(self);
    // Shows origin and distances only, not the angles.
    return str_result(format("Frustum(origin=({}, {}, {}), min_distance={}, max_distance={})", f.origin_x(),
                             f.origin_y(), f.origin_z(), f.min_distance(), f.max_distance()));
  });
}

PyObject* frustum_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const Frustum& f = value_of<Frustum>(self);
    // The stored degrees are sent rather than the core's radians, so restoring passes the same
    // inputs through the constructor's checks and normalisation again.
    const double* a = reinterpret_cast<Self*>(self)->angles;
    return reduce_to("Frustum", Py_BuildValue("(ddddddddd)", f.origin_x(), f.origin_y(), f.origin_z(), a[0], a[1],
                                              a[2], a[3], f.min_distance(), f.max_distance()));
  });
}

// There are no getters for the angles and no setters at all.
PyGetSetDef frustum_getset[] = {
    {"origin_x", float_property<Frustum, &Frustum::origin_x>, nullptr, nullptr, nullptr},
    {"origin_y", float_property<Frustum, &Frustum::origin_y>, nullptr, nullptr, nullptr},
    {"origin_z", float_property<Frustum, &Frustum::origin_z>, nullptr, nullptr, nullptr},
    {"min_distance", float_property<Frustum, &Frustum::min_distance>, nullptr, nullptr, nullptr},
    {"max_distance", float_property<Frustum, &Frustum::max_distance>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef frustum_methods[] = {
    {"contains", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(frustum_contains)),
     METH_FASTCALL | METH_KEYWORDS,
     "contains($self, x, y, z)\n--\n\n"
     "Check if a 3D point is inside the frustum.\n\n"
     "Args:\n"
     "    x: X coordinate\n"
     "    y: Y coordinate\n"
     "    z: Z coordinate\n\n"
     "Returns:\n"
     "    bool: True if the point is inside the frustum"},
    {"__reduce__", frustum_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\n"
     "Return the constructor arguments, for pickle and copy.\n\n"
     "Returns:\n"
     "    tuple: A restore function of cloudcull_tools and the constructor's arguments"},
    {nullptr, nullptr, 0, nullptr},
};

char frustum_doc[] =
    "Frustum(origin_x, origin_y, origin_z, phi1, theta1, phi2, theta2, min_distance, max_distance)\n--\n\n"
    "Python wrapper for a frustum (truncated pyramid) geometry.\n\n"
    "A frustum is defined by an origin point, angular bounds (two corner angles),\n"
    "and distance bounds (near and far planes).\n\n"
    "Uses geographic coordinates:\n"
    "- phi (azimuth): measured clockwise from north (0-360 degrees)\n"
    "- theta (elevation): measured above/below horizontal (-90 to +90 degrees)";

// dealloc_instance<Frustum> treats the object as its Instance<Frustum> base; the angles are plain
// doubles with nothing to destroy.
PyType_Slot frustum_slots[] = {
    {Py_tp_doc, frustum_doc},
    {Py_tp_new, reinterpret_cast<void*>(frustum_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Frustum>)},
    {Py_tp_repr, reinterpret_cast<void*>(frustum_repr)},
    {Py_tp_methods, frustum_methods},
    {Py_tp_getset, frustum_getset},
    {0, nullptr},
};

// basicsize must be sizeof(Self), not of Instance<Frustum>, so that the allocation has room for
// the angles.
PyType_Spec frustum_spec = {
    /* .name = */ "builtins.Frustum",
    /* .basicsize = */ static_cast<int>(sizeof(Self)),
    /* .itemsize = */ 0,
    /* .flags = */ Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    /* .slots = */ frustum_slots,
};

}  // namespace

// A failed creation leaves frustum_type_obj null, so the next call tries again.
PyObject* frustum_type() { return type_once(frustum_type_obj, &frustum_spec); }

// Reads the value through the Instance<Frustum> base that Self derives from.
const Frustum* frustum_value(PyObject* obj) { return value_if<Frustum>(obj, frustum_type_obj); }

}  // namespace cloudcull_py
