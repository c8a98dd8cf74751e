// Rebinding: new addresses written into a compiled exchange's address fields, the shape checked
// against the relocation table first and the data flow proven after.
#include "loomwire/rebind.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler_canonical.hpp"
#include "loomwire/encoding.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/version.hpp"

namespace loomwire {
namespace {

// Rebinding - Checks in list order

// The error compile_exchange gives the first transfer (in list order) whose addresses the
// planners refuse, whose buffers run past tile memory or whose `after` entry is out of range;
// for a list of the compiled shape, these are the only errors it can give before scheduling.
std::optional<CompileError> first_address_error(std::span<const Transfer> transfers) {
  const std::size_t n = transfers.size();
  for (std::size_t t = 0; t < n; ++t) {
    const Transfer& transfer = transfers[t];
    const auto library = [t](ExchangeError error) {
      return CompileError{.transfer = t, .error = error};
    };
    Word send_word = SEND_OPCODE;
    if (auto patched = patch_sender_instruction(send_word, transfer.source_address); !patched) {
      return library(patched.error());
    }
    for (const TransferReceiver& receiver : transfer.receivers) {
      PlanRow row{};
      row[1] = DELAY_PIC_OPCODE;
      if (auto patched = patch_receiver_address(row, receiver.address); !patched) {
        return library(patched.error());
      }
    }
    const std::uint64_t bytes = std::uint64_t{transfer.words} * 4;
    const auto past = [bytes](std::uint32_t address) {
      return address + bytes > TILE_MEMORY_BYTES;
    };
    const auto buffer_error = [t](std::uint32_t where, std::uint32_t address) {
      return CompileError{.transfer = t,
                          .kind = CompileErrorKind::BufferPastMemory,
                          .error = ExchangeError::address(address),
                          .after = where};
    };
    if (past(transfer.source_address)) return buffer_error(SOURCE_BUFFER, transfer.source_address);
    for (std::size_t r = 0; r < transfer.receivers.size(); ++r) {
      if (past(transfer.receivers[r].address)) {
        return buffer_error(static_cast<std::uint32_t>(r), transfer.receivers[r].address);
      }
    }
    for (const std::uint32_t entry : transfer.after) {
      if (entry >= n) {
        return CompileError{.transfer = t, .kind = CompileErrorKind::AfterIndex, .after = entry};
      }
    }
  }
  return std::nullopt;
}

RebindError shape_error(std::size_t transfer, std::string_view what) {
  return RebindError{.kind = RebindErrorKind::Shape, .transfer = transfer, .what = what};
}

// The order the compile worked in, for the new list.
detail::CanonicalOrder order_for(const Relocations& relocations,
                                 std::span<const Transfer> transfers) {
  return relocations.scheduler == Scheduler::Greedy ? detail::identity_order(transfers.size())
                                                    : detail::canonical_order(transfers);
}

// Whether the relocation table's arrays fit together for `n` transfers.
bool table_fits(const Relocations& relocations, std::size_t n) {
  return relocations.words.size() == n && relocations.order.size() == n &&
         relocations.first_site.size() == n + 1 && relocations.first_after.size() == n + 1 &&
         relocations.sites.size() == relocations.tiles.size() &&
         relocations.first_site.back() == relocations.sites.size() &&
         relocations.first_after.back() == relocations.after.size();
}

// What differs between transfer k of the relocation table and `transfer` (list index `index`),
// nothing when they have one shape. `after` is scratch.
std::optional<RebindError> transfer_mismatch(const Relocations& relocations, std::size_t k,
                                             std::uint32_t index, const Transfer& transfer,
                                             const detail::CanonicalOrder& canon,
                                             std::vector<std::uint32_t>& after) {
  const std::uint32_t first = relocations.first_site[k];
  const std::uint32_t last = relocations.first_site[k + 1];
  if (first >= last || last > relocations.sites.size()) return shape_error(index, "receivers");
  if (relocations.tiles[first] != transfer.sender) return shape_error(index, "sender");
  if (relocations.words[k] != transfer.words) return shape_error(index, "words");
  if (last - first - 1 != transfer.receivers.size()) return shape_error(index, "receivers");
  for (std::size_t r = 0; r < transfer.receivers.size(); ++r) {
    if (relocations.tiles[first + 1 + r] != transfer.receivers[r].tile) {
      return shape_error(index, "receivers");
    }
  }
  const std::uint32_t begin = relocations.first_after[k];
  const std::uint32_t end = relocations.first_after[k + 1];
  if (begin > end || end > relocations.after.size() || end - begin != transfer.after.size()) {
    return shape_error(index, "after");
  }
  if (transfer.after.empty()) return std::nullopt;
  after.clear();
  for (const std::uint32_t entry : transfer.after) after.push_back(canon.position[entry]);
  std::sort(after.begin(), after.end());
  if (!std::equal(after.begin(), after.end(), relocations.after.begin() + begin)) {
    return shape_error(index, "after");
  }
  return std::nullopt;
}

// Rebinding - Data flow

// One buffer access on a tile: bytes [first, last) during cycles [start, end).
struct Access {
  std::uint32_t first = 0, last = 0;
  std::uint32_t start = 0, end = 0;  // placements' cycles are 32-bit
};

// Whether the data flow of the rebound exchange may hold a finding: some tile has two receives
// that share a byte, or a send that reads bytes of a receive while the receive may write them.
// When it returns false the checker's data-flow rules have nothing to report: every rule needs
// two receives sharing a byte, or a send and a receive sharing one at overlapping times. Receive
// windows are taken from one cycle before the data stage (the selecting XPIC's last cycle) to the
// row's end: wider than the write window, so the answer errs only towards checking.
bool data_flow_needs_check(const Topology& topology, std::span<const Transfer> transfers,
                           std::span<const TransferPlacement> placements) {
  const std::size_t tiles = topology.tile_count();
  const auto physical = topology.logical_to_physical();
  // Each tile's accesses in one flat array, grouped by tile by counting first.
  std::vector<std::uint32_t> first_receive(tiles + 1, 0);
  std::vector<std::uint32_t> first_send(tiles + 1, 0);
  for (const Transfer& transfer : transfers) {
    ++first_send[transfer.sender + 1U];
    for (const TransferReceiver& receiver : transfer.receivers) ++first_receive[receiver.tile + 1U];
  }
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    first_receive[tile + 1] += first_receive[tile];
    first_send[tile + 1] += first_send[tile];
  }
  std::vector<Access> receives(first_receive.back());
  std::vector<Access> sends(first_send.back());
  std::vector<std::uint32_t> next_receive(first_receive.begin(), first_receive.end() - 1);
  std::vector<std::uint32_t> next_send(first_send.begin(), first_send.end() - 1);
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    const Transfer& transfer = transfers[t];
    const TransferPlacement& placement = placements[t];
    const std::uint32_t bytes = transfer.words * 4;
    sends[next_send[transfer.sender]++] = Access{.first = transfer.source_address,
                                                 .last = transfer.source_address + bytes,
                                                 .start = placement.send_start,
                                                 .end = placement.send_end};
    for (std::size_t r = 0; r < transfer.receivers.size(); ++r) {
      const TransferReceiver& receiver = transfer.receivers[r];
      const std::uint64_t phase = std::uint64_t{physical[receiver.tile]} / 64 * 2;
      const std::uint32_t end = placement.receiver_ends[r];
      const std::uint64_t stage = std::uint64_t{transfer.words} + phase + 57 + 1;
      receives[next_receive[receiver.tile]++] =
          Access{.first = receiver.address,
                 .last = receiver.address + bytes,
                 .start = end > stage ? static_cast<std::uint32_t>(end - stage) : 0,
                 .end = end};
    }
  }
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    const auto writes = std::span<Access>(receives).subspan(
        first_receive[tile], first_receive[tile + 1] - first_receive[tile]);
    if (writes.empty()) continue;
    const auto by_first = [](const Access& a, const Access& b) { return a.first < b.first; };
    // Lists laid out by sender often give each tile its receives in address order already.
    if (!std::is_sorted(writes.begin(), writes.end(), by_first)) {
      std::sort(writes.begin(), writes.end(), by_first);
    }
    for (std::size_t i = 1; i < writes.size(); ++i) {
      if (writes[i].first < writes[i - 1].last) return true;
    }
    // The receives are disjoint and sorted, so their ends are sorted too: the receives a send
    // shares bytes with are one run, found by binary search.
    for (std::uint32_t s = first_send[tile]; s < first_send[tile + 1]; ++s) {
      const Access& read = sends[s];
      auto it = std::upper_bound(writes.begin(), writes.end(), read.first,
                                 [](std::uint32_t byte, const Access& a) { return byte < a.last; });
      for (; it != writes.end() && it->first < read.last; ++it) {
        if (read.start < it->end && it->start < read.end) return true;
      }
    }
  }
  return false;
}

}  // namespace

// Rebinding - Rebinding

namespace {

// rebind, the new list's order (`canon`, for the scheduler of `compiled`) already known.
std::expected<CompiledExchange, RebindError> rebind_in_order(const Topology& topology,
                                                             const CompiledExchange& compiled,
                                                             std::span<const Transfer> transfers,
                                                             detail::CanonicalOrder canon) {
  const Relocations& relocations = compiled.relocations;
  const std::size_t n = transfers.size();
  if (!table_fits(relocations, n)) return std::unexpected(shape_error(n, "transfer count"));
  if (compiled.placements.size() != n) return std::unexpected(shape_error(n, "transfer count"));

  // One pass in the compile's order checks each transfer's shape and writes its addresses into a
  // copy of the programs (thrown away on an error). A Shape error anywhere comes before a site
  // that is not an address word, so the first bad site is kept until the pass ends.
  CompiledExchange out;
  out.programs = compiled.programs;
  auto& programs = out.programs.programs;
  std::optional<RebindError> bad_site;
  std::vector<std::uint32_t> after;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t index = canon.order[k];
    const Transfer& transfer = transfers[index];
    if (auto mismatch = transfer_mismatch(relocations, k, index, transfer, canon, after)) {
      return std::unexpected(*std::move(mismatch));
    }
    if (bad_site) continue;
    const std::uint32_t first = relocations.first_site[k];
    for (std::uint32_t site = first; site < relocations.first_site[k + 1]; ++site) {
      const AddressSite& at = relocations.sites[site];
      const bool source = site == first;
      Word* word = at.program < programs.size() && at.word < programs[at.program].words.size()
                       ? &programs[at.program].words[at.word]
                       : nullptr;
      if (word == nullptr || (source ? !is_send(*word) : !is_pic_delay(*word))) {
        bad_site = RebindError{
            .kind = RebindErrorKind::Relocations, .transfer = relocations.order[k], .what = "site"};
        break;
      }
      if (source) {
        // The address passed the planners' check above: a multiple of 4 whose word fits.
        *word = SEND_BASE_WORD.set(*word, transfer.source_address / 4);
      } else {
        *word = PIC_ADDRESS.set(*word, transfer.receivers[site - first - 1].address / 4);
      }
    }
  }
  if (bad_site) return std::unexpected(*std::move(bad_site));

  // Placements and figures follow the transfers from the compiled list's indices to the new;
  // the placements are built in the new list's order.
  std::vector<std::uint32_t> new_index(n), old_index(n);
  for (std::size_t k = 0; k < n; ++k) {
    new_index[relocations.order[k]] = canon.order[k];
    old_index[canon.order[k]] = relocations.order[k];
  }
  out.placements.reserve(n);
  for (std::size_t t = 0; t < n; ++t) {
    const TransferPlacement& placement = compiled.placements[old_index[t]];
    if (placement.receiver_ends.size() != transfers[t].receivers.size()) {
      return std::unexpected(RebindError{
          .kind = RebindErrorKind::Relocations, .transfer = old_index[t], .what = "site"});
    }
    out.placements.push_back(placement);
  }
  out.figures = compiled.figures;
  for (std::uint32_t& t : out.figures.binding_chain) {
    if (t >= n) {
      return std::unexpected(
          RebindError{.kind = RebindErrorKind::Relocations, .transfer = t, .what = "site"});
    }
    t = new_index[t];
  }
  out.relocations.scheduler = relocations.scheduler;
  out.relocations.order = std::move(canon.order);
  out.relocations.words = relocations.words;
  out.relocations.first_site = relocations.first_site;
  out.relocations.sites = relocations.sites;
  out.relocations.tiles = relocations.tiles;
  out.relocations.first_after = relocations.first_after;
  out.relocations.after = relocations.after;

  if (data_flow_needs_check(topology, transfers, out.placements)) {
    CheckReport report = check_exchange(topology, out.programs, transfers);
    if (!report.holds()) {
      std::erase_if(report.findings,
                    [](const Finding& f) { return f.severity != Severity::Error; });
      return std::unexpected(
          RebindError{.kind = RebindErrorKind::DataFlow, .findings = std::move(report.findings)});
    }
  }
  return out;
}

// The checks that come before the order is known: the addresses, in list order, then the count.
std::optional<RebindError> early_error(const CompiledExchange& compiled,
                                       std::span<const Transfer> transfers) {
  if (auto error = first_address_error(transfers)) {
    return RebindError{.kind = RebindErrorKind::Compile, .compile = *error};
  }
  if (compiled.relocations.order.size() != transfers.size()) {
    return shape_error(transfers.size(), "transfer count");
  }
  return std::nullopt;
}

// The key of structure_key for a list whose order (by `options.scheduler`) is `canon`.
std::uint64_t key_in_order(const Topology& topology, std::span<const Transfer> transfers,
                           const CompileOptions& options, const detail::CanonicalOrder& canon) {
  std::uint64_t key = detail::canonical::mix(COMPILED_EXCHANGE_VERSION);
  const auto add = [&key](std::uint64_t value) {
    key = detail::canonical::mix(key ^ detail::canonical::mix(value));
  };
  for (const char c : std::string_view(LOOMWIRE_VERSION_STRING)) add(static_cast<unsigned char>(c));
  for (const std::uint16_t physical : topology.logical_to_physical()) add(physical);
  add(static_cast<std::uint64_t>(options.scheduler));
  add(options.improvement_budget);
  add(options.max_program_words);
  add(transfers.size());
  std::vector<std::uint32_t> after;
  for (const std::uint32_t index : canon.order) {
    const Transfer& transfer = transfers[index];
    add(transfer.sender);
    add(transfer.words);
    add(transfer.receivers.size());
    for (const TransferReceiver& receiver : transfer.receivers) add(receiver.tile);
    after.clear();
    for (const std::uint32_t entry : transfer.after) after.push_back(canon.position[entry]);
    std::sort(after.begin(), after.end());
    add(after.size());
    for (const std::uint32_t entry : after) add(entry);
  }
  return key;
}

// The order of `transfers` that a compile with `scheduler` works in; AfterIndex for an `after`
// entry out of range.
std::expected<detail::CanonicalOrder, CompileError> order_of(std::span<const Transfer> transfers,
                                                             Scheduler scheduler) {
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    for (const std::uint32_t entry : transfers[t].after) {
      if (entry >= transfers.size()) {
        return std::unexpected(
            CompileError{.transfer = t, .kind = CompileErrorKind::AfterIndex, .after = entry});
      }
    }
  }
  return scheduler == Scheduler::Greedy ? detail::identity_order(transfers.size())
                                        : detail::canonical_order(transfers);
}

}  // namespace

std::expected<CompiledExchange, RebindError> rebind(const Topology& topology,
                                                    const CompiledExchange& compiled,
                                                    std::span<const Transfer> transfers) {
  if (auto error = early_error(compiled, transfers)) return std::unexpected(*std::move(error));
  return rebind_in_order(topology, compiled, transfers, order_for(compiled.relocations, transfers));
}

// Rebinding - Keys

std::expected<std::uint64_t, CompileError> structure_key(const Topology& topology,
                                                         std::span<const Transfer> transfers,
                                                         const CompileOptions& options) {
  auto canon = order_of(transfers, options.scheduler);
  if (!canon) return std::unexpected(canon.error());
  return key_in_order(topology, transfers, options, *canon);
}

// Rebinding - A cache of compiled exchanges

std::expected<CompiledExchange, CompileError> ExchangeCache::compile(
    const Topology& topology, std::span<const Transfer> transfers, const CompileOptions& options) {
  // The list is ordered once, for its key and for the rebind.
  auto canon = order_of(transfers, options.scheduler);
  if (!canon) return compile_exchange(topology, transfers, options);
  const std::uint64_t key = key_in_order(topology, transfers, options, *canon);
  ++tick_;
  for (Entry& entry : entries_) {
    if (entry.key != key) continue;
    entry.used = tick_;
    std::expected<CompiledExchange, RebindError> rebound =
        std::unexpected(RebindError{.kind = RebindErrorKind::Shape});
    if (auto error = early_error(entry.compiled, transfers)) {
      rebound = std::unexpected(*std::move(error));
    } else if (entry.compiled.relocations.scheduler == options.scheduler) {
      rebound = rebind_in_order(topology, entry.compiled, transfers, *std::move(canon));
    }
    if (rebound) {
      ++hits_;
      return *std::move(rebound);
    }
    break;
  }
  ++misses_;
  auto compiled = compile_exchange(topology, transfers, options);
  if (!compiled || capacity_ == 0) return compiled;
  const auto same =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (same != entries_.end()) {
    same->compiled = *compiled;
    same->used = tick_;
    return compiled;
  }
  if (entries_.size() >= capacity_) {
    const auto oldest =
        std::min_element(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.used < b.used; });
    entries_.erase(oldest);
  }
  entries_.push_back(Entry{.key = key, .used = tick_, .compiled = *compiled});
  return compiled;
}

// Rebinding - Debug forms and sentences

std::string to_string(const RebindError& e) {
  std::string out =
      "RebindError { kind: " + std::string(name_in(enum_names(e.kind), e.kind, "Unknown"));
  switch (e.kind) {
    case RebindErrorKind::Compile:
      out += ", compile: " + to_string(e.compile);
      break;
    case RebindErrorKind::Shape:
    case RebindErrorKind::Relocations:
      out +=
          ", transfer: " + std::to_string(e.transfer) + ", what: \"" + std::string(e.what) + "\"";
      break;
    case RebindErrorKind::DataFlow:
      out += ", findings: " + std::to_string(e.findings.size());
      break;
  }
  return out + " }";
}

std::string describe(const RebindError& e) {
  switch (e.kind) {
    case RebindErrorKind::Compile:
      return describe(e.compile);
    case RebindErrorKind::Shape:
      if (e.what == "transfer count") {
        return "the list has " + std::to_string(e.transfer) +
               " transfers, not the compiled list's shape; compile it instead";
      }
      return "transfer " + std::to_string(e.transfer) + " has other " + std::string(e.what) +
             " than the compiled list's transfer in its place; only addresses may change";
    case RebindErrorKind::DataFlow: {
      std::string out = "the new addresses make the exchange unsound:";
      for (const Finding& finding : e.findings) out += "\n  " + to_string(finding);
      return out;
    }
    case RebindErrorKind::Relocations:
      return "the relocation table names no address word for transfer " +
             std::to_string(e.transfer) + "; compile the list instead";
  }
  return "the exchange cannot be rebound";
}

}  // namespace loomwire
