// The core's log records in Python's `logging`: the module installs a core
// sink that only keeps the records (it may be called from any worker thread),
// and the binding hands them over on the calling thread, which holds the
// interpreter lock, whenever it flushes: at the latest before `extract`
// returns or raises.
//
// A record goes to the logger named after its target with "::" turned into
// "." ("cloudcull_core.pipeline.executor"), warnings at WARNING, the rest at
// INFO. The top logger "cloudcull_core" carries a NullHandler, so nothing is
// printed unless the program configures logging.
#pragma once

#include <Python.h>

namespace cloudcull_py {

// Once, at module initialisation: the NullHandler and the core sink. False
// with an exception set on failure.
bool install_log_bridge();

// Hands every record kept so far to `logging`, in the order they were
// emitted. Must run on a thread holding the interpreter lock, with no
// exception set. Every record is offered even when logging raises: the first
// exception raised stays set and false is returned; a later one goes to
// sys.unraisablehook. KeyboardInterrupt (Ctrl-C while Python code of logging
// ran) goes first: it is the exception set, with logging's first other
// exception as its __context__.
bool flush_log_records();

// The same in the middle of a long call, so that progress shows as it
// happens: an exception that logging raises is kept aside (the error
// indicator stays clear) and raised by the next flush_log_records(), that is
// at the end of the call, as if the records had been flushed there. The
// exception is KeyboardInterrupt, also after logging raised something else
// earlier in the call: it is set and false returned, so that the call stops.
bool flush_log_records_in_call();

// Whether records wait to be handed over. Needs no interpreter lock.
bool log_records_waiting();

// For the end of an entry point: flushes, then returns `result` (a new
// reference, or nullptr with the call's exception set). When logging raises,
// `result` is released and the call raises KeyboardInterrupt if the call's
// exception or logging's is one (Ctrl-C always propagates), else logging's
// exception; the other becomes the __context__ at the end of its chain.
PyObject* flush_log_records_then(PyObject* result);

}  // namespace cloudcull_py
