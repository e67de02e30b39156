// The shared argument binder of every constructor, method and function of
// the module: positional-or-keyword parameters, interpreter-style binding
// messages, then conversions in parameter order.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace cloudcull_py {

struct ArgSpec {
  const char* name;
  bool required;
};

// Binds fast-call arguments to `specs`. out[i] receives a borrowed reference,
// or nullptr when the parameter was omitted. `callable` is the name used in
// messages, e.g. "BoundingBox.contains". Returns false with TypeError set.
bool bind_args(const char* callable, std::span<const ArgSpec> specs, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// The same for tuple/dict calls (tp_new).
bool bind_args(const char* callable, std::span<const ArgSpec> specs, PyObject* args, PyObject* kwargs,
               PyObject** out);

// Conversions. Each returns false with an exception set; a TypeError raised
// by the conversion is replaced by "argument 'NAME': " + its message, any
// other exception passes through unchanged.
bool to_double(const char* name, PyObject* obj, double& out);
// nullptr (omitted) and None give an empty value.
bool to_optional_double(const char* name, PyObject* obj, std::optional<double>& out);
// str (and subclasses) only, as UTF-8.
bool to_utf8(const char* name, PyObject* obj, std::string& out);
// True, False, or a NumPy boolean scalar.
bool to_bool(const char* name, PyObject* obj, bool& out);

}  // namespace cloudcull_py
