/*
 * Creates the internal-failure exception class on first use and raises it with a message; if
 * creation fails, that failure is the error left set.
 */
#include "errors.hpp"

namespace cloudcull_py {

PyObject* internal_error_type() {
  static PyObject* type = nullptr;
  // A failed creation leaves the pointer null, so the next call tries again.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "cloudcull.InternalError",
        "An internal failure of the cloudcull core library (a violated precondition).\n\n"
        "Derived from BaseException: it is not caught by `except Exception`.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_internal(const char* message) {
  PyObject* type = internal_error_type();
  if (type == nullptr) return;  // the failure to create the class is set
  PyErr_SetString(type, message);
}

}  // namespace cloudcull_py
