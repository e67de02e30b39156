#include "log/log.hpp"

#include <atomic>
#include <mutex>

namespace cloudcull_core::log {

namespace {
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
Sink& current_sink() {
  static Sink s;
  return s;
}
std::atomic<bool> has_sink{false};
}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  has_sink.store(static_cast<bool>(sink), std::memory_order_release);
  current_sink() = std::move(sink);
}

bool enabled() noexcept { return has_sink.load(std::memory_order_acquire); }

void emit(Level level, std::string_view target, std::string_view message) {
  if (!enabled()) return;
  std::lock_guard lock(sink_mutex());
  if (current_sink()) current_sink()(Record{level, target, message});
}

}  // namespace cloudcull_core::log
