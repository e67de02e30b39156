// Instance layout shared by the module's classes: the object header followed
// by one core value, constructed in place and destroyed in dealloc.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

namespace cloudcull_py {

template <class T>
struct Instance {
  PyObject_HEAD
  T value;
};

// A new instance of `type` holding `value`; nullptr with an error set.
template <class T>
PyObject* new_instance(PyObject* type, T value) {
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<Instance<T>*>(self)->value) T(std::move(value));
  return self;
}

template <class T>
void dealloc_instance(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<Instance<T>*>(self)->value.~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

template <class T>
const T& value_of(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self)->value;
}

// The value inside `obj` when it is an instance of `type` exactly.
template <class T>
const T* value_if(PyObject* obj, PyObject* type) {
  if (type == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(obj)) != type) return nullptr;
  return &value_of<T>(obj);
}

// A read-only property returning the value of a const accessor as a float.
template <class T, double (T::*Field)() const noexcept>
PyObject* float_property(PyObject* self, void*) {
  return PyFloat_FromDouble((value_of<T>(self).*Field)());
}

inline PyObject* str_result(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Creates a heap type from `spec` once; later calls return the same object.
inline PyObject* type_once(PyObject*& slot, PyType_Spec* spec) {
  if (slot == nullptr) slot = PyType_FromSpec(spec);
  return slot;
}

}  // namespace cloudcull_py
