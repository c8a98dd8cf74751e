// The exchange checker on arbitrary program sets, transfer lists (with `after`) and layouts.
//
// - It never crashes or hangs, whatever the words: huge advances, programs for tiles outside the
//   topology, empty programs, repeated tiles, selectors naming anything.
// - It is deterministic: a second check of the same input gives an equal report.
// - The report is consistent: every finding's severity is that of its kind and it has a sentence;
//   holds() is errors() == 0 and errors() + warnings() counts every finding; a finding's word
//   lies inside a program of its tile; the delivery findings name a transfer of the list and the
//   others name none.
// - Without a transfer list no delivery finding appears; without a layout no layout finding.
// - Provenance never crashes, and its ranges are sorted, non-empty and apart on each tile.
//
// Input: a flags byte (bit 0: a stated horizon follows; bit 1: a transfer list follows the
// programs; bit 2: a layout follows), the program count, then per program its tile, an optional
// logical number and its words, each an operation byte and its operands; then the transfers and
// the layout. Tiles come mostly from a small palette, so selectors and senders meet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_support.hpp"
#include "loomwire/checker.hpp"
#include "loomwire/plan.hpp"

namespace {

using loomwire::CheckReport;
using loomwire::Finding;
using loomwire::FindingKind;
using loomwire::LayoutEntry;
using loomwire::ProgramSet;
using loomwire::ProvenanceRange;
using loomwire::TileProgram;
using loomwire::Transfer;
using loomwire::Word;
using loomwire::fuzz::FuzzInput;

// Physical tiles of logical tiles 0, 274, 1286, 46 and 1471, a far row, and two tiles past them.
constexpr std::uint16_t PHYSICAL_PALETTE[] = {0, 9, 53, 1409, 63, 1440, 1472, 8191};
constexpr std::uint16_t LOGICAL_PALETTE[] = {0, 274, 1286, 46, 1471, 5, 9, 1472};

std::uint16_t any_physical(FuzzInput& in) {
  const std::uint8_t choice = in.byte();
  return choice < 0xC0 ? PHYSICAL_PALETTE[choice % 8] : in.u16();
}

std::uint16_t any_logical(FuzzInput& in) {
  const std::uint8_t choice = in.byte();
  return choice < 0xC0 ? LOGICAL_PALETTE[choice % 8] : in.u16();
}

// Operands are read in order into locals: the order in which a call's arguments are evaluated
// is unspecified, and a seed must mean the same under every compiler.
Word any_word(FuzzInput& in) {
  switch (in.byte() % 9) {
    case 0:
      return loomwire::delay(in.value({0, 1, 5, 56, 0x7FFFF}, 200));
    case 1: {
      const std::uint32_t advance = in.value({48, 50, 51, 52, 127}, 128);
      const std::uint32_t flag = in.byte();
      return loomwire::delay_pic(advance, flag, in.value({0, 0x14000, 0x3FFFF}, 0x40000));
    }
    case 2: {
      const std::uint32_t advance = in.value({0, 112, 4095}, 200);
      const std::uint32_t flag = in.byte();
      return loomwire::delay_xpic(advance, flag, any_physical(in));
    }
    case 3: {
      const std::uint32_t advance = in.value({0, 1, 50, 4095}, 100);
      return loomwire::delay_xpic(advance, in.byte(), loomwire::DATA_STAGE_SELECTOR);
    }
    case 4: {
      const std::uint32_t count = in.byte();
      const std::uint32_t base = in.value({0, 0x14810, 0x3FFFF}, 0x40000);
      return loomwire::SEND_OPCODE | loomwire::SEND_COUNT.place(count) |
             loomwire::SEND_BASE_WORD.place(base) | loomwire::SEND_DIRECTION.place(in.byte());
    }
    case 5: {
      const std::uint32_t count = in.value({0, 1, 4083, 4095}, 4096);
      const std::uint32_t direction = in.byte();
      return loomwire::send_off(count, direction, in.u16());
    }
    case 6:
      return in.u32();
    case 7:
      return loomwire::RETURN_INSTRUCTION;
    default:
      return loomwire::delay(0);
  }
}

ProgramSet any_set(FuzzInput& in, std::uint8_t flags) {
  ProgramSet set;
  if ((flags & 1U) != 0) set.horizon = in.value({0, 1, 173, 0xFFFFFFFF}, 0x1000);
  const std::size_t programs = in.byte() % 16;
  for (std::size_t p = 0; p < programs && !in.empty(); ++p) {
    TileProgram program;
    program.physical = any_physical(in);
    if (in.flag()) program.logical = any_logical(in);
    const std::size_t words = in.byte() % 40;
    for (std::size_t w = 0; w < words; ++w) program.words.push_back(any_word(in));
    if (in.flag()) program.words.push_back(loomwire::RETURN_INSTRUCTION);
    set.programs.push_back(std::move(program));
  }
  return set;
}

std::vector<Transfer> any_transfers(FuzzInput& in) {
  std::vector<Transfer> transfers(in.byte() % 4);
  for (Transfer& transfer : transfers) {
    transfer.sender = any_logical(in);
    transfer.source_address = in.value({0, 0x52040, 0xFFFFC}, 0x100000);
    transfer.words = in.value({0, 1, 3, 64, 65, 4148}, 5000);
    transfer.receivers.resize(in.byte() % 3);
    for (auto& receiver : transfer.receivers) {
      receiver.tile = any_logical(in);
      receiver.address = in.value({0, 0x50000, 0x53080, 0xFFFFC}, 0x100000);
    }
    transfer.after.resize(in.byte() % 3);
    for (std::uint32_t& entry : transfer.after) entry = in.value({0, 1, 2, 3}, 8);
  }
  return transfers;
}

std::vector<LayoutEntry> any_layout(FuzzInput& in) {
  std::vector<LayoutEntry> layout(in.byte() % 4);
  for (LayoutEntry& entry : layout) {
    entry.tile = any_logical(in);
    entry.address = in.value({0, 0x53080, 0xFFFFC, 0x53082}, 0x100000);
    entry.words = in.value({0, 1, 3, 4148}, 5000);
    entry.origin_tile = any_logical(in);
    entry.origin_address = in.value({0, 0x52040, 0xFFFFC}, 0x100000);
  }
  return layout;
}

bool is_delivery(FindingKind kind) {
  return kind == FindingKind::TransferNotCarriedOut || kind == FindingKind::UnexpectedReceive ||
         kind == FindingKind::InvalidTransfer || kind == FindingKind::AfterNotHonoured;
}

bool names_transfer(FindingKind kind) {
  return kind == FindingKind::TransferNotCarriedOut || kind == FindingKind::InvalidTransfer ||
         kind == FindingKind::AfterNotHonoured;
}

void check_provenance(const std::vector<ProvenanceRange>& ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    CHECK(ranges[i].words > 0);
    if (i == 0 || ranges[i - 1].physical != ranges[i].physical) {
      if (i > 0) CHECK(ranges[i - 1].physical < ranges[i].physical);
      continue;
    }
    CHECK(std::uint64_t{ranges[i - 1].address} + std::uint64_t{ranges[i - 1].words} * 4 <=
          ranges[i].address);
  }
}

void check_consistent(const CheckReport& report, const ProgramSet& set,
                      const std::vector<Transfer>* transfers, bool layout) {
  std::size_t errors = 0;
  for (const Finding& finding : report.findings) {
    CHECK_EQ(finding.severity, loomwire::severity_of(finding.kind));
    CHECK(!finding.message.empty());
    CHECK(!loomwire::to_string(finding).empty());
    if (finding.severity == loomwire::Severity::Error) ++errors;
    if (finding.word) {
      bool inside = false;
      for (const TileProgram& program : set.programs)
        inside = inside ||
                 (program.physical == finding.physical && *finding.word < program.words.size());
      CHECK(inside);
    }
    if (transfers == nullptr) CHECK(!is_delivery(finding.kind));
    if (!layout) CHECK(finding.kind != FindingKind::LayoutNotMet);
    if (names_transfer(finding.kind)) {
      CHECK(finding.transfer.has_value() && *finding.transfer < transfers->size());
    } else {
      CHECK(!finding.transfer.has_value());
    }
  }
  CHECK_EQ(report.errors(), errors);
  CHECK_EQ(report.warnings(), report.findings.size() - errors);
  CHECK_EQ(report.holds(), errors == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const loomwire::Topology topology = loomwire::Topology::t1472();
  FuzzInput in(data, size);
  const std::uint8_t flags = in.byte();
  const ProgramSet set = any_set(in, flags);
  const CheckReport report = loomwire::check_exchange(topology, set);
  CHECK(report == loomwire::check_exchange(topology, set));
  check_consistent(report, set, nullptr, false);
  check_provenance(loomwire::provenance(topology, set));
  std::vector<Transfer> transfers;
  if ((flags & 2U) != 0) {
    transfers = any_transfers(in);
    const CheckReport delivered = loomwire::check_exchange(topology, set, transfers);
    CHECK(delivered == loomwire::check_exchange(topology, set, transfers));
    check_consistent(delivered, set, &transfers, false);
  }
  if ((flags & 4U) != 0) {
    const std::vector<LayoutEntry> layout = any_layout(in);
    loomwire::CheckInputs inputs{.transfers = std::nullopt, .layout = layout};
    if ((flags & 2U) != 0) inputs.transfers = transfers;
    const CheckReport laid = loomwire::check_exchange(topology, set, inputs);
    CHECK(laid == loomwire::check_exchange(topology, set, inputs));
    check_consistent(laid, set, (flags & 2U) != 0 ? &transfers : nullptr, true);
  }
  return 0;
}
