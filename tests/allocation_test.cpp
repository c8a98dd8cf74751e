// Heap budgets of the hot operations, checked with a counting global operator new that this test
// executable alone installs. Counts are exact, so the budgets are too: no allocation in the
// encoders, route functions, point-to-point planning and row operations; one for a multicast
// whatever its receivers; one for the chunk list of a host transfer; amortised builder appends.
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "loomwire/loomwire.hpp"

// Allocation counting

namespace {

// Per thread, so nothing GoogleTest does on another thread is counted. Plain values: no dynamic
// initialisation runs inside operator new.
thread_local bool counting = false;
thread_local std::size_t allocation_count = 0;
thread_local std::size_t allocated_bytes = 0;

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (counting) {
    ++allocation_count;
    allocated_bytes += size;
  }
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  void* pointer = allocate(size, alignment);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

constexpr std::size_t DEFAULT_ALIGNMENT = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size, DEFAULT_ALIGNMENT); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, DEFAULT_ALIGNMENT); }
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return allocate(size, DEFAULT_ALIGNMENT);
}
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return allocate(size, DEFAULT_ALIGNMENT);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t& /*tag*/) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t& /*tag*/) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t /*size*/) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t /*size*/) noexcept { std::free(pointer); }
void operator delete(void* pointer, const std::nothrow_t& /*tag*/) noexcept { std::free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t& /*tag*/) noexcept {
  std::free(pointer);
}
void operator delete(void* pointer, std::align_val_t /*alignment*/) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::align_val_t /*alignment*/) noexcept {
  std::free(pointer);
}
void operator delete(void* pointer, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
  std::free(pointer);
}
void operator delete[](void* pointer, std::size_t /*size*/,
                       std::align_val_t /*alignment*/) noexcept {
  std::free(pointer);
}
void operator delete(void* pointer, std::align_val_t /*alignment*/,
                     const std::nothrow_t& /*tag*/) noexcept {
  std::free(pointer);
}
void operator delete[](void* pointer, std::align_val_t /*alignment*/,
                       const std::nothrow_t& /*tag*/) noexcept {
  std::free(pointer);
}

namespace loomwire {
namespace {

struct Allocations {
  std::size_t count = 0;
  std::size_t bytes = 0;
};

// Allocations made on this thread while `operation` runs.
Allocations count_allocations(const std::function<void()>& operation) {
  allocation_count = 0;
  allocated_bytes = 0;
  counting = true;
  operation();
  counting = false;
  return {.count = allocation_count, .bytes = allocated_bytes};
}

// Lets a result escape, so no optimiser may drop the allocation that made it.
template <class T>
void keep(const T& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

const Topology& t1472() {
  static const Topology topology = Topology::t1472();
  return topology;
}

// Every tile but `sender`, the first `count` of them.
std::vector<std::uint16_t> receivers_except(std::uint16_t sender, std::size_t count) {
  std::vector<std::uint16_t> tiles;
  for (std::uint16_t tile = 0; tile < t1472().tile_count() && tiles.size() < count; ++tile) {
    if (tile != sender) tiles.push_back(tile);
  }
  return tiles;
}

// Allocation counting - Exact budgets

struct Budget {
  const char* name = "";
  std::function<void()> operation;
  std::size_t allocations = 0;
};

// Inputs made once, before anything is counted.
const Plan PLAN = *t1472().point_to_point(0, 1286, 64);
const PlanRow RECEIVER = *finalize_point_receiver(PLAN.receiver, 0);
const std::vector<std::uint16_t> RECEIVERS_1 = receivers_except(700, 1);
const std::vector<std::uint16_t> RECEIVERS_16 = receivers_except(700, 16);
const std::vector<std::uint16_t> RECEIVERS_1471 = receivers_except(700, 1471);

template <class Operation>
std::function<void()> kept(Operation operation) {
  return [operation] { keep(operation()); };
}

const Budget BUDGETS[] = {
    // Encoders and the event advance.
    {"delay", kept([] { return delay(134); }), 0},
    {"delay_pic", kept([] { return delay_pic(3, 0, 0x14000); }), 0},
    {"delay_xpic", kept([] { return delay_xpic(2, 0, 1600); }), 0},
    {"send_off", kept([] { return send_off(4095, 3, 0x7FF); }), 0},
    {"encode_send", kept([] { return encode_send(63, 1, 0x3FFFF); }), 0},
    {"encode_send_refused", kept([] { return encode_send(64, 1, 0); }), 0},
    {"encode_call_m_immediate", kept([] { return encode_call_m_immediate(10, 0x1000); }), 0},
    {"encode_brz_m_immediate", kept([] { return encode_brz_m_immediate(3, 0x1FFFFC); }), 0},
    {"encode_ld32_m_immediate", kept([] { return encode_ld32_m_immediate(1, 2, 3, 0xFFF); }), 0},
    {"encode_st32_m_immediate", kept([] { return encode_st32_m_immediate(1, 2, 3, 0xFFF); }), 0},
    {"encode_add_m_immediate", kept([] { return encode_add_m_immediate(1, 2, -32768); }), 0},
    {"encode_add_m_immediate_refused", kept([] { return encode_add_m_immediate(1, 2, 32768); }), 0},
    {"encode_and_m_immediate", kept([] { return encode_and_m_immediate(1, 2, 0xFFF); }), 0},
    {"encode_shl_m_immediate", kept([] { return encode_shl_m_immediate(1, 2, 0xFFF); }), 0},
    {"encode_setzi_m", kept([] { return encode_setzi_m(8, 0xFFFFF); }), 0},
    {"encode_put_special_m", kept([] { return encode_put_special_m(0xA0, 8); }), 0},
    {"instruction_advance", kept([] { return instruction_advance(0x766FC001); }), 0},
    {"set_instruction_advance", kept([] {
       Word word = delay(10);
       return set_instruction_advance(word, 0x80001);
     }),
     0},
    // Route functions.
    {"t1472_logical_to_physical", kept([] { return t1472_logical_to_physical(1471); }), 0},
    {"physical", kept([] { return t1472().physical(46); }), 0},
    {"physical_refused", kept([] { return t1472().physical(1472); }), 0},
    {"route_displacement", kept([] { return route_displacement(1437, 0); }), 0},
    {"direction", kept([] { return direction(1437, 0); }), 0},
    {"time_to_mux", kept([] { return time_to_mux(1440, 0); }), 0},
    {"validate_count", kept([] { return validate_count(4149); }), 0},
    // Diagnostics with no subscriber installed.
    {"event_enabled", kept([] { return event_enabled(Level::Debug, LIBRARY_TARGET); }), 0},
    // Point-to-point planning.
    {"point_to_point_1", kept([] { return t1472().point_to_point(0, 1471, 1); }), 0},
    {"point_to_point_64", kept([] { return t1472().point_to_point(1440, 0, 64); }), 0},
    {"point_to_point_4148", kept([] { return t1472().point_to_point(700, 3, 4148); }), 0},
    {"point_to_point_refused", kept([] { return t1472().point_to_point(5, 5, 1); }), 0},
    // Row operations.
    {"patch_sender_address", kept([] {
       PlanRow row = PLAN.sender;
       return patch_sender_address(row, 0xFFFFC);
     }),
     0},
    {"patch_sender_instruction", kept([] {
       Word word = *encode_send(63, 1, 0);
       return patch_sender_instruction(word, 0x100);
     }),
     0},
    {"normalize_sender_instruction", kept([] {
       PlanRow row = PLAN.sender;
       return normalize_sender_instruction(row);
     }),
     0},
    {"patch_receiver_address", kept([] {
       PlanRow row = RECEIVER;
       return patch_receiver_address(row, 0x50000);
     }),
     0},
    {"finalize_point_receiver", kept([] { return finalize_point_receiver(PLAN.receiver, 1409); }),
     0},
    {"offset_plan", kept([] {
       PlanRow row = PLAN.sender;
       return offset_plan(row, 2 * MAX_DELAY_CYCLES);
     }),
     0},
    {"offset_plan_refused", kept([] {
       PlanRow row = PLAN.sender;
       return offset_plan(row, 0xFFFFFFFF);
     }),
     0},
    {"plan_event_cycles", kept([] { return plan_event_cycles(RECEIVER); }), 0},
    // Multicast: one allocation for the receiver rows, whatever their number.
    {"multicast_1", kept([] { return t1472().multicast(700, RECEIVERS_1, 16, 0); }), 1},
    {"multicast_16", kept([] { return t1472().multicast(700, RECEIVERS_16, 16, 0); }), 1},
    {"multicast_1471", kept([] { return t1472().multicast(700, RECEIVERS_1471, 4148, 0); }), 1},
    // Host packet headers and transfer planning: one allocation for the chunk list.
    {"host_to_tile_packet", kept([] { return host_to_tile_packet(1409, 0x50000, 0, 1024); }), 0},
    {"tile_to_host_packet", kept([] { return tile_to_host_packet(1409, 0x40, 60); }), 0},
    {"zero_byte_read_packet", kept([] { return zero_byte_read_packet(1409, 0x53FE0); }), 0},
    {"plan_host_to_tile_64", kept([] { return plan_host_to_tile(1409, 0x50000, 0, 64); }), 1},
    {"plan_host_to_tile_16k", kept([] { return plan_host_to_tile(1409, 0x50000, 0, 16384); }), 1},
    {"plan_host_to_tile_unaligned",
     kept([] { return plan_host_to_tile(1409, 0x50020, 0xFE4, 5000); }), 1},
    {"plan_tile_to_host_64", kept([] { return plan_tile_to_host(1409, 0x20000, 0, 64); }), 1},
    {"plan_tile_to_host_16k", kept([] { return plan_tile_to_host(1409, 0x20000, 0, 16384); }), 1},
    {"plan_tile_to_host_unaligned",
     kept([] { return plan_tile_to_host(1409, 0x20004, 0xFE4, 5000); }), 1},
};

class AllocationBudgetTest : public ::testing::TestWithParam<Budget> {};

TEST_P(AllocationBudgetTest, AllocatesExactlyItsBudget) {
  EXPECT_EQ(count_allocations(GetParam().operation).count, GetParam().allocations);
}

INSTANTIATE_TEST_SUITE_P(Table, AllocationBudgetTest, ::testing::ValuesIn(BUDGETS),
                         [](const auto& param) { return std::string(param.param.name); });

// Allocation counting - Program builder

// Rows of one tile in the order of their end cycles, sends and receives alternating, each
// starting where the previous one ends.
std::vector<std::pair<PlanRow, std::uint32_t>> tile_schedule(std::size_t row_count) {
  std::vector<std::pair<PlanRow, std::uint32_t>> schedule;
  std::uint32_t end = 0;
  for (std::size_t k = 0; k < row_count; ++k) {
    const auto partner = static_cast<std::uint16_t>(1 + (k % 1471));
    const auto count = static_cast<std::uint32_t>(1 + (k % 200));
    const PlanRow row =
        k % 2 == 0 ? t1472().point_to_point(0, partner, count)->sender
                   : *finalize_point_receiver(t1472().point_to_point(partner, 0, count)->receiver,
                                              *t1472().physical(partner));
    schedule.emplace_back(row, end + static_cast<std::uint32_t>(k % 3));
    end = schedule.back().second + *plan_event_cycles(row);
  }
  return schedule;
}

TEST(BuilderAllocationTest, AppendsAreAmortised) {
  for (const std::size_t row_count : {16U, 256U, 4096U}) {
    SCOPED_TRACE(row_count);
    const auto schedule = tile_schedule(row_count);
    PlanProgramBuilder builder;
    const Allocations appended = count_allocations([&] {
      for (const auto& [row, offset] : schedule) {
        ASSERT_TRUE(builder.append_scheduled_row_at(row, offset).has_value());
      }
    });
    // Geometric growth: about log2 of the words, never one allocation per row.
    const auto words = builder.words().size();
    EXPECT_LE(appended.count, static_cast<std::size_t>(std::bit_width(words)));
    EXPECT_LE(appended.bytes, 4 * sizeof(Word) * words);
  }
}

// One append or finish on a prepared builder, counted. The operation returns the words of the
// program after it, against which the bytes allocated are measured.
struct BuilderBudget {
  const char* name = "";
  std::function<void(PlanProgramBuilder&)> prepare;
  std::function<std::size_t(PlanProgramBuilder&)> operation;
  std::size_t allocations = 0;  // at most
};

std::size_t append_late(PlanProgramBuilder& builder) {
  keep(builder.append_scheduled_row_at(PLAN.sender, 0xFFFF0000));
  return builder.words().size();
}

const BuilderBudget BUILDER_BUDGETS[] = {
    {"first_row", [](PlanProgramBuilder&) {},
     [](PlanProgramBuilder& builder) {
       keep(builder.append_scheduled_row(PLAN.sender));
       return builder.words().size();
     },
     1},
    // The offset becomes 8192 delay words, all of them in the program.
    {"late_row_on_empty_builder", [](PlanProgramBuilder&) {}, append_late, 2},
    {"late_row_after_a_row",
     [](PlanProgramBuilder& builder) { keep(builder.append_scheduled_row_at(RECEIVER, 0x12345)); },
     append_late, 2},
    {"finish_at_far_horizon",
     [](PlanProgramBuilder& builder) { keep(builder.append_scheduled_row(PLAN.sender)); },
     [](PlanProgramBuilder& builder) {
       const Result<std::vector<Word>> program = std::move(builder).finish(0xFFFFFFFF);
       keep(program);
       return program ? program->size() : 0;
     },
     2},
};

class BuilderBudgetTest : public ::testing::TestWithParam<BuilderBudget> {};

// Besides the count, the bytes stay within twice the program's words: no scratch space in
// proportion to an offset or a horizon.
TEST_P(BuilderBudgetTest, AllocatesAtMostItsBudget) {
  PlanProgramBuilder builder;
  GetParam().prepare(builder);
  std::size_t words = 0;
  const Allocations counted = count_allocations([&] { words = GetParam().operation(builder); });
  EXPECT_LE(counted.count, GetParam().allocations);
  EXPECT_LE(counted.bytes, 2 * sizeof(Word) * words);
}

INSTANTIATE_TEST_SUITE_P(Table, BuilderBudgetTest, ::testing::ValuesIn(BUILDER_BUDGETS),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace loomwire
