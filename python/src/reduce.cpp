/*
 * Builds the tuple each geometry class's __reduce__ returns, and converts optional doubles to
 * float or None. reduce_to owns args from entry, so every early return releases it, and it imports
 * the restore function on each call.
 */
#include "reduce.hpp"

#include "ref.hpp"

namespace cloudcull_py {

PyObject* reduce_to(const char* constructor, PyObject* args) {
  Ref owned_args(args);
  if (!owned_args) return nullptr;
  Ref module(PyImport_ImportModule("cloudcull_tools._pickle"));
  if (!module) return nullptr;
  Ref restore(PyObject_GetAttrString(module.get(), "restore"));
  if (!restore) return nullptr;
  Ref name(PyUnicode_FromString(constructor));
  if (!name) return nullptr;
  return Py_BuildValue("(O(OO))", restore.get(), name.get(), owned_args.get());
}

PyObject* optional_float(const std::optional<double>& value) {
  if (!value) return Py_NewRef(Py_None);
  return PyFloat_FromDouble(*value);
}

}  // namespace cloudcull_py
