// The trace of a program set (Trace Event Format JSON, one cycle shown as one microsecond): one
// thread per program with a slice per piece of its timeline, and a flow from each send to the
// receives that take it (matched by the select relation the checker proves).
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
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
using picturing::window_end;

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
  std::uint64_t landing = 0;  // the last cycle of the data stage (of the selecting XPIC without)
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
    std::uint64_t landing = 0;
  };
  std::vector<Select> selects;
  for (std::uint32_t p = 0; p < set.programs.size(); ++p) {
    bool in_stage = false;  // the pieces since this program's last select are its data stage
    for_each_piece(set.programs[p].words, [&](const Piece& piece) {
      if (piece.activity == Activity::Data && in_stage) {
        selects.back().landing = piece.end - 1;
        return;
      }
      in_stage = false;
      if (piece.decoded.kind == InstructionKind::Send)
        sends[p].emplace_back(piece.start, piece.index);
      if (piece.activity == Activity::Select) {
        selects.push_back({p, piece.index, piece.end, piece.decoded.selector, piece.end - 1});
        in_stage = true;
      }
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
  detail::match_receives(
      selects, read, first_program, send_at,
      [&](const Select& select, const detail::ReceiveMatch& found) {
        if (found.outcome != detail::Selected::Send) return;
        const auto& [start, word] = sends[found.sender_program][found.send];
        Match match{found.sender_program, select.program, word, select.word, start,
                    select.landing,       std::nullopt};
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

// The cycles [first, end) a trace keeps, and whether a window cuts them.
struct Span {
  std::uint64_t first = 0, end = UINT64_MAX;
  [[nodiscard]] bool holds(std::uint64_t cycle) const { return cycle >= first && cycle < end; }
};

Span span_of(const PictureWindow& window) {
  if (!window.cycles) return {};
  // A window to the largest cycle keeps it too: no word reaches it, so nothing is lost.
  return {window.cycles->first, window_end(*window.cycles)};
}

// Which programs of `set` the window keeps, by index.
std::vector<bool> kept_indices(const ProgramSet& set, const std::vector<const TileProgram*>& kept) {
  std::vector<bool> keep(set.programs.size(), false);
  for (const TileProgram* program : kept)
    keep[static_cast<std::size_t>(program - set.programs.data())] = true;
  return keep;
}

void write_other_data(TraceWriter& w, const TraceOptions& options, bool aggregated) {
  w.raw("\n],\"otherData\":{\"time_unit\":\"one cycle shown as one microsecond\"");
  if (aggregated) {
    w.raw(",\"tiles_per_track\":");
    w.number(options.group);
    w.raw(",\"cycles_per_bucket\":");
    w.number(options.bucket);
  }
  w.raw("}}\n");
}

bool write_plain_trace(TraceWriter& w, const ProgramSet& set, const TraceSources& sources,
                       const TraceOptions& options, const std::vector<const TileProgram*>& kept) {
  const Matches matches = match_sends(set, sources);
  const std::vector<bool> keep = kept_indices(set, kept);
  const Span span = span_of(options.window);
  // A flow is written when both its ends are kept.
  const auto flow_kept = [&](const Match& match) {
    return keep[match.send_program] && keep[match.receive_program] &&
           span.holds(match.send_start) && span.holds(match.landing);
  };
  const auto write_flow = [&](std::string_view phase, std::uint32_t id, std::uint64_t thread,
                              std::uint64_t cycle) {
    w.raw(",\n{\"name\":\"transfer\",\"cat\":\"flow\",\"ph\":\"");
    w.raw(phase);
    w.raw(phase == "f" ? "\",\"bp\":\"e\",\"id\":" : "\",\"id\":");
    w.number(id);
    w.raw(",\"pid\":");
    w.number(PROCESS_ID);
    w.raw(",\"tid\":");
    w.number(thread);
    w.raw(",\"ts\":");
    w.number(cycle);
    w.raw("}");
  };
  w.raw("{\"traceEvents\":[\n");
  write_metadata(w, "process_name", 0, "name", &set.title, 0);
  std::size_t next_send = 0, next_receive = 0;
  for (std::uint32_t p = 0; p < set.programs.size(); ++p) {
    const TileProgram& program = set.programs[p];
    const std::uint64_t thread = std::uint64_t{p} + 1;
    if (keep[p]) {
      const std::string heading = tile_heading(program);
      w.raw(",\n");
      write_metadata(w, "thread_name", thread, "name", &heading, 0);
      w.raw(",\n");
      write_metadata(w, "thread_sort_index", thread, "sort_index", nullptr, thread);
    }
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
      if (keep[p] && piece.end > span.first && piece.start < span.end) {
        const std::uint64_t start = std::max(piece.start, span.first);
        const std::uint64_t end = std::min(piece.end, span.end);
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
        w.number(start);
        w.raw(",\"dur\":");
        w.number(end - start);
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
        if (start != piece.start || end != piece.end) w.raw(",\"cut\":1");
        w.raw("}}");
      }
      // The flows of this word, written whether or not its slice is: a receive's flow ends in
      // its data stage, which a window can keep without the selecting XPIC.
      for (std::size_t k = first_send; k < next_send; ++k) {
        const Match& match = matches.all[matches.by_send[k]];
        if (flow_kept(match)) write_flow("s", matches.by_send[k], thread, match.send_start);
      }
      for (std::size_t k = first_receive; k < next_receive; ++k) {
        const Match& match = matches.all[matches.by_receive[k]];
        if (flow_kept(match)) write_flow("f", matches.by_receive[k], thread, match.landing);
      }
    });
  }
  write_other_data(w, options, false);
  return w.flush();
}

// Pictures - Trace: aggregated tracks

constexpr std::size_t ACTIVITIES = 5;

std::size_t activity_slot(Activity activity) { return static_cast<std::size_t>(activity); }

constexpr std::array<Activity, ACTIVITIES> ACTIVITY_ORDER = {
    Activity::Send, Activity::Select, Activity::Data, Activity::Idle, Activity::Other};

using Counts = std::array<std::uint64_t, ACTIVITIES>;

// The slices of one track: stretches of cycles with the tile-cycles each activity takes in
// them. Stretches that follow one another with the same counts per bucket become one slice.
class TrackSlices {
 public:
  TrackSlices(TraceWriter& w, std::uint64_t thread, std::size_t tiles)
      : w_(w), thread_(thread), tiles_(tiles) {}

  // `buckets` buckets of `length` cycles each from `start`, each with `per_bucket`.
  void add(std::uint64_t start, std::uint64_t length, std::uint64_t buckets,
           const Counts& per_bucket) {
    const std::uint64_t end = start + length * buckets;
    if (open_ && end_ == start && length_ == length && per_bucket_ == per_bucket) {
      end_ = end;
      for (std::size_t a = 0; a < ACTIVITIES; ++a) total_[a] += per_bucket[a] * buckets;
      return;
    }
    flush();
    if (per_bucket == Counts{}) return;
    open_ = true;
    start_ = start;
    end_ = end;
    length_ = length;
    per_bucket_ = per_bucket;
    for (std::size_t a = 0; a < ACTIVITIES; ++a) total_[a] = per_bucket[a] * buckets;
  }

  void flush() {
    if (!open_) return;
    open_ = false;
    std::size_t most = 0;
    for (std::size_t a = 1; a < ACTIVITIES; ++a) {
      if (total_[a] > total_[most]) most = a;
    }
    w_.raw(",\n{\"name\":\"");
    w_.raw(activity_name(ACTIVITY_ORDER[most]));
    w_.raw("\",\"cat\":\"aggregate\",\"ph\":\"X\",\"pid\":");
    w_.number(PROCESS_ID);
    w_.raw(",\"tid\":");
    w_.number(thread_);
    w_.raw(",\"ts\":");
    w_.number(start_);
    w_.raw(",\"dur\":");
    w_.number(end_ - start_);
    w_.raw(",\"args\":{\"tiles\":");
    w_.number(tiles_);
    for (std::size_t a = 0; a < ACTIVITIES; ++a) {
      w_.raw(",\"");
      w_.raw(activity_name(ACTIVITY_ORDER[a]));
      w_.raw("\":");
      w_.number(total_[a]);
    }
    w_.raw("}}");
  }

 private:
  TraceWriter& w_;
  std::uint64_t thread_;
  std::size_t tiles_;
  bool open_ = false;
  std::uint64_t start_ = 0, end_ = 0, length_ = 0;
  Counts per_bucket_{}, total_{};
};

// One track: the pieces of `programs`, cut to `span`, counted per bucket of `bucket` cycles from
// the span's first cycle (per stretch of unchanged counts when `bucket` is 0).
void write_track(TraceWriter& w, std::uint64_t thread, std::span<const TileProgram* const> programs,
                 Span span, std::uint64_t bucket) {
  struct Edge {
    std::uint64_t cycle = 0;
    std::uint8_t slot = 0;
    bool opens = false;
  };
  std::vector<Edge> edges;
  for (const TileProgram* program : programs) {
    for_each_piece(program->words, [&](const Piece& piece) {
      if (piece.end <= span.first || piece.start >= span.end) return;
      const auto slot = static_cast<std::uint8_t>(activity_slot(piece.activity));
      edges.push_back({std::max(piece.start, span.first), slot, true});
      edges.push_back({std::min(piece.end, span.end), slot, false});
    });
  }
  std::sort(edges.begin(), edges.end(),
            [](const Edge& a, const Edge& b) { return a.cycle < b.cycle; });

  TrackSlices slices(w, thread, programs.size());
  const std::uint64_t length = bucket == 0 ? 1 : bucket;
  // The bucket being filled: its index from the span's first cycle, its tile-cycles.
  std::optional<std::uint64_t> filling;
  Counts filled{};
  const auto bucket_start = [&](std::uint64_t index) { return span.first + index * length; };
  // The end of bucket `index`: the next bucket's start, or the span's end when that comes first
  // (or the next start passes 2^64 - 1).
  const auto bucket_end = [&](std::uint64_t index) {
    const std::uint64_t start = bucket_start(index);
    return start > UINT64_MAX - length ? span.end : std::min(span.end, start + length);
  };
  const auto close_filling = [&] {
    if (!filling) return;
    const std::uint64_t start = bucket_start(*filling);
    slices.add(start, bucket_end(*filling) - start, 1, filled);
    filling.reset();
    filled = {};
  };
  Counts counts{};  // programs doing each activity
  for (std::size_t e = 0; e < edges.size();) {
    const std::uint64_t from = edges[e].cycle;
    for (; e < edges.size() && edges[e].cycle == from; ++e) {
      if (edges[e].opens) {
        ++counts[edges[e].slot];
      } else {
        --counts[edges[e].slot];
      }
    }
    if (e == edges.size()) break;
    const std::uint64_t to = edges[e].cycle;
    // The cycles [from, to) with `counts`: the rest of a bucket begun, whole buckets, the start
    // of another.
    std::uint64_t at = from;
    while (at < to) {
      const std::uint64_t index = (at - span.first) / length;
      const std::uint64_t start = bucket_start(index);
      const std::uint64_t end = bucket_end(index);
      if (at == start && to >= end && end - start == length) {
        close_filling();
        const std::uint64_t whole = (to - start) / length;
        Counts per_bucket{};
        for (std::size_t a = 0; a < ACTIVITIES; ++a) per_bucket[a] = counts[a] * length;
        slices.add(start, length, whole, per_bucket);
        at = start + whole * length;
        continue;
      }
      if (filling != index) {
        close_filling();
        filling = index;
      }
      const std::uint64_t part = std::min(to, end) - at;
      for (std::size_t a = 0; a < ACTIVITIES; ++a) filled[a] += counts[a] * part;
      at += part;
    }
  }
  close_filling();
  slices.flush();
}

bool write_aggregated_trace(TraceWriter& w, const ProgramSet& set, const TraceOptions& options,
                            const std::vector<const TileProgram*>& kept) {
  const Span span = span_of(options.window);
  w.raw("{\"traceEvents\":[\n");
  write_metadata(w, "process_name", 0, "name", &set.title, 0);
  const std::size_t group = options.group;
  std::uint64_t thread = 0;
  for (std::size_t first = 0; first < kept.size(); first += group) {
    const std::span<const TileProgram* const> programs(kept.data() + first,
                                                       std::min(group, kept.size() - first));
    ++thread;
    const std::string name = group == 1
                                 ? tile_heading(*programs.front())
                                 : "tiles " + std::to_string(tile_number(*programs.front())) +
                                       ".." + std::to_string(tile_number(*programs.back()));
    w.raw(",\n");
    write_metadata(w, "thread_name", thread, "name", &name, 0);
    w.raw(",\n");
    write_metadata(w, "thread_sort_index", thread, "sort_index", nullptr, thread);
    write_track(w, thread, programs, span, options.bucket);
  }
  write_other_data(w, options, true);
  return w.flush();
}

bool write_trace_to(TraceWriter& w, const ProgramSet& set, const TraceSources& sources,
                    const TraceOptions& options, const std::vector<const TileProgram*>& kept) {
  if (options.group > 1 || options.bucket > 0) return write_aggregated_trace(w, set, options, kept);
  return write_plain_trace(w, set, sources, options, kept);
}

// The programs the options keep, or why there are none to trace.
PictureResult<std::vector<const TileProgram*>> traced_programs(const ProgramSet& set,
                                                               const TraceOptions& options) {
  if (options.group == 0)
    return std::unexpected(PictureError{"group 0: a track holds at least one tile"});
  return picturing::kept_programs(set, options.window);
}

}  // namespace

void write_trace(std::string& out, const ProgramSet& set, const TraceSources& sources) {
  const TraceOptions options;
  const auto kept = traced_programs(set, options);
  if (!kept) return;  // never: without a window every program is kept
  TraceWriter writer(out);
  (void)write_trace_to(writer, set, sources, options, *kept);
}

bool write_trace(std::ostream& out, const ProgramSet& set, const TraceSources& sources) {
  return write_trace(out, set, sources, TraceOptions{}).has_value();
}

std::optional<PictureError> trace_problem(const ProgramSet& set, const TraceOptions& options) {
  auto kept = traced_programs(set, options);
  if (!kept) return kept.error();
  return std::nullopt;
}

PictureResult<void> write_trace(std::string& out, const ProgramSet& set,
                                const TraceSources& sources, const TraceOptions& options) {
  const auto kept = traced_programs(set, options);
  if (!kept) return std::unexpected(kept.error());
  TraceWriter writer(out);
  (void)write_trace_to(writer, set, sources, options, *kept);
  return {};
}

PictureResult<void> write_trace(std::ostream& out, const ProgramSet& set,
                                const TraceSources& sources, const TraceOptions& options) {
  const auto kept = traced_programs(set, options);
  if (!kept) return std::unexpected(kept.error());
  std::string buffer;
  buffer.reserve(TRACE_CHUNK_BYTES + 4096);
  TraceWriter writer(buffer, out);
  if (!write_trace_to(writer, set, sources, options, *kept))
    return std::unexpected(PictureError{"the trace could not be written: the output failed"});
  return {};
}

}  // namespace loomwire
