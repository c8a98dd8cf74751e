// The checker's delivery pass, against a transfer list: every transfer one the compiler accepts
// (planned and patched as the compiler plans it), every receiver served exactly by a receive of
// its own, no receive that no transfer asks for, one send for every receiver of a multicast,
// and `after` honoured; then the placeholder addresses left in buffers.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <ranges>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "checker_records.hpp"
#include "hex_text.hpp"
#include "loomwire/checker.hpp"
#include "loomwire/result.hpp"
#include "loomwire/timing.hpp"
#include "loomwire/topology.hpp"

namespace loomwire::checking {
namespace {

using detail::hex_text;

class DeliveryPass : public Pass {
 public:
  using Pass::Pass;

  void run(std::span<const Transfer> transfers) {
    validate_transfers(transfers);
    deliver(transfers);
    check_after(transfers);
  }

  // What a receive delivers, exactly: sender and receiver tile, words, source and destination.
  struct Delivered {
    std::uint32_t pair = 0;  // sender << 16 | receiver
    std::uint32_t words = 0;
    std::uint64_t source = 0;
    std::uint32_t address = 0;
    auto operator<=>(const Delivered&) const = default;
  };

  static std::uint32_t pair_of(std::uint32_t sender, std::uint32_t receiver) {
    return sender << 16U | receiver;
  }

  Delivered delivered_by(std::uint32_t r) const {
    const ReceiveRecord& receive = receives_[r];
    return {pair_of(receive.selector, set_.programs[receive.program].physical), *receive.words,
            sends_[*receive.send].source_byte, *receive.address};
  }

  // Receives chained by a key, each chain in program order, behind an open-addressing table of
  // chains: building it and every lookup take constant time on average, and the same input
  // always gives the same table. A slot holds the chain's first receive (whose key is the
  // chain's, recomputed by `key_of`) and a fingerprint of the key, not the key itself, so the
  // table stays small.
  template <class KeyOf>
  class ReceiveIndex {
   public:
    ReceiveIndex(std::size_t receive_count, std::size_t entries, KeyOf key_of)
        : slots_(std::bit_ceil(entries + entries / 2 + 1)),
          next_(receive_count, NONE),
          key_of_(std::move(key_of)) {}

    void add(std::uint32_t receive) {
      const Delivered key = key_of_(receive);
      Slot& slot = slot_of(key);
      if (slot.first == NONE) {
        slot.first = slot.head = slot.tail = receive;
        slot.fingerprint = fingerprint(key);
        return;
      }
      if (slot.head == NONE) {
        slot.head = receive;
      } else {
        next_[slot.tail] = receive;
      }
      slot.tail = receive;
    }

    // The first receive with `key`, claimed or not.
    std::optional<std::uint32_t> any(const Delivered& key) {
      const Slot& slot = slot_of(key);
      if (slot.first == NONE) return std::nullopt;
      return slot.first;
    }

    // The first receive with `key` that `claimed` does not hold, if any. Claimed receives at the
    // front of the chain are dropped from it for good.
    template <class Claimed>
    std::optional<std::uint32_t> first(const Delivered& key, Claimed claimed) {
      Slot& slot = slot_of(key);
      if (slot.first == NONE) return std::nullopt;
      while (slot.head != NONE && claimed(slot.head)) slot.head = next_[slot.head];
      if (slot.head == NONE) return std::nullopt;
      return slot.head;
    }

    // Calls `visit(r)` for the receives with `key`, from the first that `claimed` does not hold
    // on, in chain order, while it returns true.
    template <class Claimed, class Visit>
    void each(const Delivered& key, Claimed claimed, Visit visit) {
      if (!first(key, claimed)) return;
      for (std::uint32_t r = slot_of(key).head; r != NONE; r = next_[r]) {
        if (!visit(r)) return;
      }
    }

   private:
    static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
    struct Slot {
      std::uint32_t first = NONE, head = NONE, tail = NONE;
      std::uint32_t fingerprint = 0;
    };

    static std::uint64_t hash(const Delivered& key) {
      std::uint64_t h = (std::uint64_t{key.pair} << 32U | key.words) * 0x9E3779B97F4A7C15ULL;
      h ^= (key.source << 32U | key.address) * 0xC2B2AE3D27D4EB4FULL;
      return h ^ (h >> 29U);
    }
    static std::uint32_t fingerprint(const Delivered& key) {
      return static_cast<std::uint32_t>(hash(key) >> 32U);
    }

    Slot& slot_of(const Delivered& key) {
      const std::uint32_t print = fingerprint(key);
      const std::size_t mask = slots_.size() - 1;
      std::size_t at = static_cast<std::size_t>(hash(key)) & mask;
      while (slots_[at].first != NONE &&
             (slots_[at].fingerprint != print || key_of_(slots_[at].first) != key)) {
        at = (at + 1) & mask;
      }
      return slots_[at];
    }

    std::vector<Slot> slots_;          // a power of two, at most two thirds used
    std::vector<std::uint32_t> next_;  // per receive: the next one of its chain
    KeyOf key_of_;
  };

  // Checker - Validating the transfer list

  // Per transfer: whether the compiler would accept it (its `after` entries included).
  std::vector<bool> valid_;

  void validate_transfers(std::span<const Transfer> transfers) {
    const auto count = static_cast<std::uint32_t>(transfers.size());
    valid_.assign(count, true);
    for (std::uint32_t t = 0; t < count; ++t) {
      const Result<void> checked = validate_transfer(topology_, transfers[t]);
      if (!checked) {
        valid_[t] = false;
        report_transfer(FindingKind::InvalidTransfer, t, transfers[t],
                        "transfer " + std::to_string(t) +
                            " is one the compiler refuses: " + describe(checked.error()));
      }
      for (std::uint32_t k = 0; k < transfers[t].after.size(); ++k) {
        const std::uint32_t entry = transfers[t].after[k];
        if (entry < count) continue;
        valid_[t] = false;
        report_transfer(FindingKind::InvalidTransfer, t, transfers[t],
                        "transfer " + std::to_string(t) + " lists " + std::to_string(entry) +
                            " in after (entry " + std::to_string(k) + "), but the list has " +
                            std::to_string(count) + " transfers");
      }
    }
    check_after_circles(transfers);
  }

  // Transfers that wait on each other in a circle of `after` entries: every transfer that can
  // never start is reported, with an entry that keeps it waiting. Kahn's order over the entries
  // in range; what it never reaches waits on a circle.
  void check_after_circles(std::span<const Transfer> transfers) {
    const auto count = static_cast<std::uint32_t>(transfers.size());
    std::vector<std::uint32_t> waiting(count, 0), begin(count + 1, 0), followers;
    for (std::uint32_t t = 0; t < count; ++t) {
      for (const std::uint32_t entry : transfers[t].after) {
        if (entry < count) ++begin[entry + 1];
      }
    }
    for (std::uint32_t t = 0; t < count; ++t) begin[t + 1] += begin[t];
    followers.resize(begin[count]);
    std::vector<std::uint32_t> cursor(begin.begin(), begin.end() - 1);
    for (std::uint32_t t = 0; t < count; ++t) {
      for (const std::uint32_t entry : transfers[t].after) {
        if (entry >= count) continue;
        followers[cursor[entry]++] = t;
        ++waiting[t];
      }
    }
    std::vector<std::uint32_t> ready;
    for (std::uint32_t t = 0; t < count; ++t) {
      if (waiting[t] == 0) ready.push_back(t);
    }
    while (!ready.empty()) {
      const std::uint32_t t = ready.back();
      ready.pop_back();
      for (std::uint32_t k = begin[t]; k < begin[t + 1]; ++k) {
        if (--waiting[followers[k]] == 0) ready.push_back(followers[k]);
      }
    }
    for (std::uint32_t t = 0; t < count; ++t) {
      if (waiting[t] == 0) continue;
      valid_[t] = false;
      const std::span<const std::uint32_t> after = transfers[t].after;
      for (std::uint32_t k = 0; k < after.size(); ++k) {
        if (after[k] >= count || waiting[after[k]] == 0) continue;
        report_transfer(FindingKind::InvalidTransfer, t, transfers[t],
                        "transfer " + std::to_string(t) + " lists " + std::to_string(after[k]) +
                            " in after (entry " + std::to_string(k) +
                            "), and they wait on each other in a circle");
        break;
      }
    }
  }

  // A finding about transfer t as a whole, placed at its sender's program when it has one.
  void report_transfer(FindingKind kind, std::uint32_t t, const Transfer& transfer,
                       std::string message) {
    const Result<std::uint16_t> sender = topology_.physical(transfer.sender);
    const std::uint16_t physical = sender ? *sender : NO_PHYSICAL_TILE;
    const std::optional<std::uint16_t> logical =
        sender ? logical_of(physical, transfer.sender) : std::optional<std::uint16_t>{};
    report_tile(kind, sender ? order_of(physical) : std::numeric_limits<std::uint64_t>::max(),
                physical, logical, std::nullopt, std::nullopt, std::move(message), t);
  }

  // Checker - Delivery

  // Matching transfers to what the programs do. A send carries out a transfer when its sound
  // receives are exactly the transfer's receivers (tile and address), with its words and source;
  // such sends and transfers are grouped by that signature. Within a group any transfer may take
  // any send, so the choice is made by time: the sends of all groups are swept in the order they
  // start, and each is taken by a transfer of its group whose `after` entries have all been served
  // and have ended by then, the one that must start soonest first (its latest start, worked out
  // backwards from the transfers that wait on it). What the sweep leaves is matched receive by
  // receive, a multicast's receivers from one send where one serves them all; every choice is then
  // proved, so a late row is never accepted, only sometimes shown against another send.

  static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
  // How many receives of one key the matching of a leftover transfer looks at, so that many
  // leftovers of one key cost no more than a bounded walk each.
  static constexpr std::uint32_t LEFTOVER_TRIES = 64;

  // A receiver as matched: physical tile and byte address, in the order signatures compare.
  struct Destination {
    std::uint16_t tile = 0;
    std::uint32_t address = 0;
    auto operator<=>(const Destination&) const = default;
  };

  // Per send, its sound receives sorted by destination (CSR), and the end of its last row.
  std::vector<std::uint32_t> send_first_, send_receives_;
  std::vector<std::uint64_t> send_row_end_;
  // Per valid transfer, its receivers by destination (CSR) with their index in the transfer.
  std::vector<std::uint32_t> transfer_first_;
  std::vector<std::pair<Destination, std::uint32_t>> transfer_destinations_;
  // Valid transfers in an order where every transfer comes after those it lists, and for each the
  // transfers that list it (CSR).
  std::vector<std::uint32_t> topological_, follower_first_, followers_;

  // What every transfer's rows came to, from the receives it claimed.
  struct Served {
    MaybeU32 first_send;    // the send that starts first
    MaybeU32 last_send;     // the send that starts last (another one when split)
    std::uint64_t end = 0;  // the latest end of its rows
    MaybeU32 last_receive;  // the receive ending last, when a receive ends last
    MaybeU32 ending_send;   // the send ending last, when a send ends last
  };
  std::vector<Served> served_;

  Destination destination_of(std::uint32_t r) const {
    return {set_.programs[receives_[r].program].physical, *receives_[r].address};
  }

  void index_sends() {
    send_first_.assign(sends_.size() + 1, 0);
    for (const ReceiveRecord& receive : receives_) {
      if (receive.send && receive.words) ++send_first_[*receive.send + 1];
    }
    for (std::size_t k = 0; k < sends_.size(); ++k) send_first_[k + 1] += send_first_[k];
    send_receives_.resize(send_first_.back());
    std::vector<std::uint32_t> cursor(send_first_.begin(), send_first_.end() - 1);
    for (std::uint32_t r = 0; r < receives_.size(); ++r) {
      if (receives_[r].send && receives_[r].words) send_receives_[cursor[*receives_[r].send]++] = r;
    }
    send_row_end_.resize(sends_.size());
    for (std::uint32_t k = 0; k < sends_.size(); ++k) {
      const auto first = send_receives_.begin() + send_first_[k];
      const auto last = send_receives_.begin() + send_first_[k + 1];
      std::sort(first, last, [this](std::uint32_t a, std::uint32_t b) {
        return std::pair{destination_of(a), a} < std::pair{destination_of(b), b};
      });
      std::uint64_t end = sends_[k].start + sends_[k].words;
      for (auto it = first; it != last; ++it) end = std::max(end, stage_end(receives_[*it]));
      send_row_end_[k] = end;
    }
  }

  void index_transfers(std::span<const Transfer> transfers) {
    const auto count = static_cast<std::uint32_t>(transfers.size());
    transfer_first_.assign(count + 1, 0);
    for (std::uint32_t t = 0; t < count; ++t) {
      transfer_first_[t + 1] =
          transfer_first_[t] +
          (valid_[t] ? static_cast<std::uint32_t>(transfers[t].receivers.size()) : 0U);
    }
    transfer_destinations_.resize(transfer_first_.back());
    for (std::uint32_t t = 0; t < count; ++t) {
      if (!valid_[t]) continue;
      const auto first = transfer_destinations_.begin() + transfer_first_[t];
      for (std::uint32_t i = 0; i < transfers[t].receivers.size(); ++i) {
        const TransferReceiver& to = transfers[t].receivers[i];
        first[i] = {{*topology_.physical(to.tile), to.address}, i};
      }
      std::sort(first, first + static_cast<std::ptrdiff_t>(transfers[t].receivers.size()));
    }
    // Kahn's order over the valid transfers (their entries are in range and without circles).
    follower_first_.assign(count + 1, 0);
    std::vector<std::uint32_t> waiting(count, 0);
    // Entries naming a transfer the compiler refuses are left out: it is never served.
    for (std::uint32_t t = 0; t < count; ++t) {
      if (!valid_[t]) continue;
      for (const std::uint32_t u : transfers[t].after) {
        if (valid_[u]) ++follower_first_[u + 1];
      }
    }
    for (std::uint32_t t = 0; t < count; ++t) follower_first_[t + 1] += follower_first_[t];
    followers_.resize(follower_first_.back());
    std::vector<std::uint32_t> cursor(follower_first_.begin(), follower_first_.end() - 1);
    for (std::uint32_t t = 0; t < count; ++t) {
      if (!valid_[t]) continue;
      for (const std::uint32_t u : transfers[t].after) {
        if (!valid_[u]) continue;
        followers_[cursor[u]++] = t;
        ++waiting[t];
      }
    }
    topological_.clear();
    for (std::uint32_t t = 0; t < count; ++t) {
      if (valid_[t] && waiting[t] == 0) topological_.push_back(t);
    }
    for (std::size_t at = 0; at < topological_.size(); ++at) {
      const std::uint32_t u = topological_[at];
      for (std::uint32_t f = follower_first_[u]; f < follower_first_[u + 1]; ++f) {
        if (--waiting[followers_[f]] == 0) topological_.push_back(followers_[f]);
      }
    }
  }

  // The signature groups: every valid transfer and every received send by its sender, words,
  // source and destinations; a group id per transfer and send (NONE: in no group with both).
  struct Groups {
    std::vector<std::uint32_t> of_transfer, of_send;
    std::vector<std::uint32_t> transfer_first, sends_first;  // CSR over groups
    std::vector<std::uint32_t> transfers, sends;             // sends in the order they start
  };

  Groups group(std::span<const Transfer> transfers) const {
    const auto count = static_cast<std::uint32_t>(transfers.size());
    // Entries: transfers as themselves, sends as count + k.
    const auto destinations = [&](std::uint32_t e) -> std::uint32_t {
      return e < count ? transfer_first_[e + 1] - transfer_first_[e]
                       : send_first_[e - count + 1] - send_first_[e - count];
    };
    const auto destination = [&](std::uint32_t e, std::uint32_t i) {
      return e < count ? transfer_destinations_[transfer_first_[e] + i].first
                       : destination_of(send_receives_[send_first_[e - count] + i]);
    };
    const auto head = [&](std::uint32_t e) {
      if (e < count) {
        const Transfer& t = transfers[e];
        return std::tuple{std::uint32_t{*topology_.physical(t.sender)}, t.words, t.source_address};
      }
      const SendRecord& send = sends_[e - count];
      return std::tuple{std::uint32_t{set_.programs[send.program].physical}, send.words,
                        send.source_byte};
    };
    const auto hash = [&](std::uint32_t e) {
      const auto mix = [](std::uint64_t h, std::uint64_t v) {
        h = (h ^ v) * 0x9E3779B97F4A7C15ULL;
        return h ^ (h >> 31U);
      };
      const auto [sender, words, source] = head(e);
      std::uint64_t h = mix(mix(mix(sender, words), source), destinations(e));
      for (std::uint32_t i = 0; i < destinations(e); ++i) {
        const Destination d = destination(e, i);
        h = mix(h, std::uint64_t{d.tile} << 32U | d.address);
      }
      return h;
    };
    const auto same = [&](std::uint32_t a, std::uint32_t b) {
      if (head(a) != head(b) || destinations(a) != destinations(b)) return false;
      for (std::uint32_t i = 0; i < destinations(a); ++i) {
        if (destination(a, i) != destination(b, i)) return false;
      }
      return true;
    };
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;
    for (std::uint32_t t = 0; t < count; ++t) {
      if (valid_[t]) entries.emplace_back(hash(t), t);
    }
    for (std::uint32_t k = 0; k < sends_.size(); ++k) {
      if (send_first_[k + 1] != send_first_[k]) entries.emplace_back(hash(count + k), count + k);
    }
    std::sort(entries.begin(), entries.end());
    Groups out;
    out.of_transfer.assign(count, NONE);
    out.of_send.assign(sends_.size(), NONE);
    std::vector<std::uint32_t> group_of_entry(entries.size(), NONE);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> classes;  // representative, group
    std::uint32_t groups = 0;
    std::vector<std::uint8_t> has_transfer, has_send;
    for (std::size_t a = 0; a < entries.size();) {
      std::size_t b = a;
      while (b < entries.size() && entries[b].first == entries[a].first) ++b;
      classes.clear();
      for (std::size_t e = a; e < b; ++e) {
        const std::uint32_t entry = entries[e].second;
        const auto found = std::find_if(classes.begin(), classes.end(),
                                        [&](const auto& c) { return same(c.first, entry); });
        std::uint32_t g = 0;
        if (found == classes.end()) {
          g = groups++;
          classes.emplace_back(entry, g);
          has_transfer.push_back(0);
          has_send.push_back(0);
        } else {
          g = found->second;
        }
        group_of_entry[e] = g;
        (entry < count ? has_transfer : has_send)[g] = 1;
      }
      a = b;
    }
    // Keep only groups with both a transfer and a send, renumbered.
    std::vector<std::uint32_t> renumber(groups, NONE);
    std::uint32_t kept = 0;
    for (std::uint32_t g = 0; g < groups; ++g) {
      if (has_transfer[g] != 0 && has_send[g] != 0) renumber[g] = kept++;
    }
    out.transfer_first.assign(kept + 1, 0);
    out.sends_first.assign(kept + 1, 0);
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const std::uint32_t g = renumber[group_of_entry[e]];
      if (g == NONE) continue;
      const std::uint32_t entry = entries[e].second;
      if (entry < count) {
        out.of_transfer[entry] = g;
        ++out.transfer_first[g + 1];
      } else {
        out.of_send[entry - count] = g;
        ++out.sends_first[g + 1];
      }
    }
    for (std::uint32_t g = 0; g < kept; ++g) {
      out.transfer_first[g + 1] += out.transfer_first[g];
      out.sends_first[g + 1] += out.sends_first[g];
    }
    out.transfers.resize(out.transfer_first.back());
    out.sends.resize(out.sends_first.back());
    std::vector<std::uint32_t> at_transfer(out.transfer_first.begin(),
                                           out.transfer_first.end() - 1);
    std::vector<std::uint32_t> at_send(out.sends_first.begin(), out.sends_first.end() - 1);
    for (std::uint32_t t = 0; t < count; ++t) {
      if (out.of_transfer[t] != NONE) out.transfers[at_transfer[out.of_transfer[t]]++] = t;
    }
    for (std::uint32_t k = 0; k < sends_.size(); ++k) {
      if (out.of_send[k] != NONE) out.sends[at_send[out.of_send[k]]++] = k;
    }
    for (std::uint32_t g = 0; g < kept; ++g) {
      std::sort(out.sends.begin() + out.sends_first[g], out.sends.begin() + out.sends_first[g + 1],
                [this](std::uint32_t a, std::uint32_t b) {
                  return std::pair{sends_[a].start, a} < std::pair{sends_[b].start, b};
                });
    }
    return out;
  }

  // Per transfer of a group, the latest cycle its send may start on so that every transfer
  // waiting on it can still take a send of its own group in time (capacity aside); the sweep
  // serves the transfer with the earliest of these first.
  std::vector<std::int64_t> latest_starts(const Groups& groups) const {
    constexpr std::int64_t OPEN = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> latest(groups.of_transfer.size(), OPEN);
    for (const std::uint32_t t : std::ranges::reverse_view(topological_)) {
      std::int64_t limit = OPEN;
      for (std::uint32_t f = follower_first_[t]; f < follower_first_[t + 1]; ++f) {
        limit = std::min(limit, latest[followers_[f]]);
      }
      const std::uint32_t g = groups.of_transfer[t];
      if (g == NONE) {
        latest[t] = limit;
        continue;
      }
      const auto first = groups.sends.begin() + groups.sends_first[g];
      const auto last = groups.sends.begin() + groups.sends_first[g + 1];
      const auto start = [this](std::uint32_t k) {
        return static_cast<std::int64_t>(sends_[k].start);
      };
      if (limit == OPEN) {
        latest[t] = start(*(last - 1));
        continue;
      }
      std::int64_t span = 0;  // the cycles from a send's start to the end of its last row
      for (auto k = first; k != last; ++k) {
        span = std::max(span, static_cast<std::int64_t>(send_row_end_[*k] - sends_[*k].start));
      }
      const std::int64_t target = limit - span;
      const auto past = std::upper_bound(
          first, last, target, [&](std::int64_t c, std::uint32_t k) { return c < start(k); });
      latest[t] = past == first ? target : start(*(past - 1));
    }
    return latest;
  }

  void claim(std::uint32_t r, std::uint32_t t) {
    receives_[r].claimed = t;
    sends_[*receives_[r].send].delivered = true;
  }

  // The sweep over the sends of every group, in the order they start.
  void sweep(const Groups& groups) {
    const std::vector<std::int64_t> latest = latest_starts(groups);
    const std::size_t count = groups.of_transfer.size();
    std::vector<std::uint32_t> waiting(count, 0);
    std::vector<std::uint64_t> release(count, 0);
    for (const std::uint32_t t : topological_) {
      for (std::uint32_t f = follower_first_[t]; f < follower_first_[t + 1]; ++f) {
        ++waiting[followers_[f]];
      }
    }
    // Per group, a heap of its transfers that may take a send, in its slice of `ready`.
    std::vector<std::uint32_t> ready(groups.transfers.size());
    std::vector<std::uint32_t> ready_size(groups.transfer_first.size() - 1, 0);
    const auto later = [&latest](std::uint32_t a, std::uint32_t b) {
      return std::pair{latest[a], a} > std::pair{latest[b], b};
    };
    const auto make_ready = [&](std::uint32_t t) {
      const std::uint32_t g = groups.of_transfer[t];
      if (g == NONE) return;
      const auto first = ready.begin() + groups.transfer_first[g];
      first[ready_size[g]++] = t;
      std::push_heap(first, first + ready_size[g], later);
    };
    using Pending = std::pair<std::uint64_t, std::uint32_t>;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
    for (const std::uint32_t t : topological_) {
      if (waiting[t] == 0) make_ready(t);
    }
    std::vector<std::uint32_t> order = groups.sends;
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
      return std::pair{sends_[a].start, a} < std::pair{sends_[b].start, b};
    });
    for (const std::uint32_t k : order) {
      while (!pending.empty() && pending.top().first <= sends_[k].start) {
        make_ready(pending.top().second);
        pending.pop();
      }
      const std::uint32_t g = groups.of_send[k];
      if (ready_size[g] == 0) continue;
      const auto first = ready.begin() + groups.transfer_first[g];
      std::pop_heap(first, first + ready_size[g], later);
      const std::uint32_t t = first[--ready_size[g]];
      // Same signature: the i-th destination of each is the i-th of the other.
      for (std::uint32_t i = 0; i < send_first_[k + 1] - send_first_[k]; ++i) {
        claim(send_receives_[send_first_[k] + i], t);
      }
      for (std::uint32_t f = follower_first_[t]; f < follower_first_[t + 1]; ++f) {
        const std::uint32_t v = followers_[f];
        release[v] = std::max(release[v], send_row_end_[k]);
        if (--waiting[v] == 0) pending.emplace(release[v], v);
      }
    }
  }

  // The unclaimed receive of send k at `to`, if any.
  std::optional<std::uint32_t> receive_of(std::uint32_t k, const Destination& to) const {
    const auto first = send_receives_.begin() + send_first_[k];
    const auto last = send_receives_.begin() + send_first_[k + 1];
    for (auto it = std::lower_bound(
             first, last, to,
             [this](std::uint32_t r, const Destination& d) { return destination_of(r) < d; });
         it != last && destination_of(*it) == to; ++it) {
      if (!receives_[*it].claimed) return *it;
    }
    return std::nullopt;
  }

  // Whether send k has an unclaimed receive for every receiver of transfer t.
  bool serves_all(std::uint32_t t, std::uint32_t k) const {
    for (std::uint32_t i = transfer_first_[t]; i < transfer_first_[t + 1]; ++i) {
      if (!receive_of(k, transfer_destinations_[i].first)) return false;
    }
    return true;
  }

  // The latest end of the rows of the transfers t lists that have claimed a receive so far.
  std::uint64_t release_of(const Transfer& transfer) const {
    std::uint64_t release = 0;
    for (const std::uint32_t u : transfer.after) {
      if (served_[u].first_send) release = std::max(release, served_[u].end);
    }
    return release;
  }

  void note_claim(std::uint32_t t, std::uint32_t r) {
    const ReceiveRecord& receive = receives_[r];
    const std::uint32_t k = *receive.send;
    const SendRecord& send = sends_[k];
    Served& served = served_[t];
    const auto starts_before = [this](std::uint32_t a, std::uint32_t b) {
      return std::pair{sends_[a].start, a} < std::pair{sends_[b].start, b};
    };
    if (!served.first_send || starts_before(k, *served.first_send)) served.first_send = k;
    if (!served.last_send || starts_before(*served.last_send, k)) served.last_send = k;
    const std::uint64_t send_end = send.start + send.words;
    const std::uint64_t receive_end = stage_end(receive);
    if (receive_end > served.end || (receive_end == served.end && served.ending_send)) {
      served.end = receive_end;
      served.last_receive = r;
      served.ending_send = MaybeU32{};
    }
    if (send_end > served.end) {
      served.end = send_end;
      served.ending_send = k;
      served.last_receive = MaybeU32{};
    }
  }

  void deliver(std::span<const Transfer> transfers) {
    const auto count = static_cast<std::uint32_t>(transfers.size());
    served_.assign(count, Served{});
    index_sends();
    index_transfers(transfers);
    sweep(group(transfers));
    for (std::uint32_t r = 0; r < receives_.size(); ++r) {
      if (receives_[r].claimed) note_claim(*receives_[r].claimed, r);
    }
    // Receives whose stage is sound, by what they deliver; by their pair of tiles only once a
    // transfer is missing, to show the nearest receive.
    std::vector<std::uint32_t> sound;
    for (std::uint32_t r = 0; r < receives_.size(); ++r) {
      if (receives_[r].send && receives_[r].words) sound.push_back(r);
    }
    const auto by_delivery = [this](std::uint32_t r) { return delivered_by(r); };
    const auto by_pair = [this](std::uint32_t r) { return Delivered{delivered_by(r).pair}; };
    ReceiveIndex exact(receives_.size(), sound.size(), by_delivery);
    for (const std::uint32_t r : sound) exact.add(r);
    std::optional<ReceiveIndex<decltype(by_pair)>> near;
    const auto claimed = [this](std::uint32_t r) {
      return static_cast<bool>(receives_[r].claimed);
    };
    for (const std::uint32_t t : topological_) {
      if (served_[t].first_send) continue;  // served by the sweep
      const Transfer& transfer = transfers[t];
      // A valid transfer names tiles of the topology only.
      const std::uint16_t sender = *topology_.physical(transfer.sender);
      const auto key_of = [&](const TransferReceiver& to) {
        return Delivered{pair_of(sender, *topology_.physical(to.tile)), transfer.words,
                         transfer.source_address, to.address};
      };
      // One send for every receiver, the first that starts after what t waits on has ended.
      const std::uint64_t release = release_of(transfer);
      std::optional<std::uint32_t> chosen, early;
      std::uint32_t tries = 0;
      exact.each(key_of(transfer.receivers.front()), claimed, [&](std::uint32_t r) {
        if (++tries > LEFTOVER_TRIES) return false;
        if (receives_[r].claimed) return true;
        const std::uint32_t k = *receives_[r].send;
        if (serves_all(t, k)) {
          if (sends_[k].start >= release) {
            chosen = k;
            return false;
          }
          if (!early) early = k;
        }
        return true;
      });
      if (!chosen) chosen = early;
      if (chosen) {
        for (std::uint32_t i = transfer_first_[t]; i < transfer_first_[t + 1]; ++i) {
          const std::uint32_t r = *receive_of(*chosen, transfer_destinations_[i].first);
          claim(r, t);
          note_claim(t, r);
        }
        continue;
      }
      // No one send serves them all: each receiver from the first receive of its own.
      for (const TransferReceiver& to : transfer.receivers) {
        const Delivered key = key_of(to);
        if (const std::optional<std::uint32_t> r = exact.first(key, claimed)) {
          claim(*r, t);
          note_claim(t, *r);
          continue;
        }
        if (!near) {
          near.emplace(receives_.size(), sound.size(), by_pair);
          for (const std::uint32_t r : sound) near->add(r);
        }
        const std::uint16_t receiver = *topology_.physical(to.tile);
        const std::optional<std::uint32_t> taken = exact.any(key);
        report_missing(t, transfer, to, sender, receiver,
                       taken ? taken : near->first(Delivered{key.pair}, claimed),
                       taken.has_value());
      }
    }
    for (std::uint32_t t = 0; t < count; ++t) {
      const Served& served = served_[t];
      if (served.first_send && *served.first_send != *served.last_send)
        report_split(t, transfers[t]);
    }
    for (const ReceiveRecord& receive : receives_) {
      if (!receive.send || !receive.words || receive.claimed) continue;
      const SendRecord& send = sends_[*receive.send];
      report(FindingKind::UnexpectedReceive, receive.program, receive.word, receive.start, [&] {
        return "no transfer asks for this receive of " + words_text(*receive.words) + " from " +
               tile_text(set_.programs[send.program].physical) + " (byte " +
               hex_text(send.source_byte) + ") at byte " + hex_text(*receive.address);
      });
    }
  }

  // A multicast whose receivers take its words from more than one send.
  void report_split(std::uint32_t t, const Transfer& transfer) {
    const SendRecord& first = sends_[*served_[t].first_send];
    const SendRecord& last = sends_[*served_[t].last_send];
    report(FindingKind::SplitMulticast, first.program, first.word, first.start,
           "transfer " + std::to_string(t) + " is one multicast to " +
               std::to_string(transfer.receivers.size()) +
               " tiles, but its receivers take it from more than one send of " +
               tile_text(set_.programs[first.program].physical) + " (words " +
               std::to_string(first.word) + " to " + std::to_string(last.word) +
               ", starting on cycles " + std::to_string(first.start) + " to " +
               std::to_string(last.start) + "): every receiver must take the one send",
           t);
  }

  // A receiver of a transfer that no receive serves exactly; `candidate` is the receive shown
  // for comparison: one with exactly these words that serves another transfer (`taken`), else
  // the first unclaimed receive between the same tiles.
  void report_missing(std::uint32_t t, const Transfer& transfer, const TransferReceiver& to,
                      std::uint16_t sender, std::uint16_t receiver,
                      std::optional<std::uint32_t> candidate, bool taken) {
    const std::string wanted = "transfer " + std::to_string(t) + " asks for " +
                               words_text(transfer.words) + " from byte " +
                               hex_text(transfer.source_address) + " of " + tile_text(sender) +
                               " at byte " + hex_text(to.address);
    if (!candidate) {
      report_tile(FindingKind::TransferNotCarriedOut, order_of(receiver), receiver,
                  logical_of(receiver, to.tile), std::nullopt, std::nullopt,
                  wanted + ", but no receive of this tile takes data from that tile", t);
      return;
    }
    const ReceiveRecord& receive = receives_[*candidate];
    const SendRecord& send = sends_[*receive.send];
    const std::string what =
        taken ? ", but the one receive of exactly these words already serves transfer " +
                    std::to_string(*receive.claimed) + ": each transfer needs a receive of its own"
              : ", but this receive takes " + words_text(*receive.words) + " from byte " +
                    hex_text(send.source_byte) + " at byte " + hex_text(*receive.address);
    report_tile(FindingKind::TransferNotCarriedOut, order_of(receiver), receiver,
                logical_of(receiver, to.tile), receive.word, receive.start, wanted + what, t);
  }

  // Checker - `after`

  // Every transfer's sends start no earlier than the end of every row of each transfer it lists:
  // its earliest send against the latest row of each. Receivers not served are reported already.
  void check_after(std::span<const Transfer> transfers) {
    for (std::uint32_t t = 0; t < transfers.size(); ++t) {
      if (!valid_[t] || !served_[t].first_send) continue;
      const SendRecord& send = sends_[*served_[t].first_send];
      const std::span<const std::uint32_t> after = transfers[t].after;
      for (std::uint32_t k = 0; k < after.size(); ++k) {
        const Served& before = served_[after[k]];
        if (!before.first_send || before.end <= send.start) continue;
        std::string row;
        if (before.last_receive) {
          const ReceiveRecord& receive = receives_[*before.last_receive];
          row = "the receive of " + tile_text(set_.programs[receive.program].physical) + " (word " +
                std::to_string(receive.word) + ") ends its data stage";
        } else {
          const SendRecord& ending = sends_[*before.ending_send];
          row = "the send of " + tile_text(set_.programs[ending.program].physical) + " (word " +
                std::to_string(ending.word) + ") ends";
        }
        report(FindingKind::AfterNotHonoured, send.program, send.word, send.start,
               "transfer " + std::to_string(t) + " lists transfer " + std::to_string(after[k]) +
                   " in after (entry " + std::to_string(k) + "), but its send starts on cycle " +
                   std::to_string(send.start) + ", before " + row + " on cycle " +
                   std::to_string(before.end),
               t);
      }
    }
  }

  // Checker - Placeholder addresses (warnings)

  void check_placeholders(std::uint32_t p) {
    const ProgramRecord& record = programs_[p];
    for (std::uint32_t r = record.first_receive; r < record.first_receive + record.receive_count;
         ++r) {
      const ReceiveRecord& receive = receives_[r];
      if (!receive.address || !receive.words || receive.claimed) continue;
      if (*receive.address == 0 || *receive.address == MULTICAST_PLACEHOLDER_ADDRESS) {
        report(FindingKind::PlaceholderAddress, p, *receive.pic_word, pic_cycle_of(receive),
               "the receive buffer is at byte " + hex_text(*receive.address) +
                   ", where the planners leave it until it is patched");
      }
    }
    for (std::uint32_t s = record.first_send; s < record.first_send + record.send_count; ++s) {
      const SendRecord& send = sends_[s];
      if (!send.delivered && send.source_byte == 0) {
        report(FindingKind::PlaceholderAddress, p, send.word, send.start,
               "the send buffer is at byte 0x0, where the planners leave it until it is patched");
      }
    }
  }
};

}  // namespace

void check_delivery(CheckRecords& records, std::span<const Transfer> transfers) {
  DeliveryPass(records).run(transfers);
}

void check_placeholders(CheckRecords& records) {
  DeliveryPass pass(records);
  for (std::uint32_t p = 0; p < records.set.programs.size(); ++p) pass.check_placeholders(p);
}

}  // namespace loomwire::checking
