// The logging facade: records with a level, a target and a message. No sink
// is installed by default, so nothing is printed; the host installs one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace cloudcull_core::log {

enum class Level { Info, Warn };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// Installs `sink` (an empty function removes it). Thread-safe.
void set_sink(Sink sink);
// True when a sink is installed; lets callers skip composing a message.
bool enabled() noexcept;
// Hands the record to the sink of the thread's scope (see CallScope) or else
// to the installed sink, if any. Safe to call from any thread; the installed
// sink is called under a lock, one record at a time; a scope's sink must be
// safe to call from several threads at once.
void emit(Level level, std::string_view target, std::string_view message);

// Where the records of one call go, whichever thread makes them: the calling
// thread holds a CallScope for the call's length, and work it hands to other
// threads holds one with the same sink there (the sink of the calling
// thread's scope is current_scope_sink()). Scopes nest; the innermost wins.
class CallScope {
 public:
  explicit CallScope(const Sink* sink);
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope();

 private:
  const Sink* previous_;
};

// The sink of this thread's innermost scope, or nullptr.
const Sink* current_scope_sink() noexcept;
// Makes `sink` this thread's scope sink; returns the one it replaces. For
// threads that join and leave a call's work (a worker pool's observer).
const Sink* exchange_scope_sink(const Sink* sink) noexcept;

inline void info(std::string_view target, std::string_view message) { emit(Level::Info, target, message); }
inline void warn(std::string_view target, std::string_view message) { emit(Level::Warn, target, message); }

}  // namespace cloudcull_core::log
