// The cloudcull extension module: its definition and initialisation.
#include <Python.h>

#include <cstdint>

#include "errors.hpp"
#include "log_bridge.hpp"
#include "py_types.hpp"
#include "ref.hpp"

namespace cloudcull_py {
namespace {

constexpr const char* kLongDoc =
    "The cloudcull Python module.\n"
    "\n"
    "This module provides Python bindings for the cloudcull library,\n"
    "allowing you to extract points from LAS/LAZ files using GeoPackage\n"
    "tile indices.";

constexpr const char* kShortDoc =
    "Python bindings for cloudcull - extract points from LAS/LAZ files using GeoPackage tile indices";

constexpr const char* kVersion = "0.1.2";

PyModuleDef module_def = {
    /* .m_base = */ PyModuleDef_HEAD_INIT,
    /* .m_name = */ "cloudcull",
    /* .m_doc = */ kLongDoc,
    /* .m_size = */ 0,
    /* .m_methods = */ nullptr,
    /* .m_slots = */ nullptr,
    /* .m_traverse = */ nullptr,
    /* .m_clear = */ nullptr,
    /* .m_free = */ nullptr,
};

// The module serves one interpreter per process and is created once.
PyObject* the_module = nullptr;
// -1 means no interpreter has initialised the module yet; real interpreter IDs are non-negative.
std::int64_t owner_interpreter = -1;

// Sets the attribute and appends its name to __all__ (created on first use).
// `value` is a new reference and is consumed.
bool add_attribute(PyObject* module, const char* name, PyObject* value) {
  // Taking ownership first releases `value` on every failure path; a nullptr value means creating
  // it already failed with an error set.
  Ref owned(value);
  if (!owned) return false;
  // PyModule_AddObjectRef adds its own reference, so `owned` still drops the one passed in.
  if (PyModule_AddObjectRef(module, name, owned.get()) < 0) return false;
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute leads to creating __all__; any other lookup error ends the import.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
  }
  Ref key(PyUnicode_FromString(name));
  // Names are appended in call order, so __all__ also lists "extract", "__doc__" and
  // "__version__".
  return key && PyList_Append(all.get(), key.get()) == 0;
}

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interp);
  if (id < 0) return nullptr;
  // A second interpreter is refused, while a re-import in the owning interpreter gets the cached
  // module.
  if (owner_interpreter >= 0 && owner_interpreter != id) {
    PyErr_SetString(PyExc_ImportError,
                    "cloudcull cannot be loaded in more than one interpreter per process");
    return nullptr;
  }
  if (the_module != nullptr) {
    // The caller receives a new reference, and the process keeps its own.
    Py_INCREF(the_module);
    return the_module;
  }
  // The exception class must exist before guarded() may need it; failing here aborts the import
  // with the creation error.
  if (internal_error_type() == nullptr) return nullptr;

  Ref module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  if (!add_attribute(module.get(), "ExtractionStats", Ref::borrow(extraction_stats_type()).release()) ||
      !add_attribute(module.get(), "BoundingBox", Ref::borrow(bounding_box_type()).release()) ||
      !add_attribute(module.get(), "Cylinder", Ref::borrow(cylinder_type()).release()) ||
      !add_attribute(module.get(), "Frustum", Ref::borrow(frustum_type()).release())) {
    return nullptr;
  }
  Ref module_name(PyUnicode_FromString("cloudcull"));
  if (!module_name) return nullptr;
  if (!add_attribute(module.get(), "extract", PyCFunction_NewEx(&extract_def, module.get(), module_name.get())) ||
      !add_attribute(module.get(), "__doc__", PyUnicode_FromString(kShortDoc)) ||
      !add_attribute(module.get(), "__version__", PyUnicode_FromString(kVersion))) {
    return nullptr;
  }
  if (!install_log_bridge()) return nullptr;
  // The owner and the cache are set only after every step succeeded, so a failed import leaves
  // them unset and can be retried.
  owner_interpreter = id;
  the_module = module.release();
  Py_INCREF(the_module);  // the process keeps one reference for good
  return the_module;
}

}  // namespace
}  // namespace cloudcull_py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_cloudcull(void) {
  // guarded() turns any C++ exception into a Python error, and the import then gets nullptr.
  return cloudcull_py::guarded([] { return cloudcull_py::init_module(); });
}
