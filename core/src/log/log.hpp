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
// Hands the record to the sink, if any. Safe to call from any thread; the
// sink is called under a lock, one record at a time.
void emit(Level level, std::string_view target, std::string_view message);

inline void info(std::string_view target, std::string_view message) { emit(Level::Info, target, message); }
inline void warn(std::string_view target, std::string_view message) { emit(Level::Warn, target, message); }

}  // namespace cloudcull_core::log
