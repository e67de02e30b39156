// The Python Cylinder class.
#include <limits>

#include "args.hpp"
#include "errors.hpp"
#include "py_object.hpp"
#include "py_types.hpp"
#include "reduce.hpp"
#include "text/text.hpp"

namespace cloudcull_py {
namespace {

using cloudcull_core::VerticalCylinder;
using cloudcull_core::text::format;
using Self = Instance<VerticalCylinder>;

// Set by cylinder_type(); from_diameter builds from it and cylinder_value compares against it.
PyObject* cylinder_type_obj = nullptr;

// All three arguments carry the true flag.
constexpr ArgSpec kNewArgs[] = {{"center_x", true}, {"center_y", true}, {"radius", true}};

PyObject* cylinder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_args("Cylinder.__new__", kNewArgs, args, kwargs, a)) return nullptr;
    double v[3];
    for (int i = 0; i < 3; ++i) {
      if (!to_double(kNewArgs[i].name, a[i], v[i])) return nullptr;
    }
    // Zero and negative radii fail; a NaN radius passes, since comparisons with NaN are false.
    if (v[2] <= 0) {
      PyErr_SetString(PyExc_ValueError, "radius must be positive");
      return nullptr;
    }
    // Builds from the type handed to __new__.
    return new_instance(reinterpret_cast<PyObject*>(type), VerticalCylinder(v[0], v[1], v[2]));
  });
}

constexpr ArgSpec kDiameterArgs[] = {{"center_x", true}, {"center_y", true}, {"diameter", true}};

PyObject* cylinder_from_diameter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_args("Cylinder.from_diameter", kDiameterArgs, args, nargs, kwnames, a)) return nullptr;
    double v[3];
    for (int i = 0; i < 3; ++i) {
      if (!to_double(kDiameterArgs[i].name, a[i], v[i])) return nullptr;
    }
    // The check is on the diameter, not on the halved radius, so a positive diameter that halves
    // to 0 gets through.
    if (v[2] <= 0) {
      PyErr_SetString(PyExc_ValueError, "diameter must be positive");
      return nullptr;
    }
    // Halves the diameter: a diameter of 3 gives radius 1.5.
    return new_instance(cylinder_type_obj, VerticalCylinder(v[0], v[1], v[2] * 0.5));
  });
}

constexpr ArgSpec kContainsArgs[] = {{"x", true}, {"y", true}, {"z", false}};

PyObject* cylinder_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_args("Cylinder.contains", kContainsArgs, args, nargs, kwnames, a)) return nullptr;
    // z starts at 0.0 and keeps it when not passed, so contains_xyz is called in every case.
    double x = 0, y = 0, z = 0.0;
    if (!to_double("x", a[0], x) || !to_double("y", a[1], y)) return nullptr;
    if (a[2] != nullptr && !to_double("z", a[2], z)) return nullptr;
    return PyBool_FromLong(value_of<VerticalCylinder>(self).contains_xyz(x, y, z));
  });
}

PyObject* cylinder_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const VerticalCylinder& c = value_of<VerticalCylinder>(self);
    // Prints the radius only; the diameter is not shown.
    return str_result(format("Cylinder(center_x={}, center_y={}, radius={})", c.center_x(), c.center_y(), c.radius()));
  });
}

// A radius of 0 comes only from from_diameter with a diameter so small that
// its half rounds to 0; the constructor refuses it, so such a cylinder is
// rebuilt from the smallest positive diameter, which halves to 0 again.
PyObject* cylinder_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const VerticalCylinder& c = value_of<VerticalCylinder>(self);
    if (c.radius() == 0) {
      return reduce_to("Cylinder.from_diameter",
                       Py_BuildValue("(ddd)", c.center_x(), c.center_y(), std::numeric_limits<double>::denorm_min()));
    }
    // A positive radius goes straight back through the constructor, which accepts it.
    return reduce_to("Cylinder", Py_BuildValue("(ddd)", c.center_x(), c.center_y(), c.radius()));
  });
}

// r + r doubles exactly, so from_diameter(3) reads back 3, while a cylinder whose radius rounded
// to 0 reads back a diameter of 0.
PyObject* get_diameter(PyObject* self, void*) {
  const double r = value_of<VerticalCylinder>(self).radius();
  return PyFloat_FromDouble(r + r);
}

// No setters, so every field is read-only from Python.
PyGetSetDef cylinder_getset[] = {
    {"center_x", float_property<VerticalCylinder, &VerticalCylinder::center_x>, nullptr, nullptr, nullptr},
    {"center_y", float_property<VerticalCylinder, &VerticalCylinder::center_y>, nullptr, nullptr, nullptr},
    {"radius", float_property<VerticalCylinder, &VerticalCylinder::radius>, nullptr, nullptr, nullptr},
    {"diameter", get_diameter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The fastcall functions are cast through a plain function pointer to the stored PyCFunction type;
// the flags give the interpreter the real signature.
PyMethodDef cylinder_methods[] = {
    {"from_diameter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cylinder_from_diameter)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_diameter(center_x, center_y, diameter)\n--\n\n"
     "Create a new vertical cylinder from center coordinates and diameter.\n\n"
     "Args:\n"
     "    center_x: X coordinate of the cylinder center\n"
     "    center_y: Y coordinate of the cylinder center\n"
     "    diameter: Diameter of the cylinder\n\n"
     "Returns:\n"
     "    Cylinder: A new vertical cylinder geometry"},
    {"contains", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cylinder_contains)),
     METH_FASTCALL | METH_KEYWORDS,
     "contains($self, x, y, z=0.0)\n--\n\n"
     "Check if a point is inside the cylinder.\n\n"
     "Args:\n"
     "    x: X coordinate\n"
     "    y: Y coordinate\n"
     "    z: Z coordinate (ignored for vertical cylinders)\n\n"
     "Returns:\n"
     "    bool: True if the point is inside the cylinder"},
    {"__reduce__", cylinder_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\n"
     "Return the constructor arguments, for pickle and copy.\n\n"
     "Returns:\n"
     "    tuple: A restore function of cloudcull_tools and the constructor's arguments"},
    {nullptr, nullptr, 0, nullptr},
};

char cylinder_doc[] =
    "Cylinder(center_x, center_y, radius)\n--\n\n"
    "Python wrapper for a vertical cylinder geometry.";

// dealloc_instance runs the VerticalCylinder destructor, frees the memory, then drops the
// instance's reference to its heap type.
PyType_Slot cylinder_slots[] = {
    {Py_tp_doc, cylinder_doc},
    {Py_tp_new, reinterpret_cast<void*>(cylinder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<VerticalCylinder>)},
    {Py_tp_repr, reinterpret_cast<void*>(cylinder_repr)},
    {Py_tp_methods, cylinder_methods},
    {Py_tp_getset, cylinder_getset},
    {0, nullptr},
};

// basicsize covers the object header plus one VerticalCylinder.
PyType_Spec cylinder_spec = {
    /* .name = */ "builtins.Cylinder",
    /* .basicsize = */ static_cast<int>(sizeof(Self)),
    /* .itemsize = */ 0,
    /* .flags = */ Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    /* .slots = */ cylinder_slots,
};

}  // namespace

// A failed creation leaves cylinder_type_obj null, so the next call tries again.
PyObject* cylinder_type() { return type_once(cylinder_type_obj, &cylinder_spec); }

// nullptr unless obj's type is exactly this class, or while the class is not yet created.
const VerticalCylinder* cylinder_value(PyObject* obj) { return value_if<VerticalCylinder>(obj, cylinder_type_obj); }

}  // namespace cloudcull_py
