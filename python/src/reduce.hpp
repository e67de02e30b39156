// Pickling and copying of the geometry classes. Their full names start with
// "builtins.", so pickle cannot find them by name; __reduce__ names a
// restore function of the companion package cloudcull_tools instead, which
// calls the named constructor of `cloudcull` with the stored arguments.
#pragma once

#include <Python.h>

#include <optional>

namespace cloudcull_py {

// The value of `__reduce__`: (cloudcull_tools._pickle.restore, (constructor, args)).
// `constructor` is "BoundingBox", "Cylinder", "Cylinder.from_diameter" or
// "Frustum"; `args` is a new reference to a tuple and is released in every
// case. nullptr with an error set on failure.
PyObject* reduce_to(const char* constructor, PyObject* args);

// A float, or None for an absent value; a new reference.
PyObject* optional_float(const std::optional<double>& value);

}  // namespace cloudcull_py
