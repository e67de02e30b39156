// Collects the log records emitted while it lives, through the log facade's
// sink.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace support {

// One captured record, holding its own copies of the target and message strings.
struct Logged {
  cloudcull_core::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    // The sink captures this, so copying is deleted, and the destructor must replace the sink
    // before the object goes away.
    cloudcull_core::log::set_sink([this](const cloudcull_core::log::Record& r) {
      // The lock lets records() take a copy while the sink is appending.
      std::lock_guard lock(mutex_);
      records_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  // An empty sink stops the facade from calling into this destroyed capture.
  ~LogCapture() { cloudcull_core::log::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Logged> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Messages of one level, kept in the order they were logged.
  std::vector<std::string> messages(cloudcull_core::log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Logged> records_;
};

}  // namespace support
