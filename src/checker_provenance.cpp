// The checker's provenance pass: where every word a receive writes comes from, following relays
// through tile memories in cycle order; and the expected layout held against it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "checker_records.hpp"
#include "hex_text.hpp"
#include "interval_map.hpp"
#include "loomwire/topology.hpp"

namespace loomwire::checking {
namespace {

using detail::hex_text;

// Replays the exchange in cycle order to find where the words in each tile's memory come from,
// then lists the result or holds it against a layout. follow() keeps one interval map per program:
// a send copies the origins its source holds, and its receives write those origins into their own
// maps, so words relayed over several tiles keep their first origin. ranges() flattens the maps
// into sorted ranges, and check_layout() compares them with the wanted entries. Receives must be
// resolved first, since the replay works from their matched sends, word counts and addresses.
class ProvenancePass : public Pass {
 public:
  using Pass::Pass;

  // Checker - Provenance

  // What a stretch of one tile's memory holds: copies of consecutive words of one origin.
  struct Origin {
    std::uint16_t tile = 0;
    std::uint64_t first = 0;  // the origin word of the stretch's first word
    // Moves the origin along for a part that starts inside the stretch: with first at 100, an
    // offset of 8 gives 108. Returning the value unchanged would give the tail the origin of the
    // head.
    Origin from(std::uint64_t offset) const { return {tile, first + offset}; }
  };
  using Contents = detail::IntervalMap<Origin>;

  // What one send carries: pieces of consecutive origin words, at word offsets of the send.
  struct Piece {
    // Offsets count from the start of the send, not from a memory address, so the same pieces
    // serve receives that write to different places.
    std::uint64_t offset = 0, words = 0;
    std::uint16_t origin = 0;
    std::uint64_t origin_first = 0;
  };

  // Per program, what its receives left in its memory at the end of the exchange (words never
  // written are the tile's own and are not listed). Writes land when their data stage ends;
  // sends copy what their source holds when they start; at one cycle, writes come first.
  std::vector<Contents> follow() {
    std::vector<Contents> memory(set_.programs.size());
    struct Event {
      std::uint64_t cycle;
      std::uint32_t kind;  // 0: a receive lands, 1: a send starts
      std::uint32_t index;
    };
    std::vector<Event> events;
    for (std::uint32_t r = 0; r < receives_.size(); ++r) {
      // Receives with no matched send or no sound data stage write nothing here, so the memory
      // they aim at keeps its earlier contents. The address is read further down without a test of
      // its own, relying on it being set together with words.
      if (receives_[r].send && receives_[r].words) {
        events.push_back({stage_end(receives_[r]), 0, r});
      }
    }
    for (std::uint32_t k = 0; k < sends_.size(); ++k) {
      if (sends_[k].received) events.push_back({sends_[k].start, 1, k});
    }
    // A relay that starts sending at cycle 200 therefore carries words that land at 200. The index
    // settles what is left, so the replay order does not depend on how std::sort places equal
    // elements.
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
      return std::tie(a.cycle, a.kind, a.index) < std::tie(b.cycle, b.kind, b.index);
    });
    // NO_PROGRAM serves here as the mark of a send whose pieces are not captured yet.
    std::vector<std::uint32_t> first_piece(sends_.size(), NO_PROGRAM), piece_count(sends_.size());
    std::vector<Piece> pieces;
    const auto capture = [&](std::uint32_t k) {
      // The first capture stands. Several receives of one send all write the same snapshot, even
      // when the source memory has been overwritten between their landings.
      if (first_piece[k] != NO_PROGRAM) return;
      const SendRecord& send = sends_[k];
      first_piece[k] = static_cast<std::uint32_t>(pieces.size());
      const std::uint64_t first = send.source_byte / WORD_BYTES;
      read(memory[send.program], set_.programs[send.program].physical, first, first + send.words,
           [&](std::uint64_t at, std::uint64_t end, const Origin& origin) {
             // For a send of 10 words from word 200, where the first 4 are the tile's own and the
             // rest came from tile 9, word 50, this stores offset 0 with 4 words from 200 and
             // offset 4 with 6 words from 50.
             pieces.push_back({at - first, end - at, origin.tile, origin.first});
           });
      piece_count[k] = static_cast<std::uint32_t>(pieces.size()) - first_piece[k];
    };
    for (const Event& event : events) {
      if (event.kind == 1) {
        capture(event.index);
        continue;
      }
      const ReceiveRecord& receive = receives_[event.index];
      const std::uint32_t k = *receive.send;
      capture(k);  // a send that starts after its receive lands is read now
      const std::uint64_t first = *receive.address / WORD_BYTES;
      for (std::uint32_t i = first_piece[k]; i < first_piece[k] + piece_count[k]; ++i) {
        const Piece& piece = pieces[i];
        // Pieces lie in offset order, so the first one at or past the received count ends the
        // copy. A receive of 6 words from pieces of 4 and 8 takes all of the first and 2 of the
        // second.
        if (piece.offset >= *receive.words) break;
        const std::uint64_t words =
            std::min<std::uint64_t>(piece.words, *receive.words - piece.offset);
        memory[receive.program].assign(first + piece.offset, first + piece.offset + words,
                                       Origin{piece.origin, piece.origin_first});
      }
    }
    return memory;
  }

  // Calls `visit(at, end, origin)` for consecutive pieces of [first, last) of `memory`, each
  // with one origin run; words never written are `tile`'s own.
  template <class Visit>
  static void read(const Contents& memory, std::uint16_t tile, std::uint64_t first,
                   std::uint64_t last, Visit visit) {
    // A null origin stands for words the map does not hold. Turning it into the tile's own word at
    // the same position spares the callers a separate case for unwritten memory.
    memory.read(first, last, [&](std::uint64_t at, std::uint64_t end, const Origin* origin) {
      visit(at, end, origin != nullptr ? *origin : Origin{tile, at});
    });
  }

  std::vector<ProvenanceRange> ranges(const std::vector<Contents>& memory) const {
    std::vector<std::uint32_t> order;
    for (std::uint32_t p = 0; p < set_.programs.size(); ++p) {
      // Leaving duplicates out also makes the physical numbers in order unique, so the sort below
      // has no ties.
      if (!programs_[p].duplicate && !memory[p].empty()) order.push_back(p);
    }
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
      return set_.programs[a].physical < set_.programs[b].physical;
    });
    std::vector<ProvenanceRange> out;
    for (const std::uint32_t p : order) {
      const std::uint16_t tile = set_.programs[p].physical;
      for (const auto& [first, stretch] : memory[p]) {
        const Origin& copied = stretch.value;
        if (!out.empty()) {
          ProvenanceRange& back = out.back();
          // Stretches join only when they run on in both the destination and the origin. Words 10
          // to 14 from origin word 50 and words 14 to 18 from origin word 54 of the same tile
          // become one range of 8 words; with origin word 60 for the second they stay two.
          if (back.physical == tile && back.origin_physical == copied.tile &&
              std::uint64_t{back.address} / WORD_BYTES + back.words == first &&
              std::uint64_t{back.origin_address} / WORD_BYTES + back.words == copied.first) {
            back.words += static_cast<std::uint32_t>(stretch.last - first);
            continue;
          }
        }
        out.push_back({tile, static_cast<std::uint32_t>(first * WORD_BYTES),
                       static_cast<std::uint32_t>(stretch.last - first), copied.tile,
                       static_cast<std::uint32_t>(copied.first * WORD_BYTES)});
      }
    }
    return out;
  }

  // Checker - The expected layout

  void check_layout(std::span<const LayoutEntry> layout) {
    const std::vector<Contents> memory = follow();
    for (std::uint32_t e = 0; e < layout.size(); ++e) {
      const LayoutEntry& entry = layout[e];
      const std::string name = "layout entry " + std::to_string(e);
      const Result<std::uint16_t> tile = topology_.physical(entry.tile);
      const Result<std::uint16_t> origin = topology_.physical(entry.origin_tile);
      std::string bad;
      // Only the first fault found is named, and when both tiles are missing it is the
      // destination.
      if (!tile || !origin) {
        bad = " names logical tile " + std::to_string(!tile ? entry.tile : entry.origin_tile) +
              ", which the topology does not have";
      } else if (entry.words == 0) {
        bad = " asks for no words";
      } else if (entry.address % WORD_BYTES != 0 || entry.origin_address % WORD_BYTES != 0) {
        bad = " has a byte address that is not a multiple of 4";
      } else if (std::uint64_t{entry.address} + std::uint64_t{entry.words} * WORD_BYTES >
                     TILE_MEMORY_BYTES ||
                 std::uint64_t{entry.origin_address} + std::uint64_t{entry.words} * WORD_BYTES >
                     TILE_MEMORY_BYTES) {
        bad = " runs past the end of tile memory (" + hex_text(TILE_MEMORY_BYTES) + ")";
      }
      const std::uint16_t physical = tile ? *tile : NO_PHYSICAL_TILE;
      const std::optional<std::uint16_t> logical =
          tile ? logical_of(physical, entry.tile) : std::optional<std::uint16_t>{};
      if (!bad.empty()) {
        // A destination the topology lacks has no place among the programs, so the largest order
        // puts its finding at the end.
        report_tile(FindingKind::LayoutNotMet,
                    tile ? order_of(physical) : std::numeric_limits<std::uint64_t>::max(), physical,
                    logical, std::nullopt, std::nullopt, name + bad, std::nullopt);
        continue;
      }
      const std::uint64_t first = entry.address / WORD_BYTES;
      const std::uint64_t origin_first = entry.origin_address / WORD_BYTES;
      const std::uint32_t program = program_of(physical);
      // A tile without a program reads as an empty map, so its words count as its own contents,
      // and an entry that asks for just those is met.
      static const Contents NOTHING;
      const Contents& contents = program == NO_PROGRAM ? NOTHING : memory[program];
      read(contents, physical, first, first + entry.words,
           [&](std::uint64_t at, std::uint64_t end, const Origin& copied) {
             // Each piece is one run of origin words, so its first word decides for the whole
             // piece. If an entry wants words from 100 on to come from origin word 40, a piece at
             // 104 has to start at origin word 44. Pieces that differ are reported one by one, so
             // an entry can give several findings.
             if (copied.tile == *origin && copied.first == origin_first + (at - first)) {
               return;
             }
             const std::string holds =
                 copied.tile == physical && copied.first == at
                     ? "never receive them: they keep this tile's own contents"
                     : "hold bytes from " + hex_text(copied.first * WORD_BYTES) + " of " +
                           tile_text(copied.tile);
             std::string message = name + " wants bytes " + bytes_text(at, end);
             message += " of this tile to hold bytes from ";
             message += hex_text((origin_first + (at - first)) * WORD_BYTES);
             message += " of " + tile_text(*origin);
             message += ", but they " + holds;
             report_tile(FindingKind::LayoutNotMet, order_of(physical), physical, logical,
                         std::nullopt, std::nullopt, std::move(message), std::nullopt);
           });
    }
  }
};

}  // namespace

// Each call replays the exchange from the start, as the pass stores no memory contents in the
// records.
std::vector<ProvenanceRange> provenance_ranges(CheckRecords& records) {
  ProvenancePass pass(records);
  return pass.ranges(pass.follow());
}

void check_layout(CheckRecords& records, std::span<const LayoutEntry> layout) {
  ProvenancePass(records).check_layout(layout);
}

}  // namespace loomwire::checking
