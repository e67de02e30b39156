// The core's log records in Python's `logging`: each call into the core
// keeps its records (they may be made on any worker thread), and the binding
// hands them over on the calling thread, holding the interpreter lock,
// whenever it flushes: at the latest before `extract` returns or raises.
//
// A record goes to the logger named after its target with "::" turned into
// "." ("cloudcull_core.pipeline.executor"), warnings at WARNING, the rest at
// INFO. The top logger "cloudcull_core" carries a NullHandler, so nothing is
// printed unless the program configures logging.
#pragma once

#include <Python.h>

#include <memory>

#include "log/buffer.hpp"
#include "log/log.hpp"

namespace cloudcull_py {

// Once, at module initialisation: the NullHandler. False with an exception
// set on failure.
bool install_log_bridge();

// The log records of one call into the core, made on any thread while the
// call runs (a log scope on the calling thread, which the core carries to
// its workers), and handed to `logging` on the calling thread, holding the
// interpreter lock, when it flushes: at the latest before the call returns
// or raises. Calls running at once on several threads each keep their own.
class CallLog {
 public:
  // On the calling thread, before the call into the core.
  CallLog();
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;
  ~CallLog();

  // Hands every record kept so far to `logging`, in the order they were
  // emitted. Must run holding the interpreter lock, with no exception set.
  // Every record is offered even when logging raises: the first exception
  // raised stays set and false is returned; a later one goes to
  // sys.unraisablehook. KeyboardInterrupt (Ctrl-C while Python code of
  // logging ran) goes first: it is the exception set, with logging's first
  // other exception as its __context__.
  bool flush();

  // The same in the middle of the call, so that progress shows as it
  // happens: an exception that logging raises is kept aside (the error
  // indicator stays clear) and raised by the next flush(), that is at the
  // end of the call, as if the records had been flushed there. The
  // exception is KeyboardInterrupt, also after logging raised something
  // else earlier in the call: it is set and false returned, so that the
  // call stops.
  bool flush_in_call();

  // Whether records wait to be handed over. Needs no interpreter lock.
  bool waiting();

  // For the end of the call: flushes, then returns `result` (a new
  // reference, or nullptr with the call's exception set). When logging
  // raises, `result` is released and the call raises KeyboardInterrupt if
  // the call's exception or logging's is one (Ctrl-C always propagates),
  // else logging's exception; the other becomes the __context__ at the end
  // of its chain.
  PyObject* flush_then(PyObject* result);

 private:
  struct Kept;  // what logging raised in the middle of the call
  std::unique_ptr<Kept> kept_;
  cloudcull_core::log::RecordBuffer buffer_;
  cloudcull_core::log::Sink sink_;
  cloudcull_core::log::CallScope scope_;
};

}  // namespace cloudcull_py
