// The trace of a program set (Trace Event Format JSON, one cycle shown as one microsecond): one
// thread per program with a slice per piece of its timeline, and a flow from each send to the
// receives that take it (matched by the select relation the checker proves).
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exchange_match.hpp"
#include "loomwire/disassemble.hpp"
#include "loomwire/pictures.hpp"
#include "loomwire/timing.hpp"
#include "loomwire/topology.hpp"
#include "pictures_common.hpp"
#include "text_layer.hpp"

namespace loomwire {
namespace {

using picturing::Activity;
using picturing::for_each_piece;
using picturing::hex_word;
using picturing::Piece;
using picturing::tile_number;

// Pictures - Trace: JSON text

// Where a trace goes: appended to a string, or collected and written to a stream in pieces.
class TraceWriter {
 public:
  explicit TraceWriter(std::string& out) : out_(out) {}
  TraceWriter(std::string& buffer, std::ostream& stream) : out_(buffer), stream_(&stream) {}

  void raw(std::string_view text) {
    out_ += text;
    if (stream_ != nullptr && out_.size() >= TRACE_CHUNK_BYTES) flush();
  }
  void number(std::uint64_t value) {
    std::string digits;
    detail::append_decimal(digits, value);
    raw(digits);
  }
  // `text` as a JSON string: quotes, backslashes and control characters escaped (as \u00XX),
  // each byte of ill-formed UTF-8 replaced with U+FFFD.
  void string(std::string_view text) {
    std::string quoted;
    detail::append_json_string(quoted, text, {.short_escapes = false, .replace_each_byte = true});
    raw(quoted);
  }
  bool flush() {
    if (stream_ == nullptr) return true;
    stream_->write(out_.data(), static_cast<std::streamsize>(out_.size()));
    out_.clear();
    return static_cast<bool>(*stream_);
  }

 private:
  std::string& out_;
  std::ostream* stream_ = nullptr;
};

// Pictures - Trace: sends matched to receives

struct Match {
  std::uint32_t send_program = 0, receive_program = 0;
  std::size_t send_word = 0, receive_word = 0;
  std::uint64_t send_start = 0;
  std::uint64_t arrival = 0;  // the last cycle of the selecting XPIC
  std::optional<std::uint32_t> transfer;
};

struct Matches {
  std::vector<Match> all;                 // flow ids are indices in here
  std::vector<std::uint32_t> by_send;     // sorted by send program and word
  std::vector<std::uint32_t> by_receive;  // sorted by receive program and word
};

Matches match_sends(const ProgramSet& set, const TraceSources& sources) {
  std::unordered_map<std::uint32_t, std::uint32_t> program_of;  // physical -> first program
  std::unordered_map<std::uint32_t, std::uint32_t> physical_of_logical;
  for (std::uint32_t p = 0; p < set.programs.size(); ++p) {
    program_of.emplace(set.programs[p].physical, p);
    if (const std::optional<std::uint16_t> logical = set.programs[p].logical)
      physical_of_logical.emplace(*logical, set.programs[p].physical);
  }
  // Every send's start cycle, per program, in order (the cycles only grow).
  std::vector<std::vector<std::pair<std::uint64_t, std::size_t>>> sends(set.programs.size());
  struct Select {
    std::uint32_t program = 0;
    std::size_t word = 0;
    std::uint64_t end = 0;
    std::uint32_t selector = 0;
  };
  std::vector<Select> selects;
  for (std::uint32_t p = 0; p < set.programs.size(); ++p) {
    for_each_timed_word(set.programs[p].words, [&](std::size_t index, Word word,
                                                   std::uint64_t start, std::uint32_t advance) {
      if (advance == 0) return;
      const DecodedInstruction decoded = decode(word);
      if (decoded.kind == InstructionKind::Send) sends[p].emplace_back(start, index);
      if (decoded.kind == InstructionKind::XpicDelay && decoded.selector != DATA_STAGE_SELECTOR)
        selects.push_back({p, index, start + advance, decoded.selector});
    });
  }
  // The transfer of each send the sources name, by its tile and start cycle.
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> transfer_of;
  const std::size_t named = std::min(sources.transfers.size(), sources.placements.size());
  for (std::uint32_t t = 0; t < named; ++t) {
    const auto physical = physical_of_logical.find(sources.transfers[t].sender);
    if (physical == physical_of_logical.end()) continue;
    const auto program = program_of.find(physical->second);
    if (program == program_of.end()) continue;
    transfer_of.emplace(std::pair{program->second, std::uint64_t{sources.placements[t].send_start}},
                        t);
  }

  Matches matches;
  const auto first_program = [&program_of](std::uint32_t tile) -> std::optional<std::uint32_t> {
    const auto found = program_of.find(tile);
    if (found == program_of.end()) return std::nullopt;
    return found->second;
  };
  const auto send_at = [&sends](std::uint32_t program,
                                std::uint64_t cycle) -> std::optional<std::uint32_t> {
    const auto& candidates = sends[program];
    const auto found =
        std::lower_bound(candidates.begin(), candidates.end(), std::pair{cycle, std::size_t{0}});
    if (found == candidates.end() || found->first != cycle) return std::nullopt;
    return static_cast<std::uint32_t>(found - candidates.begin());
  };
  const auto read = [&set](const Select& select) {
    return std::tuple{std::uint32_t{set.programs[select.program].physical}, select.selector,
                      select.end};
  };
  detail::match_receives(selects, read, first_program, send_at,
                         [&](const Select& select, const detail::ReceiveMatch& found) {
    if (found.outcome != detail::Selected::Send) return;
    const auto& [start, word] = sends[found.sender_program][found.send];
    Match match{found.sender_program, select.program, word, select.word,
                start,                select.end - 1, std::nullopt};
    if (const auto t = transfer_of.find({found.sender_program, start}); t != transfer_of.end())
      match.transfer = t->second;
    matches.all.push_back(match);
  });
  const auto count = static_cast<std::uint32_t>(matches.all.size());
  for (std::uint32_t m = 0; m < count; ++m) {
    matches.by_send.push_back(m);
    matches.by_receive.push_back(m);
  }
  std::stable_sort(
      matches.by_send.begin(), matches.by_send.end(), [&](std::uint32_t a, std::uint32_t b) {
        const Match& x = matches.all[a];
        const Match& y = matches.all[b];
        return std::pair{x.send_program, x.send_word} < std::pair{y.send_program, y.send_word};
      });
  // Selects were gathered program by program, word by word: already in receive order.
  return matches;
}

// Pictures - Trace: events

constexpr std::uint64_t PROCESS_ID = 1;

std::string_view activity_name(Activity activity) {
  return name_in(enum_names(activity), activity, "other");
}

std::string_view activity_category(Activity activity) {
  for (const EnumName<Activity>& row : enum_names(activity)) {
    if (row.value == activity) return row.meaning;
  }
  return "other";
}

void write_metadata(TraceWriter& w, std::string_view name, std::uint64_t thread,
                    std::string_view key, const std::string* text, std::uint64_t number) {
  w.raw("{\"name\":\"");
  w.raw(name);
  w.raw("\",\"ph\":\"M\",\"pid\":");
  w.number(PROCESS_ID);
  w.raw(",\"tid\":");
  w.number(thread);
  w.raw(",\"args\":{\"");
  w.raw(key);
  w.raw("\":");
  if (text != nullptr) {
    w.string(*text);
  } else {
    w.number(number);
  }
  w.raw("}}");
}

std::uint64_t tile_of(const TileProgram& program) { return tile_number(program); }

bool write_trace_to(TraceWriter& w, const ProgramSet& set, const TraceSources& sources) {
  const Matches matches = match_sends(set, sources);
  w.raw("{\"traceEvents\":[\n");
  write_metadata(w, "process_name", 0, "name", &set.title, 0);
  std::size_t next_send = 0, next_receive = 0;
  for (std::uint32_t p = 0; p < set.programs.size(); ++p) {
    const TileProgram& program = set.programs[p];
    const std::uint64_t thread = std::uint64_t{p} + 1;
    const std::string heading = tile_heading(program);
    w.raw(",\n");
    write_metadata(w, "thread_name", thread, "name", &heading, 0);
    w.raw(",\n");
    write_metadata(w, "thread_sort_index", thread, "sort_index", nullptr, thread);
    std::string send_args;  // what the last send's slice said of its receivers and transfer
    for_each_piece(program.words, [&](const Piece& piece) {
      // The matches of this word: a send's receives, or the receive's send.
      const auto first_send = next_send;
      while (next_send < matches.by_send.size() &&
             matches.all[matches.by_send[next_send]].send_program == p &&
             matches.all[matches.by_send[next_send]].send_word == piece.index)
        ++next_send;
      const auto first_receive = next_receive;
      while (next_receive < matches.by_receive.size() &&
             matches.all[matches.by_receive[next_receive]].receive_program == p &&
             matches.all[matches.by_receive[next_receive]].receive_word == piece.index)
        ++next_receive;
      w.raw(",\n{\"name\":\"");
      w.raw(piece.activity == Activity::Other ? mnemonic(piece.decoded.kind)
                                              : activity_name(piece.activity));
      w.raw("\",\"cat\":\"");
      w.raw(activity_category(piece.activity));
      w.raw("\",\"ph\":\"X\",\"pid\":");
      w.number(PROCESS_ID);
      w.raw(",\"tid\":");
      w.number(thread);
      w.raw(",\"ts\":");
      w.number(piece.start);
      w.raw(",\"dur\":");
      w.number(piece.end - piece.start);
      w.raw(",\"args\":{\"index\":");
      w.number(piece.index);
      w.raw(",\"word\":\"");
      w.raw(hex_word(piece.word));
      w.raw("\",\"text\":");
      w.string(format(piece.decoded));
      w.raw(",\"kind\":\"");
      w.raw(kind_id(piece.decoded.kind));
      w.raw("\",\"tile\":");
      w.number(tile_of(program));
      // A send's receivers and transfer; its continuation goes to the same.
      if (piece.decoded.kind == InstructionKind::Send) send_args.clear();
      if (next_send > first_send) {
        std::optional<std::uint32_t> transfer;
        send_args = ",\"peers\":[";
        for (std::size_t k = first_send; k < next_send; ++k) {
          const Match& match = matches.all[matches.by_send[k]];
          if (k > first_send) send_args += ',';
          send_args += std::to_string(tile_of(set.programs[match.receive_program]));
          transfer = match.transfer;
        }
        send_args += ']';
        if (transfer) send_args += ",\"transfer\":" + std::to_string(*transfer);
      }
      if (piece.activity == Activity::Send) w.raw(send_args);
      if (next_receive > first_receive) {
        const Match& match = matches.all[matches.by_receive[first_receive]];
        w.raw(",\"peer\":");
        w.number(tile_of(set.programs[match.send_program]));
        if (match.transfer) {
          w.raw(",\"transfer\":");
          w.number(*match.transfer);
        }
      }
      w.raw("}}");
      for (std::size_t k = first_send; k < next_send; ++k) {
        w.raw(",\n{\"name\":\"transfer\",\"cat\":\"flow\",\"ph\":\"s\",\"id\":");
        w.number(matches.by_send[k]);
        w.raw(",\"pid\":");
        w.number(PROCESS_ID);
        w.raw(",\"tid\":");
        w.number(thread);
        w.raw(",\"ts\":");
        w.number(matches.all[matches.by_send[k]].send_start);
        w.raw("}");
      }
      for (std::size_t k = first_receive; k < next_receive; ++k) {
        w.raw(",\n{\"name\":\"transfer\",\"cat\":\"flow\",\"ph\":\"f\",\"bp\":\"e\",\"id\":");
        w.number(matches.by_receive[k]);
        w.raw(",\"pid\":");
        w.number(PROCESS_ID);
        w.raw(",\"tid\":");
        w.number(thread);
        w.raw(",\"ts\":");
        w.number(matches.all[matches.by_receive[k]].arrival);
        w.raw("}");
      }
    });
  }
  w.raw("\n],\"otherData\":{\"time_unit\":\"one cycle shown as one microsecond\"}}\n");
  return w.flush();
}

}  // namespace

void write_trace(std::string& out, const ProgramSet& set, const TraceSources& sources) {
  TraceWriter writer(out);
  (void)write_trace_to(writer, set, sources);
}

bool write_trace(std::ostream& out, const ProgramSet& set, const TraceSources& sources) {
  std::string buffer;
  buffer.reserve(TRACE_CHUNK_BYTES + 4096);
  TraceWriter writer(buffer, out);
  return write_trace_to(writer, set, sources);
}

}  // namespace loomwire
