// RecordBuffer: a log sink that keeps records until their owner takes them.
// A host that may only handle records on one thread (an interpreter with a
// global lock, say) installs one as the sink and takes the records on that
// thread whenever it can.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace cloudcull_core::log {

struct OwnedRecord {
  Level level;
  std::string target;
  std::string message;

  bool operator==(const OwnedRecord&) const = default;
};

class RecordBuffer {
 public:
  // Keeps a copy of the record. Safe to call from any thread.
  void push(const Record& record);
  // The records kept so far, in the order they were pushed; the buffer is
  // empty afterwards. Safe to call from any thread.
  std::vector<OwnedRecord> take();
  // Whether a record waits to be taken. Safe to call from any thread.
  bool empty();

 private:
  std::mutex mutex_;
  std::vector<OwnedRecord> records_;
};

}  // namespace cloudcull_core::log
