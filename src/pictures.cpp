// Pictures of program sets: the SVG timeline, the whole-die overview and the trace. Every picture
// is built from the programs' words alone: the running sum of each word's event advance places
// it, and the select relation (a receiver's selecting XPIC ends one cycle after the data its
// sender started sending reaches the receiver's multiplexer) pairs sends with receives.
#include "loomwire/pictures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hex_text.hpp"
#include "loomwire/disassemble.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/timing.hpp"
#include "loomwire/topology.hpp"

namespace loomwire {
namespace {

// Timeline - Layout, in SVG user units (pixels)

constexpr double MARGIN = 16;
constexpr double TITLE_HEIGHT = 26;
constexpr double HORIZON_LABEL_HEIGHT = 20;
constexpr double LANE_HEIGHT = 42;
constexpr double BOX_TOP = 10;  // from the top of a lane
constexpr double BOX_HEIGHT = 22;
constexpr double AXIS_HEIGHT = 40;
constexpr double LEGEND_HEIGHT = 22;
constexpr double PLOT_PADDING = 10;  // between the lane names or the plot's end and the first box
constexpr double BREAK_WIDTH = 64;   // a stretch drawn behind a break mark
constexpr double BREAK_GAP = 8;      // the white band of a break mark
constexpr double PREFERRED_PLOT_WIDTH = 1100;
constexpr double MAX_PIXELS_PER_CYCLE = 48;  // a program of a few cycles still reads
constexpr double MIN_PIXELS_PER_CYCLE = 0.25;
constexpr double MIN_BOX_WIDTH = 1;
constexpr double MIN_TICK_SPACING = 72;
// Estimated advances of one character, generous so that text never overflows what it fits in.
constexpr double LABEL_CHAR_WIDTH = 6.1;  // 10px monospace box labels and axis numbers
constexpr double NAME_CHAR_WIDTH = 7.2;   // 12px lane names
constexpr double TITLE_CHAR_WIDTH = 8.2;  // 14px bold title
constexpr std::size_t MAX_NAME_CHARS = 40;
constexpr std::size_t MAX_TITLE_CHARS = 160;

// Timeline - Text

bool xml_char(std::uint32_t c) {
  return (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// `text` as XML character data (also safe in a quoted attribute): markup characters escaped,
// malformed UTF-8 and characters XML does not allow (control characters included) replaced with
// U+FFFD, cut to `limit` characters with an ellipsis.
std::string xml_text(std::string_view text, std::size_t limit = MAX_TITLE_CHARS) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (count == limit) {
      out += "\xE2\x80\xA6";  // an ellipsis
      break;
    }
    ++count;
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t c = 0;
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if ((lead & 0xE0U) == 0xC0U) {
      length = 2;
      c = lead & 0x1FU;
    } else if ((lead & 0xF0U) == 0xE0U) {
      length = 3;
      c = lead & 0x0FU;
    } else if ((lead & 0xF8U) == 0xF0U) {
      length = 4;
      c = lead & 0x07U;
    }
    bool valid = length != 0 && length <= text.size() - i;
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0U) != 0x80U) valid = false;
      c = (c << 6U) | (next & 0x3FU);
    }
    // Overlong forms and surrogates are malformed; xml_char rejects both and values past U+10FFFF.
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!valid || c < smallest[length] || !xml_char(c)) {
      out += REPLACEMENT;
      i += valid ? length : 1;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

// Characters `xml_text` would show, for width estimates.
std::size_t shown_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
  return std::min(count, limit + 1);
}

std::string px(double value) {
  char buffer[32];
  if (std::snprintf(buffer, sizeof buffer, "%.2f", value) < 0) return "0";
  return buffer;
}

std::string cycles_text(std::uint64_t cycles) { return std::to_string(cycles); }

std::string hex_word(Word word) { return detail::hex_text(word, 8); }

// The number a window's tile range is compared with.
std::uint64_t tile_number(const TileProgram& program) {
  return program.logical.value_or(program.physical);
}

// The range problem of one window option, named as the option is.
std::optional<PictureError> range_problem(std::string_view option,
                                          const std::optional<NumberRange>& range) {
  if (!range || range->first <= range->last) return std::nullopt;
  return PictureError{std::string(option) + " " + std::to_string(range->first) + ".." +
                      std::to_string(range->last) + ": the first is after the last"};
}

// The cycle at which the last program of `set` ends: the horizon, or the longest program.
std::uint64_t set_span(const ProgramSet& set) {
  std::uint64_t span = set.horizon.value_or(0);
  for (const TileProgram& program : set.programs) {
    std::uint64_t cycles = 0;
    for (const Word word : program.words) cycles += instruction_advance(word);
    span = std::max(span, cycles);
  }
  return span;
}

// The programs a window keeps, in the set's order; an error for a window that cannot be met.
PictureResult<std::vector<const TileProgram*>> kept_programs(const ProgramSet& set,
                                                             const PictureWindow& window) {
  if (auto problem = range_problem("tiles", window.tiles)) return std::unexpected(*problem);
  if (auto problem = range_problem("cycles", window.cycles)) return std::unexpected(*problem);
  std::vector<const TileProgram*> kept;
  for (const TileProgram& program : set.programs) {
    const std::uint64_t tile = tile_number(program);
    if (!window.tiles || (tile >= window.tiles->first && tile <= window.tiles->last))
      kept.push_back(&program);
  }
  if (window.tiles && kept.empty()) {
    return std::unexpected(PictureError{"tiles " + std::to_string(window.tiles->first) + ".." +
                                        std::to_string(window.tiles->last) +
                                        ": no program of the set is on these tiles"});
  }
  if (window.cycles) {
    const std::uint64_t span = set_span(set);
    if (window.cycles->first > span) {
      return std::unexpected(PictureError{
          "cycles " + std::to_string(window.cycles->first) + ".." +
          std::to_string(window.cycles->last) +
          ": the window starts after the set ends, at cycle " + std::to_string(span) +
          (set.horizon && *set.horizon == span ? " (its horizon)"
                                               : " (the end of its longest program)")});
    }
  }
  return kept;
}

// Timeline - Word kinds

struct KindLook {
  std::string_view css_class;
  std::string_view name;  // in the legend
};

KindLook kind_look(InstructionKind kind) {
  switch (kind) {
    case InstructionKind::PlainDelay:
      return {"plain-delay", "plain delay"};
    case InstructionKind::PicDelay:
      return {"pic-delay", "PIC delay"};
    case InstructionKind::XpicDelay:
      return {"xpic-delay", "XPIC delay"};
    case InstructionKind::Send:
      return {"send", "send"};
    case InstructionKind::SendContinuation:
      return {"send-continuation", "send continuation"};
    default:
      return {"other", "other timed word"};
  }
}

constexpr std::string_view STYLE = R"(
  text { fill: #1f2328; }
  .title { font-size: 14px; font-weight: bold; }
  .role { font-size: 12px; font-weight: bold; }
  .tile { font-size: 11px; fill: #57606a; }
  .stripe { fill: #f3f5f8; }
  .grid { stroke: #e1e5ea; stroke-width: 1; }
  .word rect { stroke-width: 0.75; }
  .word text, .tick text { font-family: 'DejaVu Sans Mono', Menlo, Consolas, monospace;
                           font-size: 10px; }
  .plain-delay rect { fill: #d0d5dc; stroke: #8c959f; }
  .pic-delay rect { fill: #8fc5ec; stroke: #3f7fb0; }
  .xpic-delay rect { fill: #bba7e0; stroke: #7456ad; }
  .send rect { fill: #f08a24; stroke: #a65406; }
  .send-continuation rect { fill: #ffc98f; stroke: #c77a1c; }
  .other rect { fill: #ffffff; stroke: #57606a; stroke-dasharray: 3 2; }
  .untimed path { fill: #424a53; }
  .axis line, .tick line { stroke: #57606a; stroke-width: 1; }
  .tick text { fill: #424a53; text-anchor: middle; }
  .break polygon { fill: #ffffff; stroke: none; }
  .break polyline { fill: none; stroke: #57606a; stroke-width: 1; }
  .horizon line { stroke: #cf222e; stroke-width: 1.5; stroke-dasharray: 5 3; }
  .horizon text { fill: #cf222e; font-size: 11px; text-anchor: middle; }
  .legend text { font-size: 11px; fill: #424a53; }
)";

// Timeline - Lanes

struct Box {
  std::size_t index = 0;
  Word word = 0;
  DecodedInstruction decoded;
  std::uint64_t start = 0, end = 0;            // cycles from the program's start, end exclusive
  std::uint64_t word_start = 0, word_end = 0;  // the whole word's cycles, before any cut
  bool cut = false;                            // shortened by the cycle window
};

// Consecutive words that take no time, all at one cycle.
struct Marker {
  std::uint64_t cycle = 0;
  std::vector<std::size_t> indices;
};

struct Lane {
  const TileProgram* program = nullptr;
  std::vector<Box> boxes;
  std::vector<Marker> markers;
};

// The boxes and markers of `program`, those outside `cycles` left out and those reaching over
// its edges cut there.
Lane lane_of(const TileProgram& program, const std::optional<NumberRange>& cycles) {
  Lane lane;
  lane.program = &program;
  std::uint64_t cycle = 0;  // cannot overflow: each word adds at most 2^19
  const std::uint64_t from = cycles ? cycles->first : 0;
  // One past the window's last cycle; the window's last cycle may be the largest number.
  const std::uint64_t to = cycles ? cycles->last : UINT64_MAX;
  for (std::size_t index = 0; index < program.words.size(); ++index) {
    const Word word = program.words[index];
    const std::uint32_t advance = instruction_advance(word);
    if (advance == 0) {
      if (cycle < from || cycle > to) continue;
      if (lane.markers.empty() || lane.markers.back().cycle != cycle)
        lane.markers.push_back({cycle, {}});
      lane.markers.back().indices.push_back(index);
      continue;
    }
    const std::uint64_t end = cycle + advance;
    if (end > from && cycle <= to) {
      const std::uint64_t shown_start = std::max(cycle, from);
      const std::uint64_t shown_end = to == UINT64_MAX ? end : std::min(end, to + 1);
      lane.boxes.push_back({index, word, decode(word), shown_start, shown_end, cycle, end,
                            shown_start != cycle || shown_end != end});
    }
    cycle = end;
  }
  return lane;
}

// The words of `programs` that a timeline with the cycle window `cycles` draws, as lane_of keeps
// them; counted without keeping any, stopping once past `limit`.
std::uint64_t drawn_words(const std::vector<const TileProgram*>& programs,
                          const std::optional<NumberRange>& cycles, std::uint64_t limit) {
  const std::uint64_t from = cycles ? cycles->first : 0;
  const std::uint64_t to = cycles ? cycles->last : UINT64_MAX;
  std::uint64_t count = 0;
  for (const TileProgram* program : programs) {
    std::uint64_t cycle = 0;
    for (const Word word : program->words) {
      const std::uint64_t end = cycle + instruction_advance(word);
      if (end == cycle ? cycle >= from && cycle <= to : end > from && cycle <= to) ++count;
      cycle = end;
    }
    if (count > limit) break;
  }
  return count;
}

std::string lane_name(const TileProgram& program) {
  return program.logical ? "tile " + std::to_string(*program.logical) + ", physical " +
                               std::to_string(program.physical)
                         : "physical tile " + std::to_string(program.physical);
}

// Timeline - Axis

// The cycle axis: linear between the cycles at which something starts or ends, except that a
// stretch longer than TIMELINE_BREAK_CYCLES takes a fixed width.
class Axis {
 public:
  struct Segment {
    std::uint64_t from = 0, to = 0;
    double x_from = 0, x_to = 0;
    bool broken = false;
  };

  Axis(std::vector<std::uint64_t> cycles, double x_start, std::uint64_t origin = 0)
      : x_start_(x_start) {
    cycles.push_back(origin);
    std::sort(cycles.begin(), cycles.end());
    cycles.erase(std::unique(cycles.begin(), cycles.end()), cycles.end());
    points_ = std::move(cycles);
    std::uint64_t linear_cycles = 0;
    for (std::size_t i = 0; i + 1 < points_.size(); ++i) {
      const std::uint64_t length = points_[i + 1] - points_[i];
      if (length <= TIMELINE_BREAK_CYCLES) linear_cycles += length;
    }
    scale_ = linear_cycles == 0
                 ? MAX_PIXELS_PER_CYCLE
                 : std::clamp(PREFERRED_PLOT_WIDTH / static_cast<double>(linear_cycles),
                              MIN_PIXELS_PER_CYCLE, MAX_PIXELS_PER_CYCLE);
    double x = x_start;
    for (std::size_t i = 0; i + 1 < points_.size(); ++i) {
      const std::uint64_t length = points_[i + 1] - points_[i];
      const bool broken = length > TIMELINE_BREAK_CYCLES;
      const double width = broken ? BREAK_WIDTH : static_cast<double>(length) * scale_;
      segments_.push_back({points_[i], points_[i + 1], x, x + width, broken});
      x += width;
    }
  }

  // The x of `cycle`; exact for every cycle the axis was built from and for every cycle outside
  // the broken stretches.
  double x(std::uint64_t cycle) const {
    const auto it = std::lower_bound(segments_.begin(), segments_.end(), cycle,
                                     [](const Segment& s, std::uint64_t c) { return s.to < c; });
    if (it == segments_.end()) return end_x();
    if (cycle <= it->from) return it->x_from;
    const double fraction =
        static_cast<double>(cycle - it->from) / static_cast<double>(it->to - it->from);
    return it->x_from + fraction * (it->x_to - it->x_from);
  }

  double start_x() const { return x_start_; }
  double end_x() const { return segments_.empty() ? x_start_ : segments_.back().x_to; }
  double scale() const { return scale_; }
  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<std::uint64_t>& points() const { return points_; }

  // The break marks strictly inside [from, to].
  std::vector<const Segment*> breaks_within(std::uint64_t from, std::uint64_t to) const {
    std::vector<const Segment*> found;
    auto it = std::lower_bound(segments_.begin(), segments_.end(), from,
                               [](const Segment& s, std::uint64_t c) { return s.from < c; });
    for (; it != segments_.end() && it->to <= to; ++it) {
      if (it->broken) found.push_back(&*it);
    }
    return found;
  }

 private:
  double x_start_ = 0;
  double scale_ = MAX_PIXELS_PER_CYCLE;
  std::vector<std::uint64_t> points_;
  std::vector<Segment> segments_;
};

struct Tick {
  std::uint64_t cycle = 0;
  bool labelled = false;
};

double label_half_width(std::uint64_t cycle) {
  return static_cast<double>(cycles_text(cycle).size()) * LABEL_CHAR_WIDTH / 2 + 4;
}

// A round step between ticks of at least `wanted` units: 1, 2 or 5 times a power of ten.
std::uint64_t round_step(double wanted) {
  for (std::uint64_t decade = 1;; decade *= 10) {
    for (const std::uint64_t c : {decade, 2 * decade, 5 * decade}) {
      if (static_cast<double>(c) >= wanted) return c;
    }
    if (decade > UINT64_MAX / 100) return decade;
  }
}

// a + b, or nothing when it passes 2^64 - 1.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  if (a > UINT64_MAX - b) return std::nullopt;
  return a + b;
}

// The first multiple of `step` at or after `from`, or nothing when it passes 2^64 - 1.
std::optional<std::uint64_t> first_multiple_from(std::uint64_t from, std::uint64_t step) {
  const std::uint64_t below = from / step * step;
  return below == from ? std::optional<std::uint64_t>(from) : checked_add(below, step);
}

// The ticks of the axis: both ends of every linear stretch between breaks, then round numbers
// spaced at least MIN_TICK_SPACING apart where their labels do not collide. An end whose label
// would collide keeps its tick mark without a label.
std::vector<Tick> axis_ticks(const Axis& axis) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // linear stretches [from, to]
  const std::vector<std::uint64_t>& points = axis.points();
  runs.emplace_back(points.front(), points.front());
  for (const Axis::Segment& segment : axis.segments()) {
    if (segment.broken) {
      runs.emplace_back(segment.to, segment.to);
    } else {
      runs.back().second = segment.to;
    }
  }

  std::map<std::uint64_t, bool> ticks;
  std::map<double, double> taken;  // label extents, left to right
  const auto place = [&](std::uint64_t cycle) {
    const double centre = axis.x(cycle), half = label_half_width(cycle);
    const auto after = taken.lower_bound(centre - half);
    if (after != taken.end() && after->first < centre + half) return false;
    if (after != taken.begin() && std::prev(after)->second > centre - half) return false;
    taken.emplace(centre - half, centre + half);
    return true;
  };
  for (const auto& [from, to] : runs) {
    ticks[from] = place(from);
    if (to != from) ticks[to] = place(to);
  }

  const std::uint64_t step = round_step(MIN_TICK_SPACING / axis.scale());
  for (const auto& [from, to] : runs) {
    // Round numbers from the first at or after `from`, stopping before one would pass 2^64 - 1.
    std::optional<std::uint64_t> cycle = first_multiple_from(from, step);
    for (; cycle && *cycle < to; cycle = checked_add(*cycle, step)) {
      if (!ticks.contains(*cycle) && place(*cycle)) ticks[*cycle] = true;
    }
  }
  std::vector<Tick> out;
  out.reserve(ticks.size());
  for (const auto& [cycle, labelled] : ticks) out.push_back({cycle, labelled});
  return out;
}

// Timeline - Drawing

// A zig-zag band from `top` to `bottom` centred on `x`: white, edged by two zig-zag lines.
std::string break_mark(double x, double top, double bottom) {
  std::vector<std::pair<double, double>> edge;  // the left edge, top to bottom
  bool out = false;
  for (int step = 0;; ++step) {
    const double y = top + 5.0 * step;
    edge.emplace_back(x - BREAK_GAP / 2 + (out ? 2.5 : -2.5), std::min(y, bottom));
    out = !out;
    if (y >= bottom) break;
  }
  std::string left, right, band_back;
  for (const auto& [edge_x, y] : edge) {
    left += px(edge_x) + "," + px(y) + " ";
    const std::string point = px(edge_x + BREAK_GAP) + "," + px(y) + " ";
    right += point;
    band_back.insert(0, point);
  }
  return "<polygon points=\"" + left + band_back + "\"/><polyline points=\"" + left +
         "\"/><polyline points=\"" + right + "\"/>";
}

// The widest stretch of a box that no break mark crosses: its centre and width.
std::pair<double, double> label_room(const Axis& axis, const Box& box) {
  std::vector<double> edges{axis.x(box.start)};
  for (const Axis::Segment* segment : axis.breaks_within(box.start, box.end)) {
    const double middle = (segment->x_from + segment->x_to) / 2;
    edges.push_back(middle - BREAK_GAP / 2 - 3);
    edges.push_back(middle + BREAK_GAP / 2 + 3);
  }
  edges.push_back(axis.x(box.end));
  std::pair<double, double> best{edges.front(), 0};
  for (std::size_t i = 0; i + 1 < edges.size(); i += 2) {
    const double width = edges[i + 1] - edges[i];
    if (width > best.second) best = {(edges[i] + edges[i + 1]) / 2, width};
  }
  return best;
}

// The longest of the box's texts that fits in `room` pixels, down to its bare cycle count, or
// nothing.
std::string box_label(const Box& box, double room) {
  const std::string candidates[] = {
      format(box.decoded),
      std::string(mnemonic(box.decoded.kind)) + " " + cycles_text(box.end - box.start),
      std::string(mnemonic(box.decoded.kind)), cycles_text(box.end - box.start)};
  for (const std::string& text : candidates) {
    if (static_cast<double>(text.size()) * LABEL_CHAR_WIDTH + 6 <= room) return text;
  }
  return {};
}

// Built by appending: GCC 12 warns (-Wrestrict, falsely) on the chain of `+` this once was.
std::string attribute(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(name.size() + value.size() + 4);
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
  return out;
}

// Where everything of one picture goes: the lanes, the axis and the plot's edges in pixels.
struct Layout {
  const ProgramSet* set = nullptr;
  PictureWindow window;
  std::vector<Lane> lanes;
  bool other_words = false;    // some box is no exchange word
  bool untimed_words = false;  // some lane has words that take no time
  std::optional<Axis> axis;
  std::vector<Tick> ticks;
  double plot_left = 0, plot_right = 0, plot_top = 0, plot_bottom = 0;
  std::string title;

  [[nodiscard]] double lane_top(std::size_t lane) const {
    return plot_top + LANE_HEIGHT * static_cast<double>(lane);
  }
  [[nodiscard]] double legend_y() const { return plot_bottom + AXIS_HEIGHT; }
  [[nodiscard]] double height() const { return legend_y() + LEGEND_HEIGHT + MARGIN; }
};

// The cycle window's end, one past its last cycle (its last cycle when that is the largest).
std::uint64_t window_end(const NumberRange& cycles) {
  return cycles.last == UINT64_MAX ? cycles.last : cycles.last + 1;
}

// Whether the horizon line falls inside the picture.
bool horizon_shown(const ProgramSet& set, const PictureWindow& window) {
  if (!set.horizon) return false;
  return !window.cycles ||
         (*set.horizon >= window.cycles->first && *set.horizon <= window_end(*window.cycles));
}

Layout lay_out(const ProgramSet& set, const std::vector<const TileProgram*>& programs,
               const PictureWindow& window) {
  Layout layout;
  layout.set = &set;
  layout.window = window;
  std::vector<std::uint64_t> cycles;
  if (window.cycles) cycles.push_back(window_end(*window.cycles));
  for (const TileProgram* program : programs) {
    layout.lanes.push_back(lane_of(*program, window.cycles));
    for (const Box& box : layout.lanes.back().boxes) {
      cycles.push_back(box.start);
      cycles.push_back(box.end);
      layout.other_words = layout.other_words || kind_look(box.decoded.kind).css_class == "other";
    }
    for (const Marker& marker : layout.lanes.back().markers) cycles.push_back(marker.cycle);
    layout.untimed_words = layout.untimed_words || !layout.lanes.back().markers.empty();
  }
  if (set.horizon && horizon_shown(set, window)) cycles.push_back(*set.horizon);

  double name_width = 120;
  for (const TileProgram* program : programs) {
    const double role = static_cast<double>(shown_chars(role_text(*program), MAX_NAME_CHARS));
    const double tile = static_cast<double>(lane_name(*program).size());
    name_width = std::max(name_width, std::max(role, tile) * NAME_CHAR_WIDTH);
  }
  layout.plot_left = MARGIN + name_width;
  layout.axis.emplace(std::move(cycles), layout.plot_left + PLOT_PADDING,
                      window.cycles ? window.cycles->first : 0);
  layout.ticks = axis_ticks(*layout.axis);
  layout.plot_right = layout.axis->end_x() + PLOT_PADDING;
  layout.plot_top = MARGIN + TITLE_HEIGHT + HORIZON_LABEL_HEIGHT;
  layout.plot_bottom = layout.lane_top(layout.lanes.size());
  layout.title =
      set.title.empty()
          ? "exchange timeline: " + std::to_string(set.programs.size()) +
                (set.programs.size() == 1 ? " program" : " programs") +
                (set.horizon ? ", horizon " + cycles_text(*set.horizon) + " cycles" : std::string())
          : set.title;
  if (window.tiles) {
    layout.title += ", tiles " + std::to_string(window.tiles->first) + ".." +
                    std::to_string(window.tiles->last);
  }
  if (window.cycles) {
    layout.title +=
        ", cycles " + cycles_text(window.cycles->first) + ".." + cycles_text(window.cycles->last);
  }
  return layout;
}

// The legend, laid out left to right, and the x where it ends.
struct Legend {
  std::string svg;
  double end_x = MARGIN;
};

Legend draw_legend(const Layout& layout) {
  Legend legend;
  const auto item = [&](std::string_view swatch, std::string_view text) {
    legend.svg += "<g transform=\"translate(" + px(legend.end_x) + "," + px(layout.legend_y()) +
                  ")\">" + std::string(swatch) + "<text x=\"20\" y=\"10\">" + std::string(text) +
                  "</text></g>";
    legend.end_x += 20 + static_cast<double>(text.size()) * 6.6 + 18;
  };
  for (const InstructionKind kind :
       {InstructionKind::PlainDelay, InstructionKind::PicDelay, InstructionKind::XpicDelay,
        InstructionKind::Send, InstructionKind::SendContinuation, InstructionKind::Data}) {
    if (kind == InstructionKind::Data && !layout.other_words) continue;
    const KindLook look = kind_look(kind);
    item("<g class=\"" + std::string(look.css_class) +
             "\"><rect x=\"0\" y=\"1\" width=\"14\" height=\"11\"/></g>",
         look.name);
  }
  if (layout.untimed_words)
    item("<g class=\"untimed\"><path d=\"M3,2 L11,2 L7,9 Z\"/></g>", "words taking no time");
  if (horizon_shown(*layout.set, layout.window)) {
    item("<g class=\"horizon\"><line x1=\"0\" y1=\"6\" x2=\"14\" y2=\"6\"/></g>", "horizon");
  }
  if (layout.axis && std::any_of(layout.axis->segments().begin(), layout.axis->segments().end(),
                                 [](const Axis::Segment& s) { return s.broken; })) {
    item("<g class=\"break\">" + break_mark(7, 0, 13) + "</g>",
         "break: over " + std::to_string(TIMELINE_BREAK_CYCLES) +
             " cycles drawn short, axis numbers stay exact");
  }
  legend.svg = "<g class=\"legend\">" + legend.svg + "</g>\n";
  return legend;
}

// Lanes: stripes and names.
std::string draw_lanes(const Layout& layout) {
  if (!layout.axis) return {};  // lay_out always places one
  std::string svg;
  for (std::size_t i = 0; i < layout.lanes.size(); ++i) {
    const TileProgram& program = *layout.lanes[i].program;
    const double top = layout.lane_top(i);
    svg += "<g class=\"lane\"" + attribute("data-lane", std::to_string(i)) +
           attribute("data-role", xml_text(program.role)) +
           attribute("data-physical", std::to_string(program.physical)) +
           (program.logical ? attribute("data-logical", std::to_string(*program.logical))
                            : std::string()) +
           ">";
    if (i % 2 == 0) {
      svg += "<rect class=\"stripe\"" + attribute("x", px(MARGIN / 2)) + attribute("y", px(top)) +
             attribute("width", px(layout.plot_right - MARGIN / 2)) +
             attribute("height", px(LANE_HEIGHT)) + "/>";
    }
    svg += "<text class=\"role\"" + attribute("x", px(MARGIN)) + attribute("y", px(top + 18)) +
           ">" + xml_text(role_text(program), MAX_NAME_CHARS) + "</text>";
    svg += "<text class=\"tile\"" + attribute("x", px(MARGIN)) + attribute("y", px(top + 33)) +
           ">" + lane_name(program) + "</text></g>\n";
  }
  // Grid lines behind the boxes, at every labelled tick.
  for (const Tick& tick : layout.ticks) {
    if (!tick.labelled) continue;
    const double x = layout.axis->x(tick.cycle);
    svg += "<line class=\"grid\"" + attribute("x1", px(x)) + attribute("y1", px(layout.plot_top)) +
           attribute("x2", px(x)) + attribute("y2", px(layout.plot_bottom)) + "/>\n";
  }
  return svg;
}

// One box per timed word, one marker per cycle with words that take no time.
std::string draw_boxes(const Layout& layout) {
  if (!layout.axis) return {};  // lay_out always places one
  const Axis& axis = *layout.axis;
  std::string svg;
  for (std::size_t i = 0; i < layout.lanes.size(); ++i) {
    const double top = layout.lane_top(i);
    for (const Box& box : layout.lanes[i].boxes) {
      const double x = axis.x(box.start);
      const double box_width = std::max(axis.x(box.end) - x, MIN_BOX_WIDTH);
      const std::string text = format(box.decoded);
      svg += "<g class=\"word " + std::string(kind_look(box.decoded.kind).css_class) + "\"" +
             attribute("data-lane", std::to_string(i)) +
             attribute("data-index", std::to_string(box.index)) +
             attribute("data-start", cycles_text(box.start)) +
             attribute("data-end", cycles_text(box.end)) +
             attribute("data-word", hex_word(box.word)) +
             attribute("data-kind", kind_look(box.decoded.kind).css_class) +
             (box.cut ? attribute("data-cut", "1") : std::string()) + "><title>" + xml_text(text) +
             "\ncycles " + cycles_text(box.word_start) + ".." + cycles_text(box.word_end) +
             ", word " + hex_word(box.word) + "</title>";
      svg += "<rect" + attribute("x", px(x)) + attribute("y", px(top + BOX_TOP)) +
             attribute("width", px(box_width)) + attribute("height", px(BOX_HEIGHT)) + "/>";
      const auto [centre, room] = label_room(axis, box);
      const std::string label = box_label(box, room);
      if (!label.empty()) {
        svg += "<text" + attribute("x", px(centre)) + attribute("y", px(top + BOX_TOP + 15)) +
               " text-anchor=\"middle\">" + xml_text(label) + "</text>";
      }
      svg += "</g>\n";
    }
    for (const Marker& marker : layout.lanes[i].markers) {
      const double x = axis.x(marker.cycle);
      std::string tooltip;
      for (const std::size_t index : marker.indices) {
        const Word word = layout.lanes[i].program->words[index];
        // Appended piece by piece: GCC 12 warns (-Wrestrict, falsely) on `"\n" + text`.
        tooltip += '\n';
        tooltip += xml_text(disassemble(word));
        tooltip += " (";
        tooltip += hex_word(word);
        tooltip += ')';
      }
      svg += "<g class=\"untimed\"" + attribute("data-lane", std::to_string(i)) +
             attribute("data-cycle", cycles_text(marker.cycle)) +
             attribute("data-count", std::to_string(marker.indices.size())) + "><title>at cycle " +
             cycles_text(marker.cycle) + ":" + tooltip + "</title>";
      svg += "<path d=\"M" + px(x - 3.5) + "," + px(top + 2) + " L" + px(x + 3.5) + "," +
             px(top + 2) + " L" + px(x) + "," + px(top + BOX_TOP - 1) + " Z\"/></g>\n";
    }
  }
  return svg;
}

// Break marks over everything they cut, lanes and axis alike.
std::string draw_breaks(const Layout& layout) {
  if (!layout.axis) return {};  // lay_out always places one
  std::string svg;
  for (const Axis::Segment& segment : layout.axis->segments()) {
    if (!segment.broken) continue;
    svg +=
        "<g class=\"break\"" + attribute("data-from", cycles_text(segment.from)) +
        attribute("data-to", cycles_text(segment.to)) + "><title>" +
        cycles_text(segment.to - segment.from) + " cycles, from " + cycles_text(segment.from) +
        " to " + cycles_text(segment.to) + ", drawn short</title>" +
        break_mark((segment.x_from + segment.x_to) / 2, layout.plot_top, layout.plot_bottom + 7) +
        "</g>\n";
  }
  return svg;
}

// The axis: a line broken at every break mark, ticks and numbers, and the horizon.
std::string draw_axis(const Layout& layout) {
  if (!layout.axis) return {};  // lay_out always places one
  const Axis& axis = *layout.axis;
  const double bottom = layout.plot_bottom;
  std::string svg = "<g class=\"axis\">";
  double line_from = axis.start_x();
  for (const Axis::Segment& segment : axis.segments()) {
    if (!segment.broken) continue;
    const double middle = (segment.x_from + segment.x_to) / 2;
    svg += "<line" + attribute("x1", px(line_from)) + attribute("y1", px(bottom)) +
           attribute("x2", px(middle - BREAK_GAP / 2)) + attribute("y2", px(bottom)) + "/>";
    line_from = middle + BREAK_GAP / 2;
  }
  svg += "<line" + attribute("x1", px(line_from)) + attribute("y1", px(bottom)) +
         attribute("x2", px(axis.end_x())) + attribute("y2", px(bottom)) + "/></g>\n";
  for (const Tick& tick : layout.ticks) {
    const double x = axis.x(tick.cycle);
    svg += "<g class=\"tick\"" + attribute("data-cycle", cycles_text(tick.cycle)) + "><line" +
           attribute("x1", px(x)) + attribute("y1", px(bottom)) + attribute("x2", px(x)) +
           attribute("y2", px(bottom + 5)) + "/>";
    if (tick.labelled) {
      svg += "<text" + attribute("x", px(x)) + attribute("y", px(bottom + 17)) + ">" +
             cycles_text(tick.cycle) + "</text>";
    }
    svg += "</g>\n";
  }
  svg += "<text class=\"tile\"" + attribute("x", px(layout.plot_left)) +
         attribute("y", px(bottom + 33)) + ">cycles</text>\n";

  if (const std::optional<std::uint32_t> horizon = layout.set->horizon;
      horizon && horizon_shown(*layout.set, layout.window)) {
    const double x = axis.x(*horizon);
    svg += "<g class=\"horizon\"" + attribute("data-cycle", cycles_text(*horizon)) +
           "><title>horizon: every program ends at cycle " + cycles_text(*horizon) +
           "</title><line" + attribute("x1", px(x)) + attribute("y1", px(layout.plot_top - 4)) +
           attribute("x2", px(x)) + attribute("y2", px(bottom)) + "/><text" +
           attribute("x", px(x)) + attribute("y", px(layout.plot_top - 8)) + ">horizon " +
           cycles_text(*horizon) + "</text></g>\n";
  }
  return svg;
}

// Pictures - What each cycle of a program does

// The plain-delay cycles that close the one-word data stage of a multicast receiver.
constexpr std::uint64_t ONE_WORD_STAGE_CLOSING = data_stage_shape(1, 0, true).closing;

enum class Activity : std::uint8_t {
  Send,    // a send or send continuation
  Select,  // a selecting XPIC: waiting for the data of the tile it names
  Data,    // a data stage: the data arriving
  Idle,    // a plain delay outside any data stage
  Other,   // a PIC or data-stage XPIC outside a data stage
};

// A stretch of one word's cycles that does one thing; a plain delay that closes a data stage and
// idles after it gives two pieces.
struct Piece {
  std::size_t index = 0;
  Word word = 0;
  DecodedInstruction decoded;
  std::uint64_t start = 0, end = 0;
  Activity activity = Activity::Idle;
};

// Calls `visit(piece)` for every piece of `words`, in order. The data stage that follows a
// selecting XPIC is read from its words: a selector-1600 XPIC of n cycles then the PIC delay
// (closing: n + 5 plain cycles), the PIC delay then a selector-1600 XPIC (closing: 57), or the
// PIC delay alone (closing: 6).
template <class Visit>
void for_each_piece(std::span<const Word> words, Visit&& visit) {
  enum class Stage : std::uint8_t { None, AfterSelect, AfterDataXpic, AfterFirstPic };
  Stage stage = Stage::None;
  std::uint64_t pending_closing = 0;  // AfterDataXpic: the closing the PIC delay will owe
  std::uint64_t owed = 0;             // plain-delay cycles still part of a data stage
  for_each_timed_word(
      words, [&](std::size_t index, Word word, std::uint64_t cycle, std::uint32_t advance) {
        if (advance == 0) return;
        const DecodedInstruction decoded = decode(word);
        Piece piece{index, word, decoded, cycle, cycle + advance, Activity::Other};
        switch (decoded.kind) {
          case InstructionKind::Send:
          case InstructionKind::SendContinuation:
            piece.activity = Activity::Send;
            stage = Stage::None;
            owed = 0;
            break;
          case InstructionKind::XpicDelay:
            if (decoded.selector != DATA_STAGE_SELECTOR) {
              piece.activity = Activity::Select;
              stage = Stage::AfterSelect;
              owed = 0;
            } else if (stage == Stage::AfterSelect) {
              piece.activity = Activity::Data;
              pending_closing = std::uint64_t{advance} + 5;
              stage = Stage::AfterDataXpic;
            } else if (stage == Stage::AfterFirstPic) {
              piece.activity = Activity::Data;
              owed = DATA_STAGE_BASE_CYCLES;
              stage = Stage::None;
            } else {
              stage = Stage::None;
            }
            break;
          case InstructionKind::PicDelay:
            if (stage == Stage::AfterDataXpic) {
              piece.activity = Activity::Data;
              owed = pending_closing;
              stage = Stage::None;
            } else if (stage == Stage::AfterSelect) {
              piece.activity = Activity::Data;
              owed = ONE_WORD_STAGE_CLOSING;
              stage = Stage::AfterFirstPic;
            } else {
              stage = Stage::None;
            }
            break;
          default: {  // a plain delay
            stage = Stage::None;
            const std::uint64_t data = std::min<std::uint64_t>(owed, advance);
            owed -= data;
            if (data > 0) {
              piece.end = cycle + data;
              piece.activity = Activity::Data;
              visit(piece);
              piece.start = piece.end;
              piece.end = cycle + advance;
            }
            piece.activity = Activity::Idle;
            if (piece.start == piece.end) return;
            break;
          }
        }
        visit(piece);
      });
}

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
    char digits[24];
    const int length =
        std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    raw(std::string_view(digits, length > 0 ? static_cast<std::size_t>(length) : 0));
  }
  // `text` as a JSON string: quotes, backslashes and control characters escaped, malformed UTF-8
  // replaced with U+FFFD.
  void string(std::string_view text) {
    std::string quoted = "\"";
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t length = utf8_length(text.substr(i));
      if (length == 0) {
        quoted += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"' || c == '\\') {
        quoted += '\\';
        quoted += static_cast<char>(c);
      } else if (c < 0x20) {
        constexpr std::string_view HEX = "0123456789abcdef";
        quoted += "\\u00";
        quoted += HEX[c >> 4U];
        quoted += HEX[c & 0xFU];
      } else {
        quoted.append(text.substr(i, length));
      }
      i += length;
    }
    quoted += '"';
    raw(quoted);
  }
  bool flush() {
    if (stream_ == nullptr) return true;
    stream_->write(out_.data(), static_cast<std::streamsize>(out_.size()));
    out_.clear();
    return static_cast<bool>(*stream_);
  }

 private:
  // The bytes of the well-formed UTF-8 character `text` starts with; 0 when it is malformed.
  static std::size_t utf8_length(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t c = 0;
    if ((lead & 0xE0U) == 0xC0U) {
      length = 2;
      c = lead & 0x1FU;
    } else if ((lead & 0xF0U) == 0xE0U) {
      length = 3;
      c = lead & 0x0FU;
    } else if ((lead & 0xF8U) == 0xF0U) {
      length = 4;
      c = lead & 0x07U;
    } else {
      return 0;
    }
    if (length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[k]);
      if ((next & 0xC0U) != 0x80U) return 0;
      c = (c << 6U) | (next & 0x3FU);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return length;
  }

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
  for (const Select& select : selects) {
    const auto sender = program_of.find(select.selector);
    if (sender == program_of.end() || sender->second == select.program) continue;
    const std::int64_t start = static_cast<std::int64_t>(select.end) - 1 -
                               time_to_mux(select.selector, set.programs[select.program].physical);
    if (start < 0) continue;
    const auto& candidates = sends[sender->second];
    const auto found =
        std::lower_bound(candidates.begin(), candidates.end(),
                         std::pair{static_cast<std::uint64_t>(start), std::size_t{0}});
    if (found == candidates.end() || found->first != static_cast<std::uint64_t>(start)) continue;
    Match match{sender->second, select.program, found->second, select.word,
                found->first,   select.end - 1, std::nullopt};
    if (const auto t = transfer_of.find({sender->second, found->first}); t != transfer_of.end())
      match.transfer = t->second;
    matches.all.push_back(match);
  }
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
  switch (activity) {
    case Activity::Send:
      return "send";
    case Activity::Select:
      return "receive: select";
    case Activity::Data:
      return "receive: data";
    case Activity::Idle:
      return "idle";
    case Activity::Other:
      break;
  }
  return "other";
}

std::string_view activity_category(Activity activity) {
  switch (activity) {
    case Activity::Send:
      return "send";
    case Activity::Select:
    case Activity::Data:
      return "receive";
    case Activity::Idle:
      return "idle";
    case Activity::Other:
      break;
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

// Pictures - Overview: the image

// A PNG of `width` x `height` palette indices (row by row), its pixel data stored uncompressed:
// the image costs its pixel count in bytes, whatever the set.
class Png {
 public:
  static std::string encode(std::uint32_t width, std::uint32_t height,
                            const std::vector<std::uint8_t>& pixels,
                            const std::array<std::array<std::uint8_t, 3>, 256>& palette) {
    std::string png = "\x89PNG\r\n\x1A\n";
    std::string header;
    put32(header, width);
    put32(header, height);
    header += std::string("\x08\x03\x00\x00\x00", 5);  // 8 bits, palette, deflate, no interlace
    chunk(png, "IHDR", header);
    std::string colours;
    for (const auto& colour : palette)
      for (const std::uint8_t c : colour) colours += static_cast<char>(c);
    chunk(png, "PLTE", colours);
    // Each row opens with filter type 0 (none).
    std::string raw;
    raw.reserve(static_cast<std::size_t>(height) * (width + 1));
    for (std::uint32_t row = 0; row < height; ++row) {
      raw += '\0';
      const auto* first = pixels.data() + static_cast<std::size_t>(row) * width;
      raw.append(reinterpret_cast<const char*>(first), width);
    }
    std::string zlib = "\x78\x01";
    constexpr std::size_t STORED_MAX = 65535;
    for (std::size_t at = 0;;) {
      const std::size_t length = std::min(STORED_MAX, raw.size() - at);
      const bool last = at + length == raw.size();
      zlib += static_cast<char>(last ? 1 : 0);
      zlib += static_cast<char>(length & 0xFFU);
      zlib += static_cast<char>(length >> 8U);
      zlib += static_cast<char>(~length & 0xFFU);
      zlib += static_cast<char>((~length >> 8U) & 0xFFU);
      zlib.append(raw, at, length);
      at += length;
      if (last) break;
    }
    put32(zlib, adler32(raw));
    chunk(png, "IDAT", zlib);
    chunk(png, "IEND", "");
    return png;
  }

 private:
  static void put32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out += static_cast<char>((value >> static_cast<unsigned>(shift)) & 0xFFU);
  }
  static std::uint32_t adler32(std::string_view data) {
    std::uint32_t a = 1, b = 0;
    for (const char c : data) {
      a = (a + static_cast<unsigned char>(c)) % 65521U;
      b = (b + a) % 65521U;
    }
    return (b << 16U) | a;
  }
  static std::uint32_t crc32(std::string_view data) {
    static const std::array<std::uint32_t, 256> TABLE = [] {
      std::array<std::uint32_t, 256> table{};
      for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1U) : c >> 1U;
        table[n] = c;
      }
      return table;
    }();
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char byte : data)
      c = TABLE[(c ^ static_cast<unsigned char>(byte)) & 0xFFU] ^ (c >> 8U);
    return c ^ 0xFFFFFFFFU;
  }
  static void chunk(std::string& png, std::string_view type, std::string_view data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body += data;
    png += body;
    put32(png, crc32(body));
  }
};

std::string base64(std::string_view data) {
  constexpr std::string_view DIGITS =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16U;
    if (i + 1 < data.size())
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8U;
    if (i + 2 < data.size()) group |= static_cast<unsigned char>(data[i + 2]);
    out += DIGITS[(group >> 18U) & 63U];
    out += DIGITS[(group >> 12U) & 63U];
    out += i + 1 < data.size() ? DIGITS[(group >> 6U) & 63U] : '=';
    out += i + 2 < data.size() ? DIGITS[group & 63U] : '=';
  }
  return out;
}

// Pictures - Overview: colours

// From idle to fully busy: pale, yellow, orange, red, dark red.
constexpr std::array<std::array<double, 4>, 5> HEAT_STOPS = {{
    {0.00, 246, 248, 250},
    {0.25, 254, 224, 139},
    {0.50, 253, 174, 97},
    {0.75, 244, 109, 67},
    {1.00, 165, 0, 38},
}};

std::array<std::uint8_t, 3> heat(double t) {
  for (std::size_t k = 1; k < HEAT_STOPS.size(); ++k) {
    if (t <= HEAT_STOPS[k][0] || k + 1 == HEAT_STOPS.size()) {
      const auto& a = HEAT_STOPS[k - 1];
      const auto& b = HEAT_STOPS[k];
      const double f = std::clamp((t - a[0]) / (b[0] - a[0]), 0.0, 1.0);
      std::array<std::uint8_t, 3> rgb{};
      for (std::size_t c = 0; c < 3; ++c)
        rgb[c] = static_cast<std::uint8_t>(std::lround(a[c + 1] + (b[c + 1] - a[c + 1]) * f));
      return rgb;
    }
  }
  return {0, 0, 0};
}

std::string css_colour(const std::array<std::uint8_t, 3>& rgb) {
  return "#" + detail::hex_text(rgb[0], 2).substr(2) + detail::hex_text(rgb[1], 2).substr(2) +
         detail::hex_text(rgb[2], 2).substr(2);
}

// A busy fraction as one of 256 levels: 0 only for a cell with no busy cycle, 255 only for a
// cell busy throughout.
std::uint8_t busy_level(std::uint64_t busy, std::uint64_t cycles) {
  if (busy == 0 || cycles == 0) return 0;
  if (busy >= cycles) return 255;
  const double level = static_cast<double>(busy) / static_cast<double>(cycles) * 255.0;
  return static_cast<std::uint8_t>(std::clamp(std::lround(level), 1L, 254L));
}

std::string percent(double fraction) {
  const long tenths = std::lround(fraction * 1000.0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
}

// Pictures - Overview: cells

// Cycles first..end split into `columns` columns as evenly as integers allow.
class Columns {
 public:
  Columns(std::uint64_t first, std::uint64_t end, std::uint32_t columns)
      : first_(first), total_(end - first), count_(columns) {}
  // The first cycle of column c (c = count: the end).
  [[nodiscard]] std::uint64_t bound(std::uint64_t c) const {
    const std::uint64_t q = total_ / count_, r = total_ % count_;
    return first_ + c * q + c * r / count_;
  }
  // The column of `cycle` (first <= cycle < end).
  [[nodiscard]] std::uint64_t of(std::uint64_t cycle) const {
    const double per = static_cast<double>(total_) / static_cast<double>(count_);
    auto c = static_cast<std::uint64_t>(std::clamp(static_cast<double>(cycle - first_) / per, 0.0,
                                                   static_cast<double>(count_ - 1)));
    while (c > 0 && bound(c) > cycle) --c;
    while (c + 1 < count_ && bound(c + 1) <= cycle) ++c;
    return c;
  }
  // Adds the cycles of [from, to) (inside first..end) to the columns they fall in.
  void add(std::vector<std::uint64_t>& busy, std::uint64_t from, std::uint64_t to) const {
    if (from >= to) return;
    const std::uint64_t a = of(from), b = of(to - 1);
    if (a == b) {
      busy[a] += to - from;
      return;
    }
    busy[a] += bound(a + 1) - from;
    for (std::uint64_t c = a + 1; c < b; ++c) busy[c] += bound(c + 1) - bound(c);
    busy[b] += to - bound(b);
  }
  [[nodiscard]] std::uint64_t width(std::uint64_t c) const { return bound(c + 1) - bound(c); }

 private:
  std::uint64_t first_, total_;
  std::uint64_t count_;
};

constexpr std::string_view OVERVIEW_STYLE = R"(
  text { fill: #1f2328; }
  .title { font-size: 14px; font-weight: bold; }
  .note { font-size: 12px; fill: #424a53; }
  .axis line, .tick line { stroke: #57606a; stroke-width: 1; }
  .tick text { font-family: 'DejaVu Sans Mono', Menlo, Consolas, monospace; font-size: 10px;
               fill: #424a53; }
  .x text { text-anchor: middle; }
  .y text { text-anchor: end; }
  .frame { fill: none; stroke: #8c959f; stroke-width: 1; }
  .busiest line { stroke: #0969da; stroke-width: 1; stroke-dasharray: 4 2; }
  .busiest text { fill: #0969da; font-size: 11px; }
  .legend text { font-size: 11px; fill: #424a53; }
  image { image-rendering: pixelated; image-rendering: crisp-edges; }
)";

}  // namespace

PictureResult<std::string> draw_timeline(const ProgramSet& set, const PictureWindow& window) {
  const PictureResult<std::vector<const TileProgram*>> programs = kept_programs(set, window);
  if (!programs) return std::unexpected(programs.error());
  if (const std::uint64_t words = drawn_words(*programs, window.cycles, TIMELINE_MAX_WORDS);
      words > TIMELINE_MAX_WORDS) {
    return std::unexpected(PictureError{
        "the timeline would draw more than " + std::to_string(TIMELINE_MAX_WORDS) +
        " words, the limit of a timeline (about " +
        std::to_string(TIMELINE_MAX_WORDS * 400 / 1000000) +
        " MB of SVG); draw part of the set with a window of tiles or cycles, or the whole "
        "of it as the overview"});
  }
  const Layout layout = lay_out(set, *programs, window);
  const Legend legend = draw_legend(layout);
  const double width =
      std::max({layout.plot_right + 40, legend.end_x + MARGIN,
                MARGIN * 2 + static_cast<double>(shown_chars(layout.title, MAX_TITLE_CHARS)) *
                                 TITLE_CHAR_WIDTH});
  const double height = layout.height();

  std::string svg;
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\"" + attribute("width", px(width)) +
         attribute("height", px(height)) +
         attribute("viewBox", "0 0 " + px(width) + " " + px(height)) +
         attribute("font-family", "'DejaVu Sans', Verdana, Arial, sans-serif") +
         (set.horizon ? attribute("data-horizon", cycles_text(*set.horizon)) : std::string()) +
         ">\n";
  svg +=
      "<title>" + xml_text(layout.title) + "</title>\n<style>" + std::string(STYLE) + "</style>\n";
  svg += "<rect x=\"0\" y=\"0\"" + attribute("width", px(width)) + attribute("height", px(height)) +
         " fill=\"#ffffff\"/>\n";
  svg += "<text class=\"title\"" + attribute("x", px(MARGIN)) + attribute("y", px(MARGIN + 12)) +
         ">" + xml_text(layout.title) + "</text>\n";
  svg += draw_lanes(layout);
  svg += draw_boxes(layout);
  svg += draw_breaks(layout);
  svg += draw_axis(layout);
  svg += legend.svg + "</svg>\n";
  return svg;
}

std::vector<BusyInterval> busy_intervals(std::span<const Word> words) {
  std::vector<BusyInterval> busy;
  for_each_piece(words, [&](const Piece& piece) {
    if (piece.activity == Activity::Idle) return;
    if (!busy.empty() && busy.back().end == piece.start) {
      busy.back().end = piece.end;
    } else {
      busy.push_back({piece.start, piece.end});
    }
  });
  return busy;
}

PictureResult<std::string> draw_overview(const ProgramSet& set, const PictureWindow& window) {
  const PictureResult<std::vector<const TileProgram*>> kept = kept_programs(set, window);
  if (!kept) return std::unexpected(kept.error());
  const std::vector<const TileProgram*>& programs = *kept;
  const std::uint64_t first = window.cycles ? window.cycles->first : 0;
  std::uint64_t end = window.cycles ? window_end(*window.cycles) : set_span(set);
  if (end <= first) end = first + 1;  // a set that spans no cycle: one empty column

  const auto columns =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(end - first, OVERVIEW_MAX_COLUMNS));
  const auto rows =
      static_cast<std::uint32_t>(std::min<std::size_t>(programs.size(), OVERVIEW_MAX_ROWS));
  const Columns grid(first, end, columns);

  // Row by row: the busy cycles of its programs per column, then the busiest program overall.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(rows) * columns, 0);
  std::vector<std::uint64_t> busy(columns);
  std::uint64_t busiest_cycles = 0, total_busy = 0;
  const TileProgram* busiest = nullptr;
  std::vector<std::size_t> row_first(rows + 1, programs.size());
  for (std::uint32_t row = 0; row < rows; ++row) {
    const std::size_t from = programs.size() * row / rows;
    const std::size_t to = programs.size() * (row + 1) / rows;
    row_first[row] = from;
    std::fill(busy.begin(), busy.end(), 0);
    for (std::size_t p = from; p < to; ++p) {
      std::uint64_t cycles = 0;
      for (const BusyInterval& interval : busy_intervals(programs[p]->words)) {
        const std::uint64_t a = std::max(interval.start, first);
        const std::uint64_t b = std::min(interval.end, end);
        if (a >= b) continue;
        grid.add(busy, a, b);
        cycles += b - a;
      }
      total_busy += cycles;
      if (busiest == nullptr || cycles > busiest_cycles) {
        busiest = programs[p];
        busiest_cycles = cycles;
      }
    }
    const std::uint64_t tiles = to - from;
    for (std::uint32_t c = 0; c < columns; ++c) {
      pixels[static_cast<std::size_t>(row) * columns + c] =
          busy_level(busy[c], grid.width(c) * tiles);
    }
  }

  // Layout: one cell at least one pixel, small sets drawn larger.
  constexpr double LEFT = 110, TOP = 64, RIGHT_MARGIN = 40, AXIS = 44, LEGEND = 76;
  const double cell_width = std::max(1.0, std::floor(900.0 / columns));
  const double cell_height = std::max(1.0, std::min(24.0, std::floor(600.0 / std::max(rows, 1U))));
  const double plot_width = cell_width * columns;
  const double plot_height = cell_height * rows;
  const double width = std::max(LEFT + plot_width + RIGHT_MARGIN, 700.0);
  const double height = TOP + plot_height + AXIS + LEGEND;
  const double bottom = TOP + plot_height;
  const double total_cycles = static_cast<double>(end - first);

  std::string title = set.title.empty() ? "exchange overview" : set.title;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\"" + attribute("width", px(width)) +
         attribute("height", px(height)) +
         attribute("viewBox", "0 0 " + px(width) + " " + px(height)) +
         attribute("font-family", "'DejaVu Sans', Verdana, Arial, sans-serif") +
         attribute("data-columns", std::to_string(columns)) +
         attribute("data-rows", std::to_string(rows)) +
         attribute("data-cycles-per-column", std::to_string((end - first) / columns)) +
         attribute("data-first-cycle", cycles_text(first)) +
         attribute("data-last-cycle", cycles_text(end - 1)) +
         (busiest != nullptr ? attribute("data-busiest-tile", std::to_string(tile_number(*busiest)))
                             : std::string()) +
         ">\n";
  svg += "<title>" + xml_text(title) + "</title>\n<style>" + std::string(OVERVIEW_STYLE) +
         "</style>\n";
  svg += "<rect x=\"0\" y=\"0\"" + attribute("width", px(width)) + attribute("height", px(height)) +
         " fill=\"#ffffff\"/>\n";
  svg += "<text class=\"title\"" + attribute("x", px(16)) + attribute("y", px(28)) + ">" +
         xml_text(title) + "</text>\n";
  const std::string scale = std::to_string(programs.size()) +
                            (programs.size() == 1 ? " tile" : " tiles") + " by cycles " +
                            cycles_text(first) + ".." + cycles_text(end - 1) + "; a cell is " +
                            cycles_text((end - first + columns - 1) / columns) + " cycles at most";
  const std::string overall =
      programs.empty() ? std::string()
                       : "; busy " +
                             percent(static_cast<double>(total_busy) /
                                     (total_cycles * static_cast<double>(programs.size()))) +
                             " of all tile-cycles";
  svg += "<text class=\"note\"" + attribute("x", px(16)) + attribute("y", px(48)) + ">" + scale +
         overall + "</text>\n";

  if (rows > 0) {
    std::array<std::array<std::uint8_t, 3>, 256> palette{};
    for (std::size_t level = 0; level < palette.size(); ++level)
      palette[level] = heat(static_cast<double>(level) / 255.0);
    svg += "<image" + attribute("x", px(LEFT)) + attribute("y", px(TOP)) +
           attribute("width", px(plot_width)) + attribute("height", px(plot_height)) +
           " preserveAspectRatio=\"none\" href=\"data:image/png;base64," +
           base64(Png::encode(columns, rows, pixels, palette)) + "\"/>\n";
    svg += "<rect class=\"frame\"" + attribute("x", px(LEFT)) + attribute("y", px(TOP)) +
           attribute("width", px(plot_width)) + attribute("height", px(plot_height)) + "/>\n";
    // Few rows: each row's levels as data, so tools can read the cells without the image.
    if (rows <= 64) {
      for (std::uint32_t row = 0; row < rows; ++row) {
        std::string levels;
        for (std::uint32_t c = 0; c < columns; ++c) {
          if (c > 0) levels += ' ';
          levels += std::to_string(pixels[static_cast<std::size_t>(row) * columns + c]);
        }
        svg += "<g class=\"row\"" + attribute("data-row", std::to_string(row)) +
               attribute("data-tile", std::to_string(tile_number(*programs[row_first[row]]))) +
               attribute("data-busy", levels) + "/>\n";
      }
    }
  }

  // The cycle axis: round numbers at least 90 pixels apart.
  svg += "<g class=\"axis\"><line" + attribute("x1", px(LEFT)) + attribute("y1", px(bottom)) +
         attribute("x2", px(LEFT + plot_width)) + attribute("y2", px(bottom)) + "/></g>\n";
  const std::uint64_t step = round_step(total_cycles * 90.0 / std::max(plot_width, 1.0));
  for (std::optional<std::uint64_t> at = first_multiple_from(first, step); at && *at <= end;
       at = checked_add(*at, step)) {
    const std::uint64_t cycle = *at;
    const double x = LEFT + plot_width * static_cast<double>(cycle - first) / total_cycles;
    svg += "<g class=\"tick x\"" + attribute("data-cycle", cycles_text(cycle)) + "><line" +
           attribute("x1", px(x)) + attribute("y1", px(bottom)) + attribute("x2", px(x)) +
           attribute("y2", px(bottom + 5)) + "/><text" + attribute("x", px(x)) +
           attribute("y", px(bottom + 17)) + ">" + cycles_text(cycle) + "</text></g>\n";
  }
  svg += "<text class=\"note\"" + attribute("x", px(LEFT)) + attribute("y", px(bottom + 34)) +
         ">cycles</text>\n";
  // The tile axis: the first tile of rows at least 40 pixels apart.
  if (rows > 0) {
    const auto every = static_cast<std::uint32_t>(std::ceil(40.0 / cell_height));
    for (std::uint32_t row = 0; row < rows; row += every) {
      const double y = TOP + cell_height * row + cell_height / 2;
      const std::uint64_t tile = tile_number(*programs[row_first[row]]);
      svg += "<g class=\"tick y\"" + attribute("data-tile", std::to_string(tile)) + "><line" +
             attribute("x1", px(LEFT - 5)) + attribute("y1", px(y)) + attribute("x2", px(LEFT)) +
             attribute("y2", px(y)) + "/><text" + attribute("x", px(LEFT - 8)) +
             attribute("y", px(y + 3.5)) + ">" + std::to_string(tile) + "</text></g>\n";
    }
    svg += "<text class=\"note\"" + attribute("x", px(16)) + attribute("y", px(TOP - 4)) +
           ">tiles</text>\n";
  }

  // The busiest tile: marked beside its row and named under the plot.
  const double legend_y = bottom + AXIS;
  if (busiest != nullptr) {
    const auto index = static_cast<std::size_t>(
        std::find(programs.begin(), programs.end(), busiest) - programs.begin());
    const std::size_t row = rows == 0 ? 0 : (index * rows + rows - 1) / programs.size();
    std::size_t shown_row = std::min<std::size_t>(row, rows - 1);
    while (shown_row > 0 && row_first[shown_row] > index) --shown_row;
    while (shown_row + 1 < rows && row_first[shown_row + 1] <= index) ++shown_row;
    const double y = TOP + cell_height * static_cast<double>(shown_row) + cell_height / 2;
    const std::string name = tile_heading(*busiest) + ", busy " + cycles_text(busiest_cycles) +
                             " of " + cycles_text(end - first) + " cycles (" +
                             percent(static_cast<double>(busiest_cycles) / total_cycles) + ")";
    svg += "<g class=\"busiest\"" + attribute("data-tile", std::to_string(tile_number(*busiest))) +
           "><title>busiest: " + xml_text(name) + "</title><line" +
           attribute("x1", px(LEFT + plot_width + 2)) + attribute("y1", px(y)) +
           attribute("x2", px(LEFT + plot_width + 14)) + attribute("y2", px(y)) + "/><text" +
           attribute("x", px(LEFT)) + attribute("y", px(legend_y + 60)) +
           ">busiest: " + xml_text(name) + "</text></g>\n";
  }

  // The legend: the colour scale from idle to busy.
  svg += "<defs><linearGradient id=\"heat\" x1=\"0\" x2=\"1\" y1=\"0\" y2=\"0\">";
  for (const auto& stop : HEAT_STOPS) {
    svg += "<stop" + attribute("offset", px(stop[0])) +
           attribute("stop-color", css_colour(heat(stop[0]))) + "/>";
  }
  svg += "</linearGradient></defs>\n<g class=\"legend\"><text" + attribute("x", px(LEFT)) +
         attribute("y", px(legend_y + 12)) +
         ">busy share of each cell's tile-cycles (sending, receiving, waiting on the exchange):"
         "</text><rect" +
         attribute("x", px(LEFT)) + attribute("y", px(legend_y + 18)) +
         attribute("width", px(200)) + attribute("height", px(10)) +
         " fill=\"url(#heat)\" stroke=\"#8c959f\"/><text" + attribute("x", px(LEFT)) +
         attribute("y", px(legend_y + 40)) + ">0% (idle)</text><text" +
         attribute("x", px(LEFT + 200)) + attribute("y", px(legend_y + 40)) +
         " text-anchor=\"end\">100%</text></g>\n</svg>\n";
  return svg;
}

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
