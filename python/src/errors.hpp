// How C++ failures reach Python. Every entry point of the module runs its
// body inside guarded(), so no C++ exception crosses into the interpreter.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "error/precondition.hpp"

namespace cloudcull_py {

// The internal-failure exception class: derived directly from BaseException,
// so `except Exception` does not swallow it. Created once, lives for the
// process. Returns a borrowed reference, or nullptr with an error set.
PyObject* internal_error_type();

[[gnu::cold]] void raise_internal(const char* message);

template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const cloudcull_core::PreconditionFailure& e) {
    raise_internal(e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal(e.what());
  } catch (...) {
    raise_internal("unknown internal failure");
  }
  return decltype(body()){};
}

}  // namespace cloudcull_py
