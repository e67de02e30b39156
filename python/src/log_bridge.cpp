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
  return true;
}

namespace {

bool is_interrupt(const Fetched& e) {
  return e && PyErr_GivenExceptionMatches(e.type.get(), PyExc_KeyboardInterrupt);
}

// Makes `context` the __context__ at the end of `raised`'s chain, so that
// what either carried already stays. Needs an empty error indicator.
void add_context(Fetched& raised, Fetched context) {
  raised.normalize();
  context.normalize();
  if (!raised.value || !context.value) return;
  PyObject* last = raised.value.get();  // kept alive by the chain
  // Bounded: a chain may loop.
  for (int depth = 0; depth < 64; ++depth) {
    Ref next(PyException_GetContext(last));
    if (!next) break;
    if (next.get() == context.value.get()) return;  // in the chain already
    last = next.get();
  }
  if (last != context.value.get()) PyException_SetContext(last, context.value.release());
}

// Offers every record kept so far. KeyboardInterrupt (Ctrl-C while Python
// code of logging ran) is kept apart: it always ends the flush with false,
// the error logging raised before it (in this flush or, `in_call`, an
// earlier one) becoming its __context__ by the end of the call. Of the other
// exceptions the first is kept to be raised (or, `in_call`, for the end of
// the call); later ones, and a second interrupt, go to sys.unraisablehook, so
// that none passes unseen.
bool flush_pending(core_log::RecordBuffer& buffer, Fetched& deferred, bool in_call) {
  std::vector<core_log::OwnedRecord> records = buffer.take();
  Fetched first, interrupt;
  const auto keep = [&](PyObject* source) {
    if (!interrupt && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
      interrupt = Fetched::take();
    } else if (!first && !deferred) {
      first = Fetched::take();
    } else {
      PyErr_WriteUnraisable(source);
    }
  };
  if (!records.empty()) {
    Ref logging(PyImport_ImportModule("logging"));
    if (!logging) {
      keep(nullptr);
    } else {
      Loggers loggers(logging.get());
      for (const auto& record : records) {
        PyObject* logger = nullptr;
        try {
          if (deliver(loggers, record, logger)) continue;
        } catch (const std::bad_alloc&) {
          PyErr_NoMemory();
        }
        keep(logger != nullptr ? logger : logging.get());
      }
    }
  }
  if (in_call) {
    if (first) deferred = std::move(first);
  } else if (!first && deferred) {
    first = std::move(deferred);
  }
  if (interrupt) {
    if (first) add_context(interrupt, std::move(first));
    interrupt.restore();
    return false;
  }
  if (in_call || !first) return true;
  first.restore();
  return false;
}

}  // namespace

struct CallLog::Kept {
  Fetched exception;
};

CallLog::CallLog()
    : kept_(std::make_unique<Kept>()),
      sink_([this](const core_log::Record& record) { buffer_.push(record); }),
      scope_(&sink_) {}

CallLog::~CallLog() = default;

bool CallLog::flush() { return flush_pending(buffer_, kept_->exception, false); }

bool CallLog::flush_in_call() { return flush_pending(buffer_, kept_->exception, true); }

bool CallLog::waiting() { return !buffer_.empty(); }

PyObject* CallLog::flush_then(PyObject* result) {
  Ref owned(result);
  Fetched call_error;
  if (!owned) call_error = Fetched::take();
  if (flush()) {
    if (call_error) call_error.restore();
    return owned.release();
  }
  // Raised: Ctrl-C's KeyboardInterrupt if there is one, else what logging
  // raised; the other becomes the context at the end of its chain.
  Fetched raised = Fetched::take();
  if (call_error) {
    if (is_interrupt(call_error) && !is_interrupt(raised)) std::swap(raised, call_error);
    add_context(raised, std::move(call_error));
  }
  raised.restore();
  return nullptr;
}

}  // namespace cloudcull_py
