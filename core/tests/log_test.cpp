#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>

#include "log/buffer.hpp"
#include "log/log.hpp"
#include "text/text.hpp"

namespace cc = cloudcull_core;
using cc::log::Level;
using cc::log::OwnedRecord;

TEST(RecordBuffer, KeepsCopiesInOrderUntilTaken) {
  cc::log::RecordBuffer buffer;
  {
    std::string message = "first";
    buffer.push({Level::Info, "cloudcull_core::a", message});
    message = "overwritten";  // the buffer holds its own copy
  }
  buffer.push({Level::Warn, "cloudcull_core::b", "second"});
  const std::vector<OwnedRecord> want = {{Level::Info, "cloudcull_core::a", "first"},
                                         {Level::Warn, "cloudcull_core::b", "second"}};
  EXPECT_EQ(buffer.take(), want);
  EXPECT_TRUE(buffer.take().empty());
  buffer.push({Level::Warn, "t", "third"});
  EXPECT_EQ(buffer.take(), (std::vector<OwnedRecord>{{Level::Warn, "t", "third"}}));
}

// As the sink of the facade, fed from the worker pool: nothing is lost and
// each thread's records stay in the order that thread emitted them.
TEST(RecordBuffer, AsSinkFromWorkers) {
  cc::log::RecordBuffer buffer;
  cc::log::set_sink([&buffer](const cc::log::Record& r) { buffer.push(r); });
  constexpr std::size_t kTasks = 64, kPerTask = 50;
  tbb::parallel_for(std::size_t{0}, kTasks, [](std::size_t task) {
    for (std::size_t i = 0; i < kPerTask; ++i) cc::log::warn("t", cc::text::format("{} {}", task, i));
  });
  cc::log::set_sink({});
  const auto records = buffer.take();
  ASSERT_EQ(records.size(), kTasks * kPerTask);
  std::map<std::size_t, std::size_t> next;  // task -> next expected index
  for (const auto& r : records) {
    const auto space = r.message.find(' ');
    const std::size_t task = std::stoul(r.message.substr(0, space));
    const std::size_t i = std::stoul(r.message.substr(space + 1));
    EXPECT_EQ(i, next[task]++) << r.message;
  }
  EXPECT_EQ(next.size(), kTasks);
}

// A call's scope takes the records of its thread, nested scopes the
// innermost; the installed sink gets what no scope takes.
TEST(CallScope, RoutesTheRecordsOfItsThread) {
  cc::log::RecordBuffer global, outer, inner;
  cc::log::set_sink([&global](const cc::log::Record& r) { global.push(r); });
  const cc::log::Sink to_outer = [&outer](const cc::log::Record& r) { outer.push(r); };
  const cc::log::Sink to_inner = [&inner](const cc::log::Record& r) { inner.push(r); };
  {
    const cc::log::CallScope a(&to_outer);
    cc::log::warn("t", "1");
    {
      const cc::log::CallScope b(&to_inner);
      EXPECT_EQ(cc::log::current_scope_sink(), &to_inner);
      cc::log::warn("t", "2");
      std::thread([] { cc::log::warn("t", "elsewhere"); }).join();
    }
    cc::log::warn("t", "3");
  }
  cc::log::warn("t", "4");
  cc::log::set_sink({});
  const auto texts = [](cc::log::RecordBuffer& b) {
    std::vector<std::string> out;
    for (const auto& r : b.take()) out.push_back(r.message);
    return out;
  };
  EXPECT_EQ(texts(outer), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(texts(inner), (std::vector<std::string>{"2"}));
  EXPECT_EQ(texts(global), (std::vector<std::string>{"elsewhere", "4"}));
}
