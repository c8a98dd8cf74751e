/*
 * Checks the instruction rows that a Topology plans for sending words between tiles, and the
 * functions that later patch, finalise or delay those rows. Listed cases pin exact words, while
 * sweeps and random trials recompute the expected cycles from time_to_mux and compare them with
 * the sum of instruction_advance over a row. A plan's rows carry placeholder addresses, and a
 * point-to-point receiver also starts with an index word, so finalize_point_receiver has to run on
 * it before offset_plan will accept it. Failing calls are checked for the exact error and, where
 * they edit a row in place, for leaving that row as it was. A process-wide counter in the replaced
 * operator new lets two tests measure what the planners allocate.
 */
#include "loomwire/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "loomwire/topology.hpp"
#include "support/printers.hpp"

// Counts heap allocations made by this test binary, so that the planners' allocation budget can
// be checked (none for point-to-point, one for multicast).
namespace {
std::atomic<std::size_t> allocation_count{0};
}  // namespace

// Replacing the global operator counts allocations made anywhere in the binary, the test
// framework's included. Tests therefore read the counter directly before and after the call they
// measure and leave their assertions until later.
void* operator new(std::size_t size) {
  // Relaxed order is enough because only the total matters; no other memory is published through
  // the counter.
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, yet operator new must return a usable pointer, so a zero size asks
  // for one byte. Running out of memory ends the process instead of throwing.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  std::abort();
}
// Memory from the replaced operator new comes from malloc, so both the plain and the sized form
// must hand it to free.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace loomwire {

// Prints words in hexadecimal so that a failed comparison can be read against the literals in the
// tables. The library's own to_string prints decimal, which the debug form tests check separately.
void PrintTo(const PlanRow& row, std::ostream* out) {
  *out << '[';
  for (std::size_t i = 0; i < row.size(); ++i) *out << (i == 0 ? "" : ", ") << hex(row[i]);
  *out << ']';
}
void PrintTo(const Plan& plan, std::ostream* out) {
  *out << "Plan { sender: ";
  PrintTo(plan.sender, out);
  *out << ", receiver: ";
  PrintTo(plan.receiver, out);
  *out << " }";
}

namespace {

// Neither of these words adds cycles to a row, so a span comes from the delays and sends between
// them.
constexpr Word SYNC = SYNC_3_INSTRUCTION;
constexpr Word RET = RETURN_INSTRUCTION;

// The row's event span: the sum of the advances of its words.
std::uint64_t span_of(std::span<const Word> words) {
  // The words 0x40A0001B and 0x78000001 between SYNC and RET give 28 + 1 = 29 cycles, because a
  // delay lasts one cycle more than its field says. The zero words that fill up a row add nothing,
  // so a whole row can be passed in.
  std::uint64_t cycles = 0;
  for (const Word word : words) cycles += instruction_advance(word);
  return cycles;
}

// The cycle on which the first send word of the row begins.
std::uint64_t send_start(const PlanRow& row) {
  // Sums the advances of the words in front of the send. Without a send, find_if returns the end
  // and the result is the span of the whole row.
  const auto send = std::ranges::find_if(row, is_send);
  return span_of(std::span(row.begin(), send));
}

// The index of the row's only return word when every word after it is 0; nothing otherwise.
std::optional<std::size_t> single_return(const PlanRow& row) {
  // A second return word is itself non-zero, so it also yields nothing. The index tells how much
  // room is left: a return at index 3 of a nine-word row leaves five free words, which is what
  // offset_plan can fill.
  const auto at = std::ranges::find(row, RET);
  if (at == row.end() || std::any_of(at + 1, row.end(), [](Word w) { return w != 0; })) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(at - row.begin());
}

// A random number below `bound`.
std::uint32_t below(std::mt19937& random, std::size_t bound) {
  // The bound must be above 0. Callers that need a value of at least 1 add it themselves, so 1 +
  // below(random, 4148) covers 1 to 4148.
  return static_cast<std::uint32_t>(random() % bound);
}

// Takes a plain function pointer, so the library's predicates such as is_pic_delay can be passed
// by name.
std::size_t count_words(const PlanRow& row, bool (*kind)(Word)) {
  return static_cast<std::size_t>(std::ranges::count_if(row, kind));
}

// ---------------------------------------------------------------------------------------------
// Point-to-point

struct PointCase {
  const char* name;
  std::uint16_t sender, receiver;
  std::uint32_t count;
  // Compared directly with a Result<Plan>; a result that holds an error is unequal to it, so the
  // table needs no separate success check.
  Plan want;
};

TEST(PointToPointTest, MatchesListedPlans) {
  // In the first row the sender waits 0x86 + 1 = 135 cycles and then sends 3 words, a span of 138.
  // The receiver takes 113 + 3 + 49 + 8 = 173 cycles, its leading 1 adding none. Up to 51 words
  // the short XPIC delay comes before the PIC delay; from 52 on the PIC delay comes first. A send
  // word holds at most 64 words, so 65 needs a continuation. At 4148 the second XPIC delay reaches
  // 4096 cycles, the most its 12-bit field can hold.
  const PointCase rows[] = {
      {"phase_0_three_words",
       0,
       1286,
       3,
       {{SYNC, 0x40A00086, 0x78400001, RET},
        {1, SYNC, 0x641C0000, 0x64008640, 0x61800000, 0x40A00007, RET}}},
      {"fifty_two_words",
       736,
       100,
       52,
       {{SYNC, 0x40A0003E, 0x7E600002, RET},
        {1, SYNC, 0x641C0000, 0x61D00000, 0x64000640, 0x40A00038, RET}}},
      {"continuation",
       1286,
       1471,
       65,
       {{SYNC, 0x40A0007D, 0x7FE00002, 0x70000002, RET},
        {1, SYNC, 0x641C0000, 0x61980000, 0x64030640, 0x40A00038, RET}}},
      {"largest_count",
       32,
       0,
       4148,
       {{SYNC, 0x40A0006C, 0x7FE00001, 0x766FC001, RET},
        {1, SYNC, 0x641C0000, 0x61980000, 0x67FFC640, 0x40A00038, RET}}},
      {"one_full_send",
       274,
       1286,
       64,
       {{SYNC, 0x40A00088, 0x7FE00002, RET},
        {1, SYNC, 0x641C0000, 0x61980000, 0x6402C640, 0x40A00038, RET}}},
      // Count boundaries from tile 0 (physical 0) to tile 1286 (physical 53, phase 0).
      {"one_word",
       0,
       1286,
       1,
       {{SYNC, 0x40A00086, 0x78000001, RET},
        {1, SYNC, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, RET}}},
      {"fifty_one_words",
       0,
       1286,
       51,
       {{SYNC, 0x40A00086, 0x7E400001, RET},
        {1, SYNC, 0x641C0000, 0x640C8640, 0x60000000, 0x40A00037, RET}}},
      {"fifty_three_words",
       0,
       1286,
       53,
       {{SYNC, 0x40A00086, 0x7E800001, RET},
        {1, SYNC, 0x641C0000, 0x61980000, 0x64000640, 0x40A00038, RET}}},
      {"sixty_four_words",
       0,
       1286,
       64,
       {{SYNC, 0x40A00086, 0x7FE00001, RET},
        {1, SYNC, 0x641C0000, 0x61980000, 0x6402C640, 0x40A00038, RET}}},
      {"sixty_five_words",
       0,
       1286,
       65,
       {{SYNC, 0x40A00086, 0x7FE00001, 0x70000001, RET},
        {1, SYNC, 0x641C0000, 0x61980000, 0x64030640, 0x40A00038, RET}}},
      // Receiver phase 8: tile 736 (physical 32) to tile 100 (physical 260).
      {"phase_8_one_word",
       736,
       100,
       1,
       {{SYNC, 0x40A0003E, 0x78000002, RET},
        {1, SYNC, 0x641C0000, 0x64000640, 0x61D00000, 0x40A00005, RET}}},
      {"phase_8_fifty_one_words",
       736,
       100,
       51,
       {{SYNC, 0x40A0003E, 0x7E400002, RET},
        {1, SYNC, 0x641C0000, 0x640C8640, 0x60400000, 0x40A00037, RET}}},
      {"phase_8_fifty_three_words",
       736,
       100,
       53,
       {{SYNC, 0x40A0003E, 0x7E800002, RET},
        {1, SYNC, 0x641C0000, 0x61D80000, 0x64000640, 0x40A00038, RET}}},
  };
  const Topology topology = Topology::t1472();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(topology.point_to_point(row.sender, row.receiver, row.count), row.want);
  }
}

// With the largest time to mux (112, tile 780 to tile 0) the send starts on cycle 0 without a
// leading delay; short sends are padded to six cycles.
TEST(PointToPointTest, PadsShortSendsToSixCycles) {
  // The send starts on cycle 112 minus the time to mux, which is 0 for tile 780, so no delay word
  // precedes it. For tile 778 the start is 2, and the row is 2 cycles of delay, 1 of send and 3 of
  // padding. At six words the send alone fills the minimum and the padding word disappears.
  const struct {
    const char* name;
    std::uint16_t sender;
    std::uint32_t count;
    PlanRow want;
  } rows[] = {
      {"no_delay_one_word", 780, 1, {SYNC, 0x78000002, 0x40A00004, RET}},
      {"no_delay_five_words", 780, 5, {SYNC, 0x78800002, 0x40A00000, RET}},
      {"no_delay_six_words", 780, 6, {SYNC, 0x78A00002, RET}},
      {"delay_and_padding", 778, 1, {SYNC, 0x40A00001, 0x78000002, 0x40A00002, RET}},
  };
  const Topology topology = Topology::t1472();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<Plan> plan = topology.point_to_point(row.sender, 0, row.count);
    // Stops this test on an error, since the lines below dereference the plan.
    ASSERT_TRUE(plan.has_value()) << to_string(plan.error());
    EXPECT_EQ(plan->sender, row.want);
    EXPECT_EQ(span_of(plan->sender), 6U);
  }
}

TEST(PointToPointTest, ReportsTheFirstFailingCheck) {
  // Several rows break more than one rule at once to pin the order of the checks: count, then
  // equal tiles, then the sender's lookup, then the receiver's. Tile 1472 to itself reports the
  // count when that is 0 and a duplicate tile when it is 1. Tile 1472 is the first number past the
  // end, because tiles run from 0 to 1471.
  const struct {
    const char* name;
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeError want;
  } rows[] = {
      {"zero_count_first", 0, 1, 0, ExchangeError::count(0)},
      {"count_past_largest", 0, 1, 4149, ExchangeError::count(4149)},
      {"count_before_everything", 1472, 1472, 0, ExchangeError::count(0)},
      {"same_tile", 5, 5, 1, ExchangeError::duplicate_tile()},
      {"same_tile_before_lookup", 1472, 1472, 1, ExchangeError::duplicate_tile()},
      {"unknown_sender", 1472, 0, 1, ExchangeError::tile(1472)},
      {"unknown_receiver", 0, 1472, 1, ExchangeError::tile(1472)},
      {"sender_looked_up_first", 65535, 1500, 1, ExchangeError::tile(65535)},
  };
  const Topology topology = Topology::t1472();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(topology.point_to_point(row.sender, row.receiver, row.count),
              std::unexpected(row.want));
  }
}

// What one pass over a row sees; cheap enough to run over millions of plans.
struct RowShape {
  std::uint64_t span = 0;        // the sum of the advances
  std::uint64_t send_start = 0;  // the cycle on which the first send begins
  std::uint64_t words_sent = 0;  // the advances of sends and continuations
  // Zero doubles as the mark for no send seen yet, which works because zero is not a send word.
  Word first_send = 0;
  std::size_t pic_delays = 0, returns = 0;
  // Stays true for a row without a return, so it means something only together with returns being
  // 1.
  bool zeros_after_return = true;
};

RowShape shape_of(const PlanRow& row) {
  RowShape shape;
  for (const Word word : row) {
    // Tested before the return is counted, so the return word itself is not taken as something
    // that follows it. A second return fails here as well as raising the count.
    if (shape.returns > 0 && word != 0) shape.zeros_after_return = false;
    if (word == RET) ++shape.returns;
    if (is_pic_delay(word)) ++shape.pic_delays;
    if (is_send(word) && shape.first_send == 0) {
      shape.first_send = word;
      // The span has not yet taken in this word's advance, so it is the cycle on which the send
      // begins.
      shape.send_start = shape.span;
    }
    const std::uint32_t advance = instruction_advance(word);
    // Delays are left out, so the padding after a short send does not count as words sent. A
    // 65-word transfer adds 64 from the send and 1 from its continuation.
    if (is_send(word) || is_send_continuation(word)) shape.words_sent += advance;
    shape.span += advance;
  }
  return shape;
}

// The properties every point-to-point plan has; nullptr when all hold, else the one that fails.
const char* point_plan_fault(const Plan& plan, std::uint32_t sender, std::uint32_t receiver,
                             std::uint32_t count) {
  // Both tile arguments are physical numbers, which the caller looks up first. The result is
  // signed: physical 0 to 53 gives -23, so that send starts on cycle 112 + 23 = 135. The largest
  // value is 112, which keeps the start from going below zero before the cast.
  const std::int32_t mux = time_to_mux(sender, receiver);
  const auto start = static_cast<std::uint64_t>(112 - mux);
  const RowShape send = shape_of(plan.sender);
  if (plan.sender[0] != SYNC || send.returns != 1 || !send.zeros_after_return) {
    return "sender row layout";
  }
  // The 6 is the shortest sender row: one word starting on cycle 0 would take 1 cycle and is
  // padded up to 6.
  if (send.span != std::max<std::uint64_t>(start + count, 6)) return "sender span";
  if (send.send_start != start) return "send start cycle";
  if (SEND_DIRECTION.get(send.first_send) != direction(sender, receiver)) return "send direction";
  if (send.words_sent != count) return "words sent";

  const PlanRow& raw = plan.receiver;
  const RowShape receive = shape_of(raw);
  // The receiver's wait is the same for each pair because the sender shifts its start instead:
  // start plus time to mux is 112 whichever tiles are used. The selector is still 0 here, as the
  // sender is named only on finalising.
  if (raw[0] != 1 || raw[1] != SYNC || raw[2] != delay_xpic(112, 0, 0)) return "receiver head";
  if (receive.returns != 1 || !receive.zeros_after_return) return "receiver return";
  // The 170 is the 113-cycle opening delay plus 57 fixed cycles. The receiver's phase is twice its
  // physical number divided by 64, so physical 260 adds 4 * 2 = 8, and 52 words to it take 52 + 8
  // + 170 = 230 cycles.
  if (receive.span != count + (receiver >> 6U) * 2 + 170) return "receiver span";
  // patch_receiver_address looks for this word, so a plan must hold exactly one.
  if (receive.pic_delays != 1) return "one PIC delay";
  return nullptr;
}

// Every ordered pair of distinct tiles with one-word sends (the padded rows), and an even sample
// of pairs for the counts where the row layout changes, up to the largest.
TEST(PointToPointTest, EveryPairOfTilesTimesItsRows) {
  const Topology topology = Topology::t1472();
  const auto physical = topology.logical_to_physical();
  // Stride 1 visits all 2,165,312 pairs. With stride 37 about one pair in 37 is planned, and
  // because 1471 receivers per sender is not a multiple of 37, the sampled receivers shift from
  // one sender to the next.
  const struct {
    std::uint32_t count, stride;
  } sweeps[] = {{1, 1},   {2, 37},  {5, 37},  {6, 37},  {51, 37},
                {52, 37}, {53, 37}, {64, 37}, {65, 37}, {4148, 37}};
  for (const auto& sweep : sweeps) {
    SCOPED_TRACE(sweep.count);
    std::size_t failures = 0, checked = 0, pair = 0;
    for (std::uint16_t s = 0; s < 1472; ++s) {
      for (std::uint16_t r = 0; r < 1472; ++r) {
        // The order of the two tests matters: equal tiles skip the increment, so the pair number
        // counts distinct pairs only and the stride spreads evenly over them.
        if (s == r || pair++ % sweep.stride != 0) continue;
        const Result<Plan> plan = topology.point_to_point(s, r, sweep.count);
        const char* fault =
            plan ? point_plan_fault(*plan, physical[s], physical[r], sweep.count) : "failed";
        ++checked;
        // The short circuit counts a failure only when a fault was named. Reporting stops after
        // five per count to keep the output readable, while the total is still checked below.
        if (fault != nullptr && ++failures <= 5) ADD_FAILURE() << s << " -> " << r << ": " << fault;
      }
    }
    EXPECT_EQ(failures, 0U);
    // Guards against a sweep that passes because it skipped its pairs. The first pair is planned,
    // so the number checked is the quotient rounded up and never falls below the rounded-down
    // value here.
    EXPECT_GE(checked, 1472U * 1471U / sweep.stride);
  }
}

// Finalising names the sender in the first XPIC delay and keeps the row's span, for every sender.
TEST(PointToPointTest, FinalisedReceiverNamesEverySender) {
  const Topology topology = Topology::t1472();
  for (std::uint16_t s = 0; s < 1472; ++s) {
    // A tile cannot send to itself, so tile 100 as sender needs another receiver.
    const std::uint16_t r = s == 100 ? 0 : 100;
    const Result<Plan> plan = topology.point_to_point(s, r, 53);
    ASSERT_TRUE(plan.has_value());
    const Result<PlanRow> executable =
        finalize_point_receiver(plan->receiver, *topology.physical(s));
    ASSERT_TRUE(executable.has_value());
    // Finalising drops the leading index, so each word moves down by one place: the sync word goes
    // from index 1 to 0 and the opening XPIC delay from 2 to 1.
    ASSERT_EQ((*executable)[0], SYNC);
    ASSERT_EQ((*executable)[1], delay_xpic(112, 0, *topology.physical(s)));
    // Executable words 2 to 7 must equal raw words 3 to 8, which shows that only the opening delay
    // was rewritten.
    ASSERT_TRUE(
        std::equal(executable->begin() + 2, executable->end() - 1, plan->receiver.begin() + 3));
    // The place freed at the end by the shift must be filled with 0.
    ASSERT_EQ((*executable)[8], 0U);
  }
}

TEST(PointToPointTest, DebugFormListsBothRowsInDecimal) {
  const Result<Plan> plan = Topology::t1472().point_to_point(0, 1286, 3);
  ASSERT_TRUE(plan.has_value());
  // Rows print all nine words, trailing zeros included, and the raw receiver keeps its leading
  // index 1. The stream operator must give the same text as to_string.
  const std::string want =
      "Plan { sender: [1098907651, 1084227718, 2017460225, 1134559232, 0, 0, 0, 0, 0], "
      "receiver: [1, 1098907651, 1679556608, 1677755968, 1635778560, 1084227591, 1134559232, 0, "
      "0] }";
  EXPECT_EQ(to_string(*plan), want);
  std::ostringstream out;
  out << *plan;
  EXPECT_EQ(out.str(), want);
}

TEST(PointToPointTest, DoesNotAllocate) {
  const Topology topology = Topology::t1472();
  // Taken after the topology is built, so its construction is not charged to the planner. Both a
  // successful plan of the largest count and a refused one have to leave the counter alone.
  const std::size_t before = allocation_count.load();
  const Result<Plan> plan = topology.point_to_point(32, 0, 4148);
  const Result<Plan> failed = topology.point_to_point(0, 1472, 1);
  EXPECT_EQ(allocation_count.load(), before);
  EXPECT_TRUE(plan.has_value());
  EXPECT_FALSE(failed.has_value());
}

// ---------------------------------------------------------------------------------------------
// Address patching and finalising

TEST(PatchTest, PatchesTheFirstSendAndPicWords) {
  const Topology topology = Topology::t1472();
  const Result<MulticastPlan> multicast =
      topology.multicast(0, std::vector<std::uint16_t>{274}, 65, 0);
  ASSERT_TRUE(multicast.has_value());
  PlanRow sender = multicast->sender;
  // The continuation carries direction 3 even with a single receiver, while the send before it
  // carries direction 1.
  ASSERT_EQ(sender[3], 0x70000003U);
  // The field counts words from bit 3: 0x52040 / 4 = 0x14810, shifted left by 3 gives 0xA4080,
  // which turns 0x7FE00001 into 0x7FEA4081. The continuation has no address to patch and stays as
  // it was.
  EXPECT_EQ(patch_sender_address(sender, 0x52040), Result<void>());
  EXPECT_EQ(sender, (PlanRow{SYNC, 0x40A00016, 0x7FEA4081, 0x70000003, RET}));

  PlanRow receiver = multicast->receivers[0];
  // The PIC address sits in the lowest bits in words, so 0x53080 / 4 = 0x14C20 takes the place of
  // the planner's 0x14000.
  EXPECT_EQ(patch_receiver_address(receiver, 0x53080), Result<void>());
  EXPECT_EQ(receiver[2], 0x61994C20U);
  // Patching a row a second time must clear the old address first. Merging 0x23C00 into 0x14C20
  // would give 0x37C20 instead of 0x23C00.
  EXPECT_EQ(patch_receiver_address(receiver, 0x8F000), Result<void>());
  EXPECT_EQ(receiver, (PlanRow{SYNC, 0x64000000, 0x619A3C00, 0x64030640, 0x40A00038, RET}));

  const Result<Plan> point = topology.point_to_point(0, 1286, 3);
  ASSERT_TRUE(point.has_value());
  PlanRow point_sender = point->sender;
  EXPECT_EQ(patch_sender_address(point_sender, 0x52040), Result<void>());
  EXPECT_EQ(point_sender, (PlanRow{SYNC, 0x40A00086, 0x784A4081, RET}));
  point_sender = point->sender;
  // The highest word address, 0x3FFFF, sets all 18 bits of the field; the direction below and the
  // count above must survive.
  EXPECT_EQ(patch_sender_address(point_sender, 0xFFFFC), Result<void>());
  EXPECT_EQ(point_sender[2], 0x785FFFF9U);

  PlanRow raw = point->receiver;
  // A raw receiver can be patched before it is finalised, since the PIC delay is searched for and
  // the leading index does not get in the way.
  EXPECT_EQ(patch_receiver_address(raw, 0x53080), Result<void>());
  EXPECT_EQ(raw, (PlanRow{1, SYNC, 0x641C0000, 0x64008640, 0x61814C20, 0x40A00007, RET}));
}

// Patching any patchable address changes only the address field, and it reads back.
TEST(PatchTest, AddressesRoundTripThroughTheirFields) {
  const Result<Plan> plan = Topology::t1472().point_to_point(1286, 1471, 65);
  ASSERT_TRUE(plan.has_value());
  // The step is 257 words, or 0x101, so it stays on a word boundary and moves both low and high
  // bits of the field. It tries 1021 addresses.
  for (std::uint32_t byte_address = 0; byte_address <= 0xFFFFC; byte_address += 4 * 257) {
    SCOPED_TRACE(byte_address);
    PlanRow sender = plan->sender;
    ASSERT_EQ(patch_sender_address(sender, byte_address), Result<void>());
    EXPECT_EQ(SEND_BASE_WORD.get(sender[2]) * 4, byte_address);
    // Point-to-point plans leave the address at 0, so clearing the patched field must give back
    // the planned word exactly.
    EXPECT_EQ(SEND_BASE_WORD.set(sender[2], 0), plan->sender[2]);
    sender[2] = plan->sender[2];
    EXPECT_EQ(sender, plan->sender);  // nothing else moved, continuation included

    PlanRow receiver = plan->receiver;
    ASSERT_EQ(patch_receiver_address(receiver, byte_address), Result<void>());
    // The PIC delay is at index 3 here, after the index word, the sync word and the opening XPIC
    // delay. With 65 words it comes before the second XPIC delay.
    EXPECT_EQ(PIC_ADDRESS.get(receiver[3]) * 4, byte_address);
    receiver[3] = PIC_ADDRESS.set(receiver[3], 0);
    EXPECT_EQ(receiver, plan->receiver);
  }
}

TEST(PatchTest, FailureLeavesRowUnchanged) {
  const Topology topology = Topology::t1472();
  const Result<Plan> point = topology.point_to_point(0, 1286, 3);
  const Result<MulticastPlan> multicast =
      topology.multicast(0, std::vector<std::uint16_t>{274}, 65, 0);
  ASSERT_TRUE(point.has_value());
  ASSERT_TRUE(multicast.has_value());
  PlanRow patched_receiver = multicast->receivers[0];
  // Gives the row an address other than the placeholder, so a failed patch that reset the field
  // would show up.
  ASSERT_EQ(patch_receiver_address(patched_receiver, 0x8F000), Result<void>());

  using Patch = Result<void> (*)(PlanRow&, std::uint32_t) noexcept;
  // The shared function pointer type lets sender and receiver patches sit in one table. An address
  // past 0xFFFFC, one that is not a multiple of 4 and a row without the wanted word all give the
  // same kind of error, holding the byte address as it was passed.
  const struct {
    const char* name;
    Patch patch;
    PlanRow row;
    std::uint32_t byte_address;
  } rows[] = {
      {"sender_past_field", patch_sender_address, point->sender, 0x100000},
      {"sender_misaligned", patch_sender_address, point->sender, 0x52042},
      {"sender_largest_misaligned", patch_sender_address, point->sender, 0xFFFFFFFF},
      {"sender_row_without_send", patch_sender_address, point->receiver, 0x52040},
      {"receiver_past_field", patch_receiver_address, patched_receiver, 0x100000},
      {"receiver_misaligned", patch_receiver_address, point->receiver, 0x53082},
      {"receiver_row_without_pic", patch_receiver_address, point->sender, 0x53080},
      {"receiver_misaligned_without_pic", patch_receiver_address, point->sender, 0x53081},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Works on a copy, so the table's own row remains as the reference for the unchanged check.
    PlanRow words = row.row;
    EXPECT_EQ(row.patch(words, row.byte_address),
              std::unexpected(ExchangeError::address(row.byte_address)));
    EXPECT_EQ(words, row.row);
  }
}

TEST(PatchTest, SenderInstructionMustBeASend) {
  // Unlike patch_sender_address this takes a single word and does not search, so a continuation or
  // PIC delay is refused outright. The word 0x7FFFFFFF patched with address 0 becomes 0x7FE00007:
  // the 18 address bits clear, while the count above and the direction below stay.
  const struct {
    const char* name;
    Word instruction;
    std::uint32_t byte_address;
    Result<Word> want;
  } rows[] = {
      {"send", 0x78400001, 0x52040, 0x784A4081},
      {"send_keeps_count_and_direction", 0x7FFFFFFF, 0, 0x7FE00007},
      {"continuation", 0x70000003, 0x52040, std::unexpected(ExchangeError::address(0x52040))},
      {"pic_delay", 0x61980000, 0x52040, std::unexpected(ExchangeError::address(0x52040))},
      {"misaligned", 0x78400001, 2, std::unexpected(ExchangeError::address(2))},
      {"past_field", 0x78400001, 0x100000, std::unexpected(ExchangeError::address(0x100000))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Word word = row.instruction;
    const Result<void> result = patch_sender_instruction(word, row.byte_address);
    // The expected result picks the branch: a value means the word must change to it, an error
    // means the word must keep its old bits.
    if (row.want) {
      EXPECT_EQ(result, Result<void>());
      EXPECT_EQ(hex(word), hex(*row.want));
    } else {
      EXPECT_EQ(result, std::unexpected(row.want.error()));
      EXPECT_EQ(hex(word), hex(row.instruction));
    }
  }
}

TEST(NormalizeSenderTest, ClearsTheFirstSendAddressAndReturnsIt) {
  // The third argument is a word address: 106568 is 0x1A048, which lands in the word as 0xD0240.
  const Word send = *encode_send(1, 3, 106568);
  ASSERT_EQ(send, 0x782D0243U);
  std::vector<Word> row = {SYNC, send, *encode_send(0, 1, 5), RET};
  EXPECT_EQ(normalize_sender_instruction(row), (NormalizedSend{.position = 1, .previous = send}));
  // Only the first send loses its address; the later one keeps its 5.
  EXPECT_EQ(row, (std::vector<Word>{SYNC, 0x78200003, *encode_send(0, 1, 5), RET}));
  // The differing bits are the address alone, so the returned previous word is enough to restore
  // what was cleared.
  EXPECT_EQ(send ^ row[1], 0xD0240U);

  // A continuation and a PIC delay do not count as sends, so nothing is found and the row must
  // stay untouched. An empty row gives the same answer.
  std::vector<Word> no_send = {SYNC, 0x70000003, 0x61980000, RET};
  const std::vector<Word> before = no_send;
  EXPECT_EQ(normalize_sender_instruction(no_send), std::nullopt);
  EXPECT_EQ(no_send, before);
  std::vector<Word> empty;
  EXPECT_EQ(normalize_sender_instruction(empty), std::nullopt);
}

TEST(FinalizePointReceiverTest, DropsThePatchIndexAndNamesTheSender) {
  const Topology topology = Topology::t1472();
  const Result<Plan> plan = topology.point_to_point(274, 1286, 64);
  ASSERT_TRUE(plan.has_value());
  const PlanRow raw = plan->receiver;
  // The leading 1 is the place, counted after the index itself is dropped, of the word that gets
  // the sender's number. Here that is 0x641C0000.
  ASSERT_EQ(raw, (PlanRow{1, SYNC, 0x641C0000, 0x61980000, 0x6402C640, 0x40A00038, RET}));
  EXPECT_EQ(finalize_point_receiver(raw, *topology.physical(274)),
            Result<PlanRow>(PlanRow{SYNC, 0x641C0009, 0x61980000, 0x6402C640, 0x40A00038, RET}));
  EXPECT_EQ(raw, plan->receiver);

  // The selector is 13 bits wide, so 0x1FFF is the largest sender that fits and 0x2000 is refused
  // below.
  const Result<PlanRow> widest = finalize_point_receiver(raw, 0x1FFF);
  ASSERT_TRUE(widest.has_value());
  EXPECT_EQ((*widest)[1], 0x641C1FFFU);

  const ExchangeError refused =
      ExchangeError::schedule(schedule_message::POINT_RECEIVER_PATCH_INDEX);
  EXPECT_EQ(finalize_point_receiver(raw, 0x2000), std::unexpected(refused));
  PlanRow index_8 = raw;
  // Raw words 1 to 8 become words 0 to 7, so index 8 would name the freed last place. The largest
  // 32-bit index is tried too, because adding 1 to it would wrap to 0.
  index_8[0] = 8;
  EXPECT_EQ(finalize_point_receiver(index_8, 9), std::unexpected(refused));
  index_8[0] = 0xFFFFFFFF;
  EXPECT_EQ(finalize_point_receiver(index_8, 9), std::unexpected(refused));
  // The selector of whatever word the index names is replaced; index 7 is the last one.
  PlanRow index_7 = raw;
  index_7[0] = 7;
  // Index 7 names this last raw word. Its low 13 bits become 9, giving 0xFFFFE009, and the opening
  // delay keeps selector 0 because it was not the word named.
  index_7[8] = 0xFFFFFFFF;
  EXPECT_EQ(finalize_point_receiver(index_7, 9),
            Result<PlanRow>(
                PlanRow{SYNC, 0x641C0000, 0x61980000, 0x6402C640, 0x40A00038, RET, 0, 0xFFFFE009}));
}

// ---------------------------------------------------------------------------------------------
// Multicast

struct MulticastCase {
  const char* name;
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  std::uint32_t count, schedule_offset;
  PlanRow want_sender;
  // In the same order as the receivers, since the plan is compared as a whole list.
  std::vector<PlanRow> want_receivers;
  std::vector<std::uint64_t> spans;  // sender first, then each receiver; empty when not listed
};

TEST(MulticastTest, MatchesListedPlans) {
  // In the different_phases row the sender starts on cycle 0x21 + 1 = 34, tile 900 listens from
  // cycle 0 and tile 100 from cycle 83. One receiver gets its own direction in the send word,
  // several get 3. The latest_start row begins on cycle 28 + 4067 = 4095, and the latest_receive
  // row listens on 4046 + 49 = 4095, the last cycle allowed.
  const MulticastCase rows[] = {
      {"same_mux_times",
       0,
       {274, 1286},
       3,
       0,
       {SYNC, 0x40A00016, 0x78400003, RET},
       {{SYNC, 0x64000000, 0x64008640, 0x61814000, 0x40A00007, RET},
        {SYNC, 0x64000000, 0x64008640, 0x61814000, 0x40A00007, RET}},
       {}},
      {"different_phases",
       736,
       {100, 900},
       52,
       0,
       {SYNC, 0x40A00021, 0x7E600003, RET},
       {{SYNC, 0x6414C020, 0x61D14000, 0x64000640, 0x40A00038, RET},
        {SYNC, 0x64000020, 0x62214000, 0x64000640, 0x40A00038, RET}},
       {}},
      {"single_receiver_route",
       0,
       {1},
       16,
       0,
       {SYNC, 0x40A0001B, 0x79E00001, RET},
       {{SYNC, 0x64000000, 0x6403C640, 0x61194000, 0x40A00014, RET}},
       {}},
      {"two_receivers_broadcast",
       0,
       {1, 2},
       16,
       0,
       {SYNC, 0x40A0001E, 0x79E00003, RET},
       {{SYNC, 0x6400C000, 0x6403C640, 0x61194000, 0x40A00014, RET},
        {SYNC, 0x64000000, 0x6403C640, 0x61294000, 0x40A00014, RET}},
       {}},
      {"one_word",
       0,
       {1},
       1,
       0,
       {SYNC, 0x40A0001B, 0x78000001, RET},
       {{SYNC, 0x64000000, 0x61994000, 0x40A00005, RET}},
       {29, 59}},
      {"two_words",
       0,
       {1},
       2,
       0,
       {SYNC, 0x40A0001B, 0x78200001, RET},
       {{SYNC, 0x64000000, 0x64004640, 0x61894000, 0x40A00006, RET}},
       {}},
      {"fifty_one_words",
       0,
       {1},
       51,
       0,
       {SYNC, 0x40A0001B, 0x7E400001, RET},
       {{SYNC, 0x64000000, 0x640C8640, 0x60014000, 0x40A00037, RET}},
       {}},
      {"fifty_three_words",
       0,
       {1},
       53,
       0,
       {SYNC, 0x40A0001B, 0x7E800001, RET},
       {{SYNC, 0x64000000, 0x61994000, 0x64000640, 0x40A00038, RET}},
       {}},
      {"largest_count",
       0,
       {1},
       4148,
       0,
       {SYNC, 0x40A0001B, 0x7FE00001, 0x766FC003, RET},
       {{SYNC, 0x64000000, 0x61994000, 0x67FFC640, 0x40A00038, RET}},
       {}},
      {"sixty_four_words",
       0,
       {274},
       64,
       0,
       {SYNC, 0x40A00016, 0x7FE00001, RET},
       {{SYNC, 0x64000000, 0x61994000, 0x6402C640, 0x40A00038, RET}},
       {}},
      {"continuation_broadcasts",
       0,
       {274},
       65,
       0,
       {SYNC, 0x40A00016, 0x7FE00001, 0x70000003, RET},
       {{SYNC, 0x64000000, 0x61994000, 0x64030640, 0x40A00038, RET}},
       {}},
      {"longest_send",
       0,
       {1, 2},
       4096,
       0,
       {SYNC, 0x40A0001E, 0x7FE00003, 0x77EF8003, RET},
       {{SYNC, 0x6400C000, 0x61994000, 0x67F2C640, 0x40A00038, RET},
        {SYNC, 0x64000000, 0x61A94000, 0x67F2C640, 0x40A00038, RET}},
       {4127, 4157, 4156}},
      {"start_at_zero_one_word",
       736,
       {100},
       1,
       0,
       {SYNC, 0x78000002, 0x40A00004, RET},
       {{SYNC, 0x640C4020, 0x61D94000, 0x40A00005, RET}},
       {6}},
      {"start_at_zero_five_words",
       736,
       {100},
       5,
       0,
       {SYNC, 0x78800002, 0x40A00000, RET},
       {{SYNC, 0x640C4020, 0x64010640, 0x61B14000, 0x40A00009, RET}},
       {6}},
      {"start_at_zero_six_words",
       736,
       {100},
       6,
       0,
       {SYNC, 0x78A00002, RET},
       {{SYNC, 0x640C4020, 0x64014640, 0x61A94000, 0x40A0000A, RET}},
       {6}},
      {"short_transfer",
       0,
       {736, 1286},
       1,
       0,
       {SYNC, 0x40A00016, 0x78000003, RET},
       {{SYNC, 0x6404C000, 0x61994000, 0x40A00005, RET},
        {SYNC, 0x64000000, 0x61994000, 0x40A00005, RET}},
       {24, 78, 59}},
      {"long_transfer",
       0,
       {736, 1286},
       1024,
       0,
       {SYNC, 0x40A00016, 0x7FE00003, 0x77E38003, RET},
       {{SYNC, 0x6404C000, 0x61994000, 0x64F2C640, 0x40A00038, RET},
        {SYNC, 0x64000000, 0x61994000, 0x64F2C640, 0x40A00038, RET}},
       {1047, 1101, 1082}},
      {"latest_start",
       0,
       {1},
       1,
       4067,
       {SYNC, 0x40A00FFE, 0x78000001, RET},
       {{SYNC, 0x67F8C000, 0x61994000, 0x40A00005, RET}},
       {}},
      {"latest_receive",
       736,
       {100},
       1,
       4046,
       {SYNC, 0x40A00FCD, 0x78000002, RET},
       {{SYNC, 0x67FFC020, 0x61D94000, 0x40A00005, RET}},
       {}},
  };
  const Topology topology = Topology::t1472();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<MulticastPlan> plan =
        topology.multicast(row.sender, row.receivers, row.count, row.schedule_offset);
    ASSERT_TRUE(plan.has_value()) << to_string(plan.error());
    EXPECT_EQ(plan->sender, row.want_sender);
    EXPECT_EQ(plan->receivers, row.want_receivers);
    // A list may be shorter than the rows: {6} checks the sender alone, and the loop covers only
    // the receivers that are listed.
    if (row.spans.empty()) continue;
    EXPECT_EQ(span_of(plan->sender), row.spans[0]);
    for (std::size_t i = 1; i < row.spans.size(); ++i) {
      EXPECT_EQ(span_of(plan->receivers[i - 1]), row.spans[i]) << "receiver " << i - 1;
    }
  }
}

TEST(MulticastTest, OneWordReachesEveryOtherTile) {
  std::vector<std::uint16_t> receivers(1471);
  std::iota(receivers.begin(), receivers.end(), std::uint16_t{1});
  const Result<MulticastPlan> plan = Topology::t1472().multicast(0, receivers, 1, 0);
  ASSERT_TRUE(plan.has_value()) << to_string(plan.error());
  // The farthest timing among the receivers sets the start, here 0x48 + 1 = 73 cycles.
  EXPECT_EQ(plan->sender, (PlanRow{SYNC, 0x40A00048, 0x78000003, RET}));
  ASSERT_EQ(plan->receivers.size(), 1471U);
  std::uint64_t shortest = UINT64_MAX, longest = 0;
  for (std::size_t i = 0; i < plan->receivers.size(); ++i) {
    SCOPED_TRACE(receivers[i]);
    PlanRow row = plan->receivers[i];
    // A one-word multicast needs no second XPIC delay, unlike the point-to-point row, which keeps
    // one. The return therefore sits at index 4.
    EXPECT_EQ(std::ranges::count_if(row, [](Word w) { return (w & 0xFC000000) == 0x64000000; }), 1);
    EXPECT_EQ(single_return(row), std::optional<std::size_t>(4));
    const std::uint64_t span = span_of(row);
    shortest = std::min(shortest, span);
    longest = std::max(longest, span);
    ASSERT_EQ(patch_receiver_address(row, 0x50000), Result<void>());
    EXPECT_EQ(row, plan->receivers[i]);  // 0x50000 is the placeholder itself
    ASSERT_EQ(patch_receiver_address(row, 0x53080), Result<void>());
    // An address must not reach into the bits that hold the PIC delay's length.
    EXPECT_EQ(span_of(row), span);
  }
  // A one-word row spans its receive cycle plus its phase plus 59, so 103 and 128 mean sums of 44
  // and 69.
  EXPECT_EQ(shortest, 103U);
  EXPECT_EQ(longest, 128U);
}

TEST(MulticastTest, ReportsTheFirstFailingCheck) {
  const ExchangeError receiver_set = ExchangeError::receiver_set();
  const ExchangeError start = ExchangeError::schedule(schedule_message::MULTICAST_START_CYCLE);
  const ExchangeError receive = ExchangeError::schedule(schedule_message::MULTICAST_RECEIVE_CYCLE);
  // Pins the order count, sender, receiver set, start cycle, receive cycle. An unknown receiver is
  // reported as a bad receiver set, not by its number. For tile 0 to 1 the start is 28 plus the
  // offset, so 4068 gives 4096 and is refused; offset 0xFFFFFFFF would wrap to 27 in 32 bits. With
  // receivers 900 and 100 at offset 4013 the start is 4047, and only tile 100 is late, at 4047 +
  // 49 = 4096.
  const struct {
    const char* name;
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count, schedule_offset;
    ExchangeError want;
  } rows[] = {
      {"zero_count", 1472, {}, 0, 5000, ExchangeError::count(0)},
      {"count_past_largest", 0, {0}, 4149, 0, ExchangeError::count(4149)},
      {"unknown_sender", 1472, {}, 1, 5000, ExchangeError::tile(1472)},
      {"unknown_sender_with_receivers", 1472, {1}, 1, 0, ExchangeError::tile(1472)},
      {"no_receivers", 0, {}, 1, 5000, receiver_set},
      {"repeated_receiver", 0, {1, 1}, 1, 0, receiver_set},
      {"receiver_is_sender", 0, {0}, 1, 0, receiver_set},
      {"unknown_receiver", 0, {1472}, 1, 0, receiver_set},
      {"largest_logical", 0, {65535}, 1, 0, receiver_set},
      {"offending_receiver_before_timing", 0, {1, 2, 2}, 1, 5000, receiver_set},
      {"start_too_late", 0, {1}, 1, 4068, start},
      {"start_overflows", 0, {1}, 1, 0xFFFFFFFF, start},
      {"start_before_receive", 736, {100, 900}, 1, 4062, start},
      {"receive_too_late", 736, {100}, 1, 4047, receive},
      {"receive_too_late_for_one", 736, {900, 100}, 1, 4013, receive},
  };
  const Topology topology = Topology::t1472();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(topology.multicast(row.sender, row.receivers, row.count, row.schedule_offset),
              std::unexpected(row.want));
  }
}

// Random receiver sets, counts and offsets: every row is timed from one common cycle 0.
TEST(MulticastTest, RandomReceiverSetsTimeEveryRow) {
  const Topology topology = Topology::t1472();
  const auto physical = topology.logical_to_physical();
  std::mt19937 random(20240611);
  // The small counts lie around the six-cycle minimum and the points where the row layout changes.
  const std::uint32_t counts[] = {1, 2, 5, 6, 51, 52, 53, 64, 65, 1000, 4096, 4148};
  std::vector<std::uint16_t> tiles(1472);
  std::iota(tiles.begin(), tiles.end(), std::uint16_t{0});
  int refused = 0;
  for (int trial = 0; trial < 400; ++trial) {
    // Taking the sender and receivers from one shuffled list makes them distinct, so no trial is
    // refused for its receiver set.
    std::shuffle(tiles.begin(), tiles.end(), random);
    const std::uint16_t sender = tiles[0];
    // Each 50th trial uses all the other tiles. Of the rest, each third has 1 to 4 receivers,
    // which brings up the single-receiver direction, and the others have up to 200.
    const std::size_t size = trial % 50 == 0 ? 1471 : 1 + below(random, trial % 3 == 0 ? 4 : 200);
    const std::span<const std::uint16_t> receivers(tiles.data() + 1, size);
    const std::uint32_t count =
        trial % 2 == 0 ? counts[below(random, std::size(counts))] : 1 + below(random, 4148);
    // Offsets near the end of the 12-bit cycle range make some plans fail.
    const std::uint32_t pick = below(random, 4);
    // A quarter of the trials get 0, a quarter 3900 to 4099, and the rest 0 to 2999.
    const std::uint32_t offset =
        pick == 0 ? 0 : (pick == 3 ? 3900 + below(random, 200) : below(random, 3000));
    SCOPED_TRACE("trial " + std::to_string(trial));

    const Result<MulticastPlan> plan = topology.multicast(sender, receivers, count, offset);
    std::int32_t minimum = INT32_MAX, maximum = INT32_MIN;
    for (const std::uint16_t r : receivers) {
      minimum = std::min(minimum, time_to_mux(physical[sender], physical[r]));
      maximum = std::max(maximum, time_to_mux(physical[sender], physical[r]));
    }
    // The start moves back just far enough that the earliest receiver does not listen before cycle
    // 0. With times to mux of -34 and 49 and no offset, the start is 34 and the receivers listen
    // on 0 and 83.
    const std::int64_t start = std::max(-minimum, 0) + std::int64_t{offset};
    // The start is judged first, so a plan that breaks both limits reports the start cycle. Either
    // one alone can fail, since the largest time to mux may be below zero.
    if (start > 4095 || start + maximum > 4095) {
      EXPECT_EQ(plan, std::unexpected(ExchangeError::schedule(
                          start > 4095 ? schedule_message::MULTICAST_START_CYCLE
                                       : schedule_message::MULTICAST_RECEIVE_CYCLE)));
      ++refused;
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << to_string(plan.error());
    ASSERT_EQ(plan->receivers.size(), size);

    EXPECT_EQ(plan->sender[0], SYNC);
    EXPECT_TRUE(single_return(plan->sender).has_value());
    EXPECT_EQ(span_of(plan->sender),
              std::max<std::uint64_t>(static_cast<std::uint64_t>(start) + count, 6));
    EXPECT_EQ(send_start(plan->sender), static_cast<std::uint64_t>(start));
    // The dereference relies on the planned row holding a send.
    const Word send = *std::ranges::find_if(plan->sender, is_send);
    EXPECT_EQ(SEND_DIRECTION.get(send),
              size == 1 ? direction(physical[sender], physical[receivers[0]]) : 3U);

    std::int64_t earliest = INT64_MAX;
    for (std::size_t i = 0; i < size; ++i) {
      const PlanRow& row = plan->receivers[i];
      const std::uint32_t tile = physical[receivers[i]];
      const std::int64_t receive_cycle = start + time_to_mux(physical[sender], tile);
      earliest = std::min(earliest, receive_cycle);
      // Checked while still signed; a negative cycle would turn into a huge number in the cast
      // below.
      ASSERT_GE(receive_cycle, 0);
      const auto receive = static_cast<std::uint64_t>(receive_cycle);
      const std::uint64_t phase = (tile >> 6U) * 2;
      ASSERT_EQ(row[0], SYNC);
      ASSERT_TRUE(is_xpic_delay(row[1]));
      ASSERT_EQ(XPIC_SELECTOR.get(row[1]), physical[sender]) << "receiver " << receivers[i];
      // A delay runs one cycle longer than its field, so the field holds the receive cycle itself.
      ASSERT_EQ(instruction_advance(row[1]), receive + 1);
      // The same sum as for point-to-point, where the receive cycle is fixed at 112 and 112 + 1 +
      // 57 gives its constant 170.
      ASSERT_EQ(span_of(row), receive + 1 + phase + 57 + count);
      ASSERT_TRUE(single_return(row).has_value());
      ASSERT_EQ(count_words(row, is_pic_delay), 1U);
      // The planner's placeholder is word address 0x14000, which is byte address 0x50000.
      ASSERT_EQ(PIC_ADDRESS.get(*std::ranges::find_if(row, is_pic_delay)), 0x14000U);
    }
    // The earliest receiver listens on the schedule offset, or later when no receiver is early.
    EXPECT_EQ(earliest, std::int64_t{offset} + std::max(minimum, 0));
  }
  // Keeps the trials useful: some must hit the cycle limits, but fewer than half of the 400.
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, 200);
}

TEST(MulticastTest, DebugFormListsEveryRow) {
  const Result<MulticastPlan> plan =
      Topology::t1472().multicast(0, std::vector<std::uint16_t>{274, 1286}, 3, 0);
  ASSERT_TRUE(plan.has_value());
  // Both receivers have the same timing, so their rows are equal and one string serves for both.
  const std::string receiver =
      "[1098907651, 1677721600, 1677755968, 1635860480, 1084227591, 1134559232, 0, 0, 0]";
  const std::string want =
      "MulticastPlan { sender: [1098907651, 1084227606, 2017460227, 1134559232, 0, 0, 0, 0, 0], "
      "receivers: [" +
      receiver + ", " + receiver + "] }";
  EXPECT_EQ(to_string(*plan), want);
  std::ostringstream out;
  out << *plan;
  EXPECT_EQ(out.str(), want);
  // A plan without receivers still prints its nine sender words and an empty list.
  EXPECT_EQ(to_string(MulticastPlan{}),
            "MulticastPlan { sender: [0, 0, 0, 0, 0, 0, 0, 0, 0], "
            "receivers: [] }");
}

// With no subscriber installed the only allocation is the receiver rows, even for a receiver
// list whose debug form would be thousands of characters long.
TEST(MulticastTest, AllocatesOnlyTheReceiverRows) {
  const Topology topology = Topology::t1472();
  std::vector<std::uint16_t> receivers(1471);
  std::iota(receivers.begin(), receivers.end(), std::uint16_t{1});
  // The receiver list is built before this reading. Each later reading directly follows its call,
  // because the assertions may allocate.
  const std::size_t before = allocation_count.load();
  const Result<MulticastPlan> plan = topology.multicast(0, receivers, 65, 7);
  const std::size_t during = allocation_count.load() - before;
  // The offset puts the start at 73 + 4090, past 4095. That refusal has to come before storage for
  // the rows is requested.
  const Result<MulticastPlan> failed = topology.multicast(0, receivers, 65, 4090);
  const std::size_t failing = allocation_count.load() - before - during;
  ASSERT_TRUE(plan.has_value());
  // Capacity equal to the size shows that the rows were reserved in one go and did not grow.
  EXPECT_EQ(plan->receivers.capacity(), 1471U);
  EXPECT_EQ(during, 1U);
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(failing, 0U);
}

// ---------------------------------------------------------------------------------------------
// Offsets

TEST(OffsetPlanTest, MatchesListedRows) {
  const PlanRow long_sender{SYNC, 0x40A0001E, 0x7FE00003, 0x77EF8003, RET};
  const PlanRow long_receiver{SYNC, 0x6400C000, 0x61994000, 0x67F2C640, 0x40A00038, RET};
  // The same row after 524358 cycles: 0x40A7FFFF covers 524288 of them and 0x40A00045 the other
  // 70. Its return is at index 7, so one free word is left, which takes 524288 more cycles but not
  // 524289.
  const PlanRow long_receiver_moved{SYNC,       0x40A7FFFF, 0x40A00045, 0x6400C000,
                                    0x61994000, 0x67F2C640, 0x40A00038, RET};
  const PlanRow short_sender{SYNC, 0x40A0001B, 0x79E00001, RET};
  const PlanRow short_receiver{SYNC, 0x64000000, 0x6403C640, 0x61194000, 0x40A00014, RET};
  // The return is in the last place, so the limit reported for any added cycle is 0, yet an offset
  // of 0 still succeeds.
  const PlanRow full{SYNC,       0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000,
                     0x40A00000, 0x40A00000, 0x40A00000, RET};
  // Has neither sync nor return. An offset of 0 must succeed without looking at the row.
  const PlanRow junk{0xFFFFFFFF, 0x12345678, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF};
  // Starts with its index instead of the sync word, so it is refused until finalised. Its table
  // entry also asks for far too many cycles, which shows that the entry check comes before the
  // range check.
  const PlanRow raw_receiver{1, SYNC, 0x641C0000, 0x64008640, 0x61800000, 0x40A00007, RET};
  const ExchangeError entry = ExchangeError::schedule(schedule_message::PLAN_OFFSET_ENTRY);
  const ExchangeError no_return = ExchangeError::schedule(schedule_message::PLAN_OFFSET_RETURN);
  // New delays go directly after the sync word, ahead of delays already there. A return at index 3
  // leaves five free words, hence the limit 5 * 524288 = 2621440, and one cycle more is refused
  // with that limit in the error.
  const struct {
    const char* name;
    PlanRow row;
    std::uint32_t cycles;
    Result<PlanRow> want;
  } rows[] = {
      {"two_words", long_sender, 524358,
       PlanRow{SYNC, 0x40A7FFFF, 0x40A00045, 0x40A0001E, 0x7FE00003, 0x77EF8003, RET}},
      {"receiver_two_words", long_receiver, 524358, long_receiver_moved},
      {"last_free_word", long_receiver_moved, 524288,
       PlanRow{SYNC, 0x40A7FFFF, 0x40A7FFFF, 0x40A00045, 0x6400C000, 0x61994000, 0x67F2C640,
               0x40A00038, RET}},
      {"past_last_free_word", long_receiver_moved, 524289,
       std::unexpected(ExchangeError::plan_offset_range(524289, 524288))},
      {"one_cycle", short_sender, 1, PlanRow{SYNC, 0x40A00000, 0x40A0001B, 0x79E00001, RET}},
      {"one_full_word", short_sender, 524288,
       PlanRow{SYNC, 0x40A7FFFF, 0x40A0001B, 0x79E00001, RET}},
      {"one_past_full_word", short_sender, 524289,
       PlanRow{SYNC, 0x40A7FFFF, 0x40A00000, 0x40A0001B, 0x79E00001, RET}},
      {"every_free_word", short_sender, 2621440,
       PlanRow{SYNC, 0x40A7FFFF, 0x40A7FFFF, 0x40A7FFFF, 0x40A7FFFF, 0x40A7FFFF, 0x40A0001B,
               0x79E00001, RET}},
      {"past_every_free_word", short_sender, 2621441,
       std::unexpected(ExchangeError::plan_offset_range(2621441, 2621440))},
      {"largest_offset", short_sender, 0xFFFFFFFF,
       std::unexpected(ExchangeError::plan_offset_range(0xFFFFFFFF, 2621440))},
      {"receiver_thousand", short_receiver, 1000,
       PlanRow{SYNC, 0x40A003E7, 0x64000000, 0x6403C640, 0x61194000, 0x40A00014, RET}},
      {"full_row_zero", full, 0, full},
      {"full_row", full, 1, std::unexpected(ExchangeError::plan_offset_range(1, 0))},
      {"zero_checks_nothing", junk, 0, junk},
      {"return_first", PlanRow{RET, SYNC}, 1, std::unexpected(entry)},
      {"raw_receiver", raw_receiver, 0xFFFFFFFF, std::unexpected(entry)},
      {"no_return", PlanRow{SYNC}, 1, std::unexpected(no_return)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlanRow words = row.row;
    const Result<void> result = offset_plan(words, row.cycles);
    if (row.want) {
      EXPECT_EQ(result, Result<void>());
      EXPECT_EQ(words, *row.want);
      EXPECT_EQ(span_of(words), span_of(row.row) + row.cycles);
    } else {
      EXPECT_EQ(result, std::unexpected(row.want.error()));
      EXPECT_EQ(words, row.row);
    }
  }
}

// A successful offset adds exactly `cycles` to the span, keeps the entry sync word first and the
// row's own words in order after the inserted delays; a failed one changes nothing.
TEST(OffsetPlanTest, AddsExactlyTheOffsetOrChangesNothing) {
  const Topology topology = Topology::t1472();
  std::vector<PlanRow> rows;
  for (const std::uint32_t count : {1U, 5U, 52U, 65U, 4148U}) {
    const Result<Plan> point = topology.point_to_point(780, 0, count);
    const Result<MulticastPlan> multicast =
        topology.multicast(0, std::vector<std::uint16_t>{1, 736, 1286}, count, 9);
    ASSERT_TRUE(point && multicast);
    rows.push_back(point->sender);
    // Only the finalised receiver can be offset, because the raw one does not start with a sync
    // word.
    rows.push_back(*finalize_point_receiver(point->receiver, 1440));
    rows.push_back(multicast->sender);
    rows.insert(rows.end(), multicast->receivers.begin(), multicast->receivers.end());
  }
  // The values sit on and next to multiples of 0x80000, the most one delay covers, since that is
  // where the number of inserted words changes.
  std::vector<std::uint32_t> offsets = {1,        2,        0x7FFFF,   0x80000,
                                        0x80001,  0xFFFFF,  0x100000,  0x100001,
                                        0x280000, 0x280001, 0x3FFFFFF, 0xFFFFFFFF};
  std::mt19937 random(7);
  // Six delays' worth is the most room in these rows: the 52-word send from tile 780 has its
  // return at index 2. Rows with less room fail for the larger draws.
  for (int i = 0; i < 40; ++i) offsets.push_back(1 + below(random, 6 * 0x80000));

  std::size_t successes = 0, failures = 0;
  for (const PlanRow& original : rows) {
    const std::size_t end = *single_return(original);
    for (const std::uint32_t cycles : offsets) {
      SCOPED_TRACE(hex(original[1]) + " + " + std::to_string(cycles));
      // Rounds up to whole delay words: 0x80000 cycles need one and 0x80001 need two. The sum is
      // widened first, as the largest offset would overflow 32 bits.
      const std::size_t needed = (std::uint64_t{cycles} + 0x7FFFF) / 0x80000;
      PlanRow row = original;
      const Result<void> result = offset_plan(row, cycles);
      if (!result) {
        ++failures;
        // The error names the room the row really had: with the return at index 3 that is 5 *
        // 0x80000 cycles.
        EXPECT_EQ(result.error(), ExchangeError::plan_offset_range(
                                      cycles, static_cast<std::uint32_t>((8 - end) * 0x80000)));
        EXPECT_EQ(row, original);
        continue;
      }
      ++successes;
      EXPECT_LE(needed, 8 - end);
      EXPECT_EQ(row[0], SYNC);
      EXPECT_EQ(span_of(row), span_of(original) + cycles);
      // The return moves back by the number of inserted delays and must still be followed by zeros
      // only.
      EXPECT_EQ(single_return(row), std::optional<std::size_t>(end + needed));
      for (std::size_t i = 1; i <= needed; ++i) EXPECT_TRUE(is_plain_delay(row[i])) << i;
      // Compares the original words from index 1 up to and including the return with their new
      // places after the inserted delays.
      EXPECT_TRUE(
          std::equal(original.begin() + 1, original.begin() + end + 1, row.begin() + needed + 1));
    }
  }
  // Both branches must have run, or the loop would prove only half of the rule.
  EXPECT_GT(successes, 0U);
  EXPECT_GT(failures, 0U);
}

}  // namespace
}  // namespace loomwire
