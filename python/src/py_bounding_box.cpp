// The Python BoundingBox class.
#include <optional>
#include <string>

#include "args.hpp"
#include "errors.hpp"
#include "py_object.hpp"
#include "py_types.hpp"
#include "reduce.hpp"
#include "ref.hpp"
#include "text/text.hpp"

namespace cloudcull_py {
namespace {

using cloudcull_core::BoundingBox;
using cloudcull_core::text::format;
using Self = Instance<BoundingBox>;

// Set by bounding_box_type() on first call and kept for the process; new_2d and new_3d build their
// result from it, and bounding_box_value compares against it, giving nullptr while it is still
// null.
PyObject* box_type = nullptr;

// Checks the bounds in order; false with ValueError set.
bool check_bounds(double min_x, double max_x, double min_y, double max_y, const std::optional<double>& min_z,
                  const std::optional<double>& max_z) {
  // Only the first failing axis is reported, x then y then z; for example (0, 1, 2, 2) fails on y
  // with "min_y must be less than max_y". Equal bounds fail, and since comparisons with NaN are
  // false, NaN bounds pass.
  const char* message = nullptr;
  if (min_x >= max_x) {
    message = "min_x must be less than max_x";
  } else if (min_y >= max_y) {
    message = "min_y must be less than max_y";
  } else if (min_z && max_z && *min_z >= *max_z) {
    message = "min_z must be less than max_z";
  }
  if (message == nullptr) return true;
  PyErr_SetString(PyExc_ValueError, message);
  return false;
}

// The order fixes the indices below: slots 0 to 3 are the x and y bounds, 4 and 5 the z limits.
// The flag is true for the four bounds and false for the two z limits, which the docstring shows
// defaulting to None.
constexpr ArgSpec kNewArgs[] = {{"min_x", true}, {"max_x", true}, {"min_y", true},
                                {"max_y", true}, {"min_z", false}, {"max_z", false}};

PyObject* box_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[6];
    // a receives the bound arguments in kNewArgs order.
    if (!bind_args("BoundingBox.__new__", kNewArgs, args, kwargs, a)) return nullptr;
    double v[4];
    std::optional<double> min_z, max_z;
    for (int i = 0; i < 4; ++i) {
      if (!to_double(kNewArgs[i].name, a[i], v[i])) return nullptr;
    }
    // Each z limit is converted on its own, so a box may carry one z limit without the other.
    if (!to_optional_double("min_z", a[4], min_z) || !to_optional_double("max_z", a[5], max_z)) return nullptr;
    if (!check_bounds(v[0], v[1], v[2], v[3], min_z, max_z)) return nullptr;
    // Builds from the type handed to __new__.
    return new_instance(reinterpret_cast<PyObject*>(type), BoundingBox(v[0], v[1], v[2], v[3], min_z, max_z));
  });
}

// All four arguments carry the true flag; this form has no z limits.
constexpr ArgSpec k2dArgs[] = {{"min_x", true}, {"max_x", true}, {"min_y", true}, {"max_y", true}};

PyObject* box_new_2d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    if (!bind_args("BoundingBox.new_2d", k2dArgs, args, nargs, kwnames, a)) return nullptr;
    double v[4];
    for (int i = 0; i < 4; ++i) {
      if (!to_double(k2dArgs[i].name, a[i], v[i])) return nullptr;
    }
    // Both z limits are absent, so only x and y are checked.
    if (!check_bounds(v[0], v[1], v[2], v[3], std::nullopt, std::nullopt)) return nullptr;
    // A static method receives no type, so the instance is built from box_type.
    return new_instance(box_type, BoundingBox(v[0], v[1], v[2], v[3]));
  });
}

// Unlike __new__, both z limits carry the true flag here.
constexpr ArgSpec k3dArgs[] = {{"min_x", true}, {"max_x", true}, {"min_y", true},
                               {"max_y", true}, {"min_z", true}, {"max_z", true}};

PyObject* box_new_3d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[6];
    if (!bind_args("BoundingBox.new_3d", k3dArgs, args, nargs, kwnames, a)) return nullptr;
    double v[6];
    for (int i = 0; i < 6; ++i) {
      if (!to_double(k3dArgs[i].name, a[i], v[i])) return nullptr;
    }
    // v[4] and v[5] become engaged optionals, so the z pair is always checked; for example
    // new_3d(0, 1, 0, 1, 5, 5) fails on z.
    if (!check_bounds(v[0], v[1], v[2], v[3], v[4], v[5])) return nullptr;
    return new_instance(box_type, BoundingBox(v[0], v[1], v[2], v[3], v[4], v[5]));
  });
}

// z carries the false flag, so a missing z leaves it absent.
constexpr ArgSpec kContainsArgs[] = {{"x", true}, {"y", true}, {"z", false}};

PyObject* box_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_args("BoundingBox.contains", kContainsArgs, args, nargs, kwnames, a)) return nullptr;
    double x = 0, y = 0;
    std::optional<double> z;
    if (!to_double("x", a[0], x) || !to_double("y", a[1], y) || !to_optional_double("z", a[2], z)) return nullptr;
    const BoundingBox& box = value_of<BoundingBox>(self);
    // The test is picked by whether z was passed, not by whether the box has z limits:
    // contains(0.5, 0.5) calls contains_xy even on a box built with new_3d.
    return PyBool_FromLong(z ? box.contains_xyz(x, y, *z) : box.contains_xy(x, y));
  });
}

PyObject* box_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const BoundingBox& b = value_of<BoundingBox>(self);
    // Both limits must be present to print them; a box with only min_z prints in the four-field
    // form.
    if (b.min_z() && b.max_z()) {
      return str_result(format("BoundingBox(min_x={}, max_x={}, min_y={}, max_y={}, min_z={}, max_z={})",
                               b.min_x(), b.max_x(), b.min_y(), b.max_y(), *b.min_z(), *b.max_z()));
    }
    return str_result(
        format("BoundingBox(min_x={}, max_x={}, min_y={}, max_y={})", b.min_x(), b.max_x(), b.min_y(), b.max_y()));
  });
}

// A 2D box reduces to the four-argument constructor call; a box with height
// limits passes both, None for an absent one.
PyObject* box_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const BoundingBox& b = value_of<BoundingBox>(self);
    // Only a box with neither limit takes the four-argument form; a box with one limit falls
    // through to the six-argument form.
    if (!b.min_z() && !b.max_z()) {
      return reduce_to("BoundingBox", Py_BuildValue("(dddd)", b.min_x(), b.max_x(), b.min_y(), b.max_y()));
    }
    // Each Ref owns its new reference, so when one conversion fails the other is still released on
    // return.
    Ref min_z(optional_float(b.min_z())), max_z(optional_float(b.max_z()));
    if (!min_z || !max_z) return nullptr;
    // The "O" code adds its own reference to each object, so the Refs still release theirs
    // afterwards; reduce_to takes over the tuple, null or not.
    return reduce_to("BoundingBox", Py_BuildValue("(ddddOO)", b.min_x(), b.max_x(), b.min_y(), b.max_y(),
                                                  min_z.get(), max_z.get()));
  });
}

// Instantiated once per property with a member pointer; gives None for an absent limit.
template <std::optional<double> (BoundingBox::*Field)() const noexcept>
PyObject* get_optional(PyObject* self, void*) {
  return optional_float((value_of<BoundingBox>(self).*Field)());
}

// No setters, so every bound is read-only from Python.
PyGetSetDef box_getset[] = {
    {"min_x", float_property<BoundingBox, &BoundingBox::min_x>, nullptr, nullptr, nullptr},
    {"max_x", float_property<BoundingBox, &BoundingBox::max_x>, nullptr, nullptr, nullptr},
    {"min_y", float_property<BoundingBox, &BoundingBox::min_y>, nullptr, nullptr, nullptr},
    {"max_y", float_property<BoundingBox, &BoundingBox::max_y>, nullptr, nullptr, nullptr},
    {"min_z", get_optional<&BoundingBox::min_z>, nullptr, nullptr, nullptr},
    {"max_z", get_optional<&BoundingBox::max_z>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The fastcall functions take four parameters, so they are cast through a plain function pointer
// to the PyCFunction type the table stores; METH_FASTCALL tells the interpreter the real
// signature.
PyMethodDef box_methods[] = {
    {"new_2d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(box_new_2d)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "new_2d(min_x, max_x, min_y, max_y)\n--\n\n"
     "Create a new 2D bounding box (convenience method).\n\n"
     "Args:\n"
     "    min_x: Minimum X coordinate\n"
     "    max_x: Maximum X coordinate\n"
     "    min_y: Minimum Y coordinate\n"
     "    max_y: Maximum Y coordinate\n\n"
     "Returns:\n"
     "    BoundingBox: A new 2D bounding box geometry"},
    {"new_3d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(box_new_3d)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "new_3d(min_x, max_x, min_y, max_y, min_z, max_z)\n--\n\n"
     "Create a new 3D bounding box (convenience method).\n\n"
     "Args:\n"
     "    min_x: Minimum X coordinate\n"
     "    max_x: Maximum X coordinate\n"
     "    min_y: Minimum Y coordinate\n"
     "    max_y: Maximum Y coordinate\n"
     "    min_z: Minimum Z coordinate\n"
     "    max_z: Maximum Z coordinate\n\n"
     "Returns:\n"
     "    BoundingBox: A new 3D bounding box geometry"},
    {"contains", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(box_contains)),
     METH_FASTCALL | METH_KEYWORDS,
     "contains($self, x, y, z=None)\n--\n\n"
     "Check if a point is inside the bounding box.\n\n"
     "Args:\n"
     "    x: X coordinate\n"
     "    y: Y coordinate\n"
     "    z: Optional Z coordinate (only checked for 3D boxes)\n\n"
     "Returns:\n"
     "    bool: True if the point is inside the bounding box"},
    {"__reduce__", box_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\n"
     "Return the constructor arguments, for pickle and copy.\n\n"
     "Returns:\n"
     "    tuple: A restore function of cloudcull_tools and the constructor's arguments"},
    {nullptr, nullptr, 0, nullptr},
};

char box_doc[] =
    "BoundingBox(min_x, max_x, min_y, max_y, min_z=None, max_z=None)\n--\n\n"
    "Python wrapper for a 2D/3D bounding box geometry.";

// dealloc_instance runs the BoundingBox destructor, frees the memory, then drops the instance's
// reference to its heap type.
PyType_Slot box_slots[] = {
    {Py_tp_doc, box_doc},
    {Py_tp_new, reinterpret_cast<void*>(box_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<BoundingBox>)},
    {Py_tp_repr, reinterpret_cast<void*>(box_repr)},
    {Py_tp_methods, box_methods},
    {Py_tp_getset, box_getset},
    {0, nullptr},
};

// basicsize covers the object header plus one BoundingBox; the "builtins." prefix is why pickling
// goes through reduce_to.
PyType_Spec box_spec = {
    /* .name = */ "builtins.BoundingBox",
    /* .basicsize = */ static_cast<int>(sizeof(Self)),
    /* .itemsize = */ 0,
    /* .flags = */ Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    /* .slots = */ box_slots,
};

}  // namespace

// A failed creation leaves box_type null, so the next call tries again.
PyObject* bounding_box_type() { return type_once(box_type, &box_spec); }

// Matches the exact type only; the flags do not allow subclasses, so no other class shares this
// layout.
const BoundingBox* bounding_box_value(PyObject* obj) { return value_if<BoundingBox>(obj, box_type); }

}  // namespace cloudcull_py
