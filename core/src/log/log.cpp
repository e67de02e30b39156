/*
 * Routes each record to the thread's scope sink if one is set, or else to the process-wide sink
 * under a mutex. The sink and its mutex are function-local statics built on first use, and
 * has_sink mirrors whether the sink is non-empty, so enabled() answers without locking.
 */
#include "log/log.hpp"

#include <atomic>
#include <mutex>
#include <utility>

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
thread_local const Sink* scope_sink = nullptr;
}  // namespace

// Restoring the saved pointer in the destructor makes scopes nest, provided they end in reverse
// order on their own thread.
CallScope::CallScope(const Sink* sink) : previous_(scope_sink) { scope_sink = sink; }
CallScope::~CallScope() { scope_sink = previous_; }
const Sink* current_scope_sink() noexcept { return scope_sink; }
const Sink* exchange_scope_sink(const Sink* sink) noexcept { return std::exchange(scope_sink, sink); }

void set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  has_sink.store(static_cast<bool>(sink), std::memory_order_release);
  current_sink() = std::move(sink);
}

bool enabled() noexcept { return scope_sink != nullptr || has_sink.load(std::memory_order_acquire); }

void emit(Level level, std::string_view target, std::string_view message) {
  if (scope_sink != nullptr) {
    (*scope_sink)(Record{level, target, message});
    return;
  }
  if (!enabled()) return;
  std::lock_guard lock(sink_mutex());
  if (current_sink()) current_sink()(Record{level, target, message});
}

}  // namespace cloudcull_core::log
