/*
 * Binds Python call arguments to a fixed list of positional-or-keyword parameters, for both the
 * fast-call and the tuple/dict calling conventions, then converts the bound objects to C++ values.
 * Both binders clear the output slots, copy positional arguments into the slots they reach, and
 * place each keyword by exact name. Only after that do they report surplus positionals or missing
 * required parameters, so errors come in the interpreter's order. Every binding error is a
 * TypeError whose text imitates the interpreter's own. The converters prefix a TypeError from a
 * conversion with the argument's name and let other exceptions pass.
 */
#include "args.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ref.hpp"

namespace cloudcull_py {

namespace {

// Example: four specs, three of them required, and 5 given yields "f() takes from 3 to 4
// positional arguments but 5 were given"; when every spec is required it reads "takes 4 positional
// arguments".
[[gnu::cold]] void raise_too_many(const char* callable, std::span<const ArgSpec> specs, Py_ssize_t given) {
  std::size_t required = 0;
  for (const auto& s : specs) required += s.required ? 1 : 0;
  const std::size_t total = specs.size();
  std::string takes;
  if (required == total) {
    takes = std::to_string(total) + (total == 1 ? " positional argument" : " positional arguments");
  } else {
    takes = "from " + std::to_string(required) + " to " + std::to_string(total) + " positional arguments";
  }
  PyErr_Format(PyExc_TypeError, "%s() takes %s but %zd %s given", callable, takes.c_str(), given,
               given == 1 ? "was" : "were");
}

[[gnu::cold]] void raise_missing(const char* callable, std::span<const ArgSpec> specs, PyObject** out) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].required && out[i] == nullptr) missing.push_back(specs[i].name);
  }
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Joins names the way the interpreter does: two give "'a' and 'b'", three give "'a', 'b', and
    // 'c'".
    if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    names += "'";
    names += missing[i];
    names += "'";
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", callable,
               missing.size(), missing.size() == 1 ? "" : "s", names.c_str());
}

[[gnu::cold]] void raise_unexpected(const char* callable, PyObject* key) {
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", callable, key);
}

// The interpreter checks every keyword's type before it binds any.
[[gnu::cold]] void raise_keywords_not_strings() { PyErr_SetString(PyExc_TypeError, "keywords must be strings"); }

[[gnu::cold]] void raise_multiple(const char* callable, const char* name) {
  PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", callable, name);
}

// Places one keyword argument; false with an exception set on failure.
bool place_keyword(const char* callable, std::span<const ArgSpec> specs, PyObject* key, PyObject* value,
                   PyObject** out) {
  if (!PyUnicode_Check(key)) {
    raise_keywords_not_strings();
    return false;
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &len);
  if (utf8 == nullptr) {
    // A keyword that cannot be encoded names no parameter.
    PyErr_Clear();
    raise_unexpected(callable, key);
    return false;
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // The lengths must match first, so a keyword that is a prefix of a name, such as "geom"
    // against "geometry", does not bind.
    if (std::strlen(specs[i].name) == static_cast<std::size_t>(len) && std::memcmp(specs[i].name, utf8, len) == 0) {
      // The slot is already filled by a positional argument or an earlier keyword, as in
      // extract("a", index_path="b").
      if (out[i] != nullptr) {
        raise_multiple(callable, specs[i].name);
        return false;
      }
      out[i] = value;
      return true;
    }
  }
  raise_unexpected(callable, key);
  return false;
}

bool check_required(const char* callable, std::span<const ArgSpec> specs, PyObject** out) {
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].required && out[i] == nullptr) {
      raise_missing(callable, specs, out);
      return false;
    }
  }
  return true;
}

// Replaces a pending TypeError by "argument 'NAME': <its message>".
[[gnu::cold]] void prefix_type_error(const char* name) {
  // Any exception that is not a TypeError stays untouched.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing makes the value an exception instance, so its str() is the message; a missing
  // value gives an empty message.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t(type), v(value), trace(tb);
  Ref msg(v ? PyObject_Str(v.get()) : PyUnicode_FromString(""));
  // If str() fails, its exception stays set in place of the original TypeError.
  if (!msg) return;
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, msg.get());
}

// The interpreter's order for a Python function: the positional arguments
// fill the parameters they reach, then each keyword is placed (an unexpected
// or duplicate one fails here), and only then are surplus positional
// arguments and missing parameters reported.
bool check_count_and_required(const char* callable, std::span<const ArgSpec> specs, Py_ssize_t nargs,
                              PyObject** out) {
  // This is checked only after keywords are placed, so an unexpected or duplicate keyword is
  // reported before a surplus of positionals.
  if (nargs > static_cast<Py_ssize_t>(specs.size())) {
    raise_too_many(callable, specs, nargs);
    return false;
  }
  return check_required(callable, specs, out);
}

}  // namespace

bool bind_args(const char* callable, std::span<const ArgSpec> specs, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** out) {
  // A nullptr slot means the parameter was omitted; check_required and the converters rely on
  // this.
  for (std::size_t i = 0; i < specs.size(); ++i) out[i] = nullptr;
  // Positionals beyond the spec are not copied here; they are reported after the keywords.
  const Py_ssize_t placed = std::min(nargs, static_cast<Py_ssize_t>(specs.size()));
  for (Py_ssize_t i = 0; i < placed; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);
      // In the fast-call convention the keyword values follow the positional ones in `args`, so
      // keyword k's value is args[nargs + k].
      if (key == nullptr || !place_keyword(callable, specs, key, args[nargs + k], out)) return false;
    }
  }
  return check_count_and_required(callable, specs, nargs, out);
}

bool bind_args(const char* callable, std::span<const ArgSpec> specs, PyObject* args, PyObject* kwargs,
               PyObject** out) {
  for (std::size_t i = 0; i < specs.size(); ++i) out[i] = nullptr;
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  // PyTuple_Size gives -1 with an exception set when args is not a tuple.
  if (nargs < 0) return false;
  const Py_ssize_t placed = std::min(nargs, static_cast<Py_ssize_t>(specs.size()));
  for (Py_ssize_t i = 0; i < placed; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    // A first pass rejects a non-string key before any keyword is bound, as the interpreter does.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        raise_keywords_not_strings();
        return false;
      }
    }
    pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(callable, specs, key, value, out)) return false;
    }
  }
  return check_count_and_required(callable, specs, nargs, out);
}

bool to_double(const char* name, PyObject* obj, double& out) {
  const double v = PyFloat_AsDouble(obj);
  // -1.0 is also a valid result; only the error indicator tells a failure apart.
  if (v == -1.0 && PyErr_Occurred()) {
    prefix_type_error(name);
    return false;
  }
  out = v;
  return true;
}

bool to_optional_double(const char* name, PyObject* obj, std::optional<double>& out) {
  // nullptr is what bind_args leaves for an omitted argument.
  if (obj == nullptr || obj == Py_None) {
    out.reset();
    return true;
  }
  double v = 0;
  if (!to_double(name, obj, v)) return false;
  out = v;
  return true;
}

bool to_utf8(const char* name, PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    Ref type_name(PyType_GetName(Py_TYPE(obj)));
    // If the type name cannot be obtained, that error is the one left set.
    if (!type_name) return false;
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got %U", name, type_name.get());
    return false;
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
  if (utf8 == nullptr) {
    prefix_type_error(name);
    return false;
  }
  out.assign(utf8, static_cast<std::size_t>(len));
  return true;
}

namespace {
// A NumPy boolean scalar: its type is named "bool_" or "bool" in module "numpy".
bool is_numpy_bool(PyObject* obj) {
  // Both names are checked before __module__ is looked up; any lookup failure is cleared and
  // counts as not a NumPy boolean.
  PyTypeObject* type = Py_TYPE(obj);
  Ref type_name(PyType_GetName(type));
  if (!type_name) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(type_name.get(), "bool_") != 0 &&
      PyUnicode_CompareWithASCIIString(type_name.get(), "bool") != 0) {
    return false;
  }
  Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}
}  // namespace

bool to_bool(const char* name, PyObject* obj, bool& out) {
  // Only the two singletons pass by identity, so an int such as 1 that is not a NumPy boolean gets
  // the TypeError below.
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  if (is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) {
      prefix_type_error(name);
      return false;
    }
    out = truth != 0;
    return true;
  }
  Ref type_name(PyType_GetName(Py_TYPE(obj)));
  if (!type_name) return false;
  PyErr_Format(PyExc_TypeError, "argument '%s': expected bool, got %U", name, type_name.get());
  return false;
}

}  // namespace cloudcull_py
