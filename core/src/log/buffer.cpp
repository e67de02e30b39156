/*
 * A mutex-guarded record list: push copies the views into owned strings before locking, and take
 * swaps out the whole vector, leaving an empty one.
 */
#include "log/buffer.hpp"

#include <utility>

namespace cloudcull_core::log {

void RecordBuffer::push(const Record& record) {
  OwnedRecord owned{record.level, std::string(record.target), std::string(record.message)};
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(owned));
}

bool RecordBuffer::empty() {
  std::lock_guard lock(mutex_);
  return records_.empty();
}

std::vector<OwnedRecord> RecordBuffer::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(records_, {});
}

}  // namespace cloudcull_core::log
