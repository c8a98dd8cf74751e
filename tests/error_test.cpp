#include "loomwire/error.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/printers.hpp"

namespace loomwire {
namespace {

TEST(ExchangeErrorTest, DebugFormMatchesEachVariant) {
  const struct {
    ExchangeError error;
    const char* want;
  } rows[] = {
      {ExchangeError::tile(1472), "Tile(1472)"},
      {ExchangeError::duplicate_tile(), "DuplicateTile"},
      {ExchangeError::count(4149), "Count(4149)"},
      {ExchangeError::receiver_set(), "ReceiverSet"},
      {ExchangeError::schedule(schedule_message::SENDER_DELAY), "Schedule(\"sender delay\")"},
      {ExchangeError::plan_offset_range(524289, 524288),
       "PlanOffsetRange { cycles: 524289, maximum: 524288 }"},
      {ExchangeError::address(1048576), "Address(1048576)"},
      {ExchangeError::host_packet(), "HostPacket"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(to_string(row.error), row.want);
    std::ostringstream out;
    out << row.error;
    EXPECT_EQ(out.str(), row.want);
    EXPECT_FALSE(describe(row.error).empty());
  }
}

TEST(ExchangeErrorTest, ScheduleComparesTextNotStorage) {
  const std::string copy = "sender delay";  // a different buffer with the same text
  EXPECT_EQ(ExchangeError::schedule(schedule_message::SENDER_DELAY), ExchangeError::schedule(copy));
  EXPECT_NE(ExchangeError::schedule(schedule_message::SENDER_DELAY),
            ExchangeError::schedule(schedule_message::SEND_INSTRUCTION_OPERAND));
}

TEST(ExchangeErrorTest, VariantsWithEqualPayloadsDiffer) {
  EXPECT_NE(ExchangeError::tile(3), ExchangeError::count(3));
  EXPECT_NE(ExchangeError::count(3), ExchangeError::address(3));
  EXPECT_NE(ExchangeError::tile(3), ExchangeError::address(3));
  EXPECT_NE(ExchangeError::plan_offset_range(1, 2), ExchangeError::plan_offset_range(1, 3));
  EXPECT_EQ(ExchangeError::host_packet(), ExchangeError::host_packet());
  EXPECT_NE(ExchangeError::receiver_set(), ExchangeError::duplicate_tile());
}

}  // namespace
}  // namespace loomwire
