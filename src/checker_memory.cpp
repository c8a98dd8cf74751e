// The checker's memory pass: every tile's memory judged by time. A send reads its source words
// while it sends; a receive writes its destination words during its data stage. On one tile, a
// send that reads words while a receive writes them races it, two receives that write shared
// words at once race each other, and a receive that overwrites words no send has read since the
// last write is worth a warning.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "checker_records.hpp"
#include "interval_map.hpp"
#include "loomwire/timing.hpp"

namespace loomwire::checking {
namespace {

class MemoryPass : public Pass {
 public:
  using Pass::Pass;

  // Checker - Tile memory judged by time

  // A send's read or a receive's write on its tile: cycles [start, end), words [first, last).
  struct Access {
    std::uint64_t start = 0, end = 0;
    std::uint64_t first = 0, last = 0;
    std::uint32_t word = 0;  // the send word, or the receive's selecting XPIC
    bool write = false;
  };

  // What a stretch of one tile's memory has seen so far, in the order accesses start.
  struct Seen {
    static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t writer = NONE;    // the access that wrote it last
    std::uint32_t reader = NONE;    // the read of it that ends last
    bool read_since_write = false;  // a read started after the last write ended
    Seen from(std::uint64_t /*offset*/) const { return *this; }
  };

  static std::string window_text(const Access& access) {
    return "cycles " + std::to_string(access.start) + ".." + std::to_string(access.end);
  }

  // Sends against receives and receives against receives of one tile, on the bytes they share:
  // accesses in the order they start, over stretches of memory that remember their last writer
  // and their latest reader. Each access visits the stretches its range covers.
  void check_memory(std::uint32_t p) {
    const ProgramRecord& record = programs_[p];
    const std::uint32_t phase = receiver_phase(set_.programs[p].physical);
    std::vector<Access> accesses;
    accesses.reserve(std::size_t{record.send_count} + record.receive_count);
    for (std::uint32_t s = record.first_send; s < record.first_send + record.send_count; ++s) {
      const SendRecord& send = sends_[s];
      const std::uint64_t first = send.source_byte / WORD_BYTES;
      accesses.push_back(
          {send.start, send.start + send.words, first, first + send.words, send.word, false});
    }
    for (std::uint32_t r = record.first_receive; r < record.first_receive + record.receive_count;
         ++r) {
      const ReceiveRecord& receive = receives_[r];
      if (!receive.words || !receive.address) continue;
      const std::uint64_t first = *receive.address / WORD_BYTES;
      accesses.push_back({receive.select_end,
                          receive.select_end + data_stage_cycles(*receive.words, phase), first,
                          first + *receive.words, receive.word, true});
    }
    if (accesses.size() < 2) return;
    std::sort(accesses.begin(), accesses.end(), [](const Access& a, const Access& b) {
      if (a.start != b.start) return a.start < b.start;
      if (a.write != b.write) return !a.write;
      return a.word < b.word;
    });
    detail::IntervalMap<Seen> memory;
    std::vector<std::uint32_t> met;  // accesses this one has been reported against
    for (std::uint32_t k = 0; k < accesses.size(); ++k) {
      const Access& access = accesses[k];
      met.clear();
      const auto once = [&met](std::uint32_t other) {
        if (std::find(met.begin(), met.end(), other) != met.end()) return false;
        met.push_back(other);
        return true;
      };
      for (auto it = memory.cover(access.first, access.last, Seen{});
           it != memory.end() && it->first < access.last; ++it) {
        Seen& stretch = it->second.value;
        if (!access.write) {
          if (stretch.writer != Seen::NONE) {
            const Access& writer = accesses[stretch.writer];
            if (writer.end > access.start) {
              if (once(stretch.writer)) race(p, access, writer);
            } else {
              stretch.read_since_write = true;
            }
          }
          if (stretch.reader == Seen::NONE || accesses[stretch.reader].end < access.end) {
            stretch.reader = k;
          }
          continue;
        }
        if (stretch.reader != Seen::NONE && accesses[stretch.reader].end > access.start &&
            once(stretch.reader)) {
          race(p, accesses[stretch.reader], access);
        }
        if (stretch.writer != Seen::NONE) {
          const Access& earlier = accesses[stretch.writer];
          if (earlier.end > access.start) {
            if (once(stretch.writer)) receives_race(p, earlier, access);
          } else if (!stretch.read_since_write && once(stretch.writer)) {
            overwrite(p, earlier, access);
          }
        }
        stretch.writer = k;
        stretch.read_since_write = false;
      }
    }
  }

  void race(std::uint32_t p, const Access& send, const Access& receive) {
    report(FindingKind::SendRacesReceive, p, send.word, send.start,
           "the send of word " + std::to_string(send.word) + " (" + window_text(send) +
               ") reads bytes " +
               bytes_text(std::max(send.first, receive.first), std::min(send.last, receive.last)) +
               " while the receive at word " + std::to_string(receive.word) + " writes them (" +
               window_text(receive) + "): what it sends depends on when each word lands");
  }

  void receives_race(std::uint32_t p, const Access& earlier, const Access& later) {
    report(
        FindingKind::ReceivesRace, p, later.word, later.start,
        "the receive at word " + std::to_string(later.word) + " (" + window_text(later) +
            ") writes bytes " +
            bytes_text(std::max(earlier.first, later.first), std::min(earlier.last, later.last)) +
            " while the receive at word " + std::to_string(earlier.word) + " still writes them (" +
            window_text(earlier) + ")");
  }

  void overwrite(std::uint32_t p, const Access& earlier, const Access& later) {
    report(
        FindingKind::OverwrittenReceive, p, later.word, later.start,
        "the receive at word " + std::to_string(later.word) + " (" + window_text(later) +
            ") overwrites bytes " +
            bytes_text(std::max(earlier.first, later.first), std::min(earlier.last, later.last)) +
            " that the receive at word " + std::to_string(earlier.word) + " wrote (" +
            window_text(earlier) + "), and no send of this tile read them in between");
  }
};

}  // namespace

void check_memory(CheckRecords& records) {
  MemoryPass pass(records);
  for (std::uint32_t p = 0; p < records.set.programs.size(); ++p) pass.check_memory(p);
}

}  // namespace loomwire::checking
