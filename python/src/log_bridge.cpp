#include "log_bridge.hpp"

#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/buffer.hpp"
#include "log/log.hpp"
#include "ref.hpp"

namespace cloudcull_py {
namespace {

namespace core_log = cloudcull_core::log;

// The levels of Python's logging module (part of its documented interface).
constexpr int kInfo = 20;
constexpr int kWarning = 30;

// The records between emission and the next flush. The core's sink holds on
// to it for the rest of the process, so it is never destroyed.
core_log::RecordBuffer& pending() {
  static auto* buffer = new core_log::RecordBuffer;
  return *buffer;
}

// "cloudcull_core::pipeline::executor" -> "cloudcull_core.pipeline.executor".
std::string logger_name(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (std::size_t i = 0; i < target.size();) {
    if (target.substr(i, 2) == "::") {
      name.push_back('.');
      i += 2;
    } else {
      name.push_back(target[i++]);
    }
  }
  return name;
}

// The loggers met during one flush, by name.
class Loggers {
 public:
  explicit Loggers(PyObject* logging) : logging_(logging) {}

  // A borrowed reference, or nullptr with an exception set.
  PyObject* get(std::string_view target) {
    std::string name = logger_name(target);
    for (const auto& [known, logger] : cache_) {
      if (known == name) return logger.get();
    }
    Ref text(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!text) return nullptr;
    Ref logger(PyObject_CallMethod(logging_, "getLogger", "O", text.get()));
    if (!logger) return nullptr;
    cache_.emplace_back(std::move(name), std::move(logger));
    return cache_.back().second.get();
  }

 private:
  PyObject* logging_;
  std::vector<std::pair<std::string, Ref>> cache_;
};

// logger.log(level, message): the message is the record's whole text (no
// arguments, so a '%' in a path is never taken for a format directive).
// `logger` receives the logger (borrowed) once it is known.
bool deliver(Loggers& loggers, const core_log::OwnedRecord& record, PyObject*& logger) {
  logger = loggers.get(record.target);
  if (logger == nullptr) return false;
  Ref message(PyUnicode_DecodeUTF8(record.message.data(), static_cast<Py_ssize_t>(record.message.size()),
                                   "backslashreplace"));
  if (!message) return false;
  const int level = record.level == core_log::Level::Warn ? kWarning : kInfo;
  Ref done(PyObject_CallMethod(logger, "log", "iO", level, message.get()));
  return static_cast<bool>(done);
}

// An exception taken out of the interpreter's error indicator.
struct Fetched {
  Ref type, value, traceback;

  static Fetched take() {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    return {Ref(t), Ref(v), Ref(tb)};
  }
  explicit operator bool() const noexcept { return static_cast<bool>(type); }
  // Makes `value` an exception instance carrying its traceback. Needs an
  // empty error indicator.
  void normalize() {
    PyObject *t = type.release(), *v = value.release(), *tb = traceback.release();
    PyErr_NormalizeException(&t, &v, &tb);
    type = Ref(t);
    value = Ref(v);
    traceback = Ref(tb);
    if (value && traceback) PyException_SetTraceback(value.get(), traceback.get());
  }
  void restore() { PyErr_Restore(type.release(), value.release(), traceback.release()); }
};

}  // namespace

bool install_log_bridge() {
  Ref logging(PyImport_ImportModule("logging"));
  if (!logging) return false;
  Ref top(PyObject_CallMethod(logging.get(), "getLogger", "s", "cloudcull_core"));
  if (!top) return false;
  Ref null_handler(PyObject_CallMethod(logging.get(), "NullHandler", nullptr));
  if (!null_handler) return false;
  Ref added(PyObject_CallMethod(top.get(), "addHandler", "O", null_handler.get()));
  if (!added) return false;
  core_log::RecordBuffer& buffer = pending();
  core_log::set_sink([&buffer](const core_log::Record& record) { buffer.push(record); });
  return true;
}

namespace {

// The first exception logging raised during a flush in the middle of the
// current call, kept for the call's end. Only touched with the interpreter
// lock held; never released (it may outlive the interpreter).
Fetched& deferred() {
  static Fetched* kept = new Fetched();
  return *kept;
}

// Offers every record kept so far. The first exception is kept to be raised
// (or, with `defer`, for the end of the call); later ones, and every one
// after a deferred one, go to sys.unraisablehook, so that none passes unseen.
bool flush_pending(bool defer) {
  std::vector<core_log::OwnedRecord> records = pending().take();
  Fetched first;
  if (!records.empty()) {
    Ref logging(PyImport_ImportModule("logging"));
    if (!logging) {
      first = Fetched::take();
    } else {
      Loggers loggers(logging.get());
      for (const auto& record : records) {
        PyObject* logger = nullptr;
        try {
          if (deliver(loggers, record, logger)) continue;
        } catch (const std::bad_alloc&) {
          PyErr_NoMemory();
        }
        if (!first && !deferred()) {
          first = Fetched::take();
        } else {
          PyErr_WriteUnraisable(logger != nullptr ? logger : logging.get());
        }
      }
    }
  }
  if (defer) {
    // Ctrl-C while a handler runs surfaces there: it is the call's to raise
    // now, not logging's failure.
    if (first && PyErr_GivenExceptionMatches(first.type.get(), PyExc_KeyboardInterrupt)) {
      first.restore();
      return false;
    }
    if (first) deferred() = std::move(first);
    return true;
  }
  if (!first && deferred()) first = std::move(deferred());
  if (!first) return true;
  first.restore();
  return false;
}

}  // namespace

bool flush_log_records() { return flush_pending(false); }

bool flush_log_records_in_call() { return flush_pending(true); }

PyObject* flush_log_records_then(PyObject* result) {
  Ref owned(result);
  Fetched call_error;
  if (!owned) call_error = Fetched::take();
  if (flush_log_records()) {
    if (call_error) call_error.restore();
    return owned.release();
  }
  if (call_error) {
    // The call's own exception becomes the context of logging's.
    Fetched log_error = Fetched::take();
    log_error.normalize();
    call_error.normalize();
    if (log_error.value) PyException_SetContext(log_error.value.get(), call_error.value.release());
    log_error.restore();
  }
  return nullptr;
}

}  // namespace cloudcull_py
