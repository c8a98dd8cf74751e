// The SVG timeline of a program set: one lane per program, one box per timed word, on a cycle
// axis broken where nothing happens for long.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loomwire/disassemble.hpp"
#include "loomwire/pictures.hpp"
#include "loomwire/timing.hpp"
#include "pictures_common.hpp"

namespace loomwire {
namespace {

using picturing::attribute;
using picturing::checked_add;
using picturing::cycles_text;
using picturing::first_multiple_from;
using picturing::hex_word;
using picturing::kept_programs;
using picturing::MAX_NAME_CHARS;
using picturing::MAX_TITLE_CHARS;
using picturing::px;
using picturing::round_step;
using picturing::shown_chars;
using picturing::window_end;
using picturing::xml_text;

// Timeline - Layout, in SVG user units (pixels)

constexpr double MARGIN = 16;
// lay_out stacks the title and horizon label above the lanes, so the plot starts at 16 + 26 + 20 =
// 62. draw_timeline adds up the same constants in FRAME_HEIGHT; a new row has to enter both sums.
constexpr double TITLE_HEIGHT = 26;
constexpr double HORIZON_LABEL_HEIGHT = 20;
// A box covers 10 to 32 of these 42 pixels. The strip above it holds the markers of untimed words,
// and the two name lines have their baselines at 18 and 33.
constexpr double LANE_HEIGHT = 42;
constexpr double BOX_TOP = 10;  // from the top of a lane
constexpr double BOX_HEIGHT = 22;
constexpr double AXIS_HEIGHT = 40;
constexpr double LEGEND_HEIGHT = 22;
constexpr double PLOT_PADDING = 10;  // between the lane names or the plot's end and the first box
// Leaves (64 - 8) / 2 = 28 pixels on either side of the white band, so a box under a break stays
// visible at both ends.
constexpr double BREAK_WIDTH = 64;   // a stretch drawn behind a break mark
constexpr double BREAK_GAP = 8;      // the white band of a break mark
constexpr double PREFERRED_PLOT_WIDTH = 1100;
constexpr double MAX_PIXELS_PER_CYCLE = 48;  // a program of a few cycles still reads
// Past 1100 / 0.25 = 4400 linear cycles this floor wins over PREFERRED_PLOT_WIDTH, and the picture
// grows wider instead of the boxes getting thinner.
constexpr double MIN_PIXELS_PER_CYCLE = 0.25;
constexpr double MIN_BOX_WIDTH = 1;
constexpr double MIN_TICK_SPACING = 72;
// Estimated advances of one character, generous so that text never overflows what it fits in.
constexpr double LABEL_CHAR_WIDTH = 6.1;  // 10px monospace box labels and axis numbers
constexpr double NAME_CHAR_WIDTH = 7.2;   // 12px lane names
constexpr double TITLE_CHAR_WIDTH = 8.2;  // 14px bold title

// Timeline - Word kinds

struct KindLook {
  std::string_view css_class;
  std::string_view name;  // in the legend
};

// The class names must match the selectors in STYLE, and lay_out compares against the literal
// "other" to decide on a legend entry. Renaming a class in one place alone loses its colours or
// that entry. The views point at string literals, so they may be kept.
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

// The drawing functions write these class names as plain strings, so nothing but the rendered
// picture shows a mismatch. Colours and fonts live here, while positions come from the layout
// constants; a larger font size also needs the matching character width raised.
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
  // The position in the program's `words`, counting untimed words too, so it can differ from the
  // position in Lane::boxes.
  std::size_t index = 0;
  Word word = 0;
  DecodedInstruction decoded;
  // The shown part, after cutting. The axis and label widths use this pair, while the tooltip
  // reports the uncut pair below.
  std::uint64_t start = 0, end = 0;            // cycles from the program's start, end exclusive
  std::uint64_t word_start = 0, word_end = 0;  // the whole word's cycles, before any cut
  bool cut = false;                            // shortened by the cycle window
};

// Consecutive words that take no time, all at one cycle.
struct Marker {
  std::uint64_t cycle = 0;
  // Positions in the program's `words`, in program order; draw_boxes looks the words up again for
  // the tooltip.
  std::vector<std::size_t> indices;
};

// Borrows its program, so the TileProgram has to outlive the lane. Boxes and markers are both in
// cycle order, because lane_of walks the words once and its cycle does not go back.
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
  // Both bounds are inclusive: `to` holds the window's last cycle itself. Without a window they
  // span the whole 64-bit range, so the tests below need no special case.
  const std::uint64_t from = cycles ? cycles->first : 0;
  // One past the window's last cycle; the window's last cycle may be the largest number.
  const std::uint64_t to = cycles ? cycles->last : UINT64_MAX;
  for (std::size_t index = 0; index < program.words.size(); ++index) {
    const Word word = program.words[index];
    const std::uint32_t advance = instruction_advance(word);
    if (advance == 0) {
      // An untimed word occupies a point and not a stretch, so it is kept if its cycle lies in the
      // window, either edge included.
      if (cycle < from || cycle > to) continue;
      // Comparing with the last marker is enough because cycles do not decrease. Untimed words
      // with no timed word between them share one marker, and a timed word moves the cycle on and
      // so starts a new one.
      if (lane.markers.empty() || lane.markers.back().cycle != cycle)
        lane.markers.push_back({cycle, {}});
      lane.markers.back().indices.push_back(index);
      continue;
    }
    const std::uint64_t end = cycle + advance;
    // The word covers [cycle, end), so one that ends at `from` is outside. With the window 10..19,
    // a word over 6..10 is dropped, one over 4..12 is shown as 10..12 and marked cut, and one over
    // 18..25 is shown as 18..20.
    if (end > from && cycle <= to) {
      const std::uint64_t shown_start = std::max(cycle, from);
      // `to` + 1 would wrap to 0 at the largest number and give the box an end before its start,
      // so that case keeps the word's own end.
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
  // The bounds and tests must stay the same as in lane_of; otherwise the limit would be checked
  // against a different number of words than gets drawn.
  const std::uint64_t from = cycles ? cycles->first : 0;
  const std::uint64_t to = cycles ? cycles->last : UINT64_MAX;
  std::uint64_t count = 0;
  for (const TileProgram* program : programs) {
    std::uint64_t cycle = 0;
    for (const Word word : program->words) {
      const std::uint64_t end = cycle + instruction_advance(word);
      // `end` == `cycle` marks an untimed word, tested as a point; a timed word is tested for
      // overlap.
      if (end == cycle ? cycle >= from && cycle <= to : end > from && cycle <= to) ++count;
      cycle = end;
    }
    // Checked after a whole program, so the count may pass the limit by more than one. It is then
    // good for a comparison with the limit, but is no total.
    if (count > limit) break;
  }
  return count;
}

// Used both for the text drawn and for the width lay_out reserves, so a change of wording adjusts
// the name column too.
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
  // Neighbours share their end: `to` and `x_to` of one are `from` and `x_from` of the next. `from`
  // is below `to` because the points are sorted and distinct, so x() does not divide by zero.
  struct Segment {
    std::uint64_t from = 0, to = 0;
    double x_from = 0, x_to = 0;
    bool broken = false;
  };

  // Takes the cycles in any order and with duplicates. Adding `origin` makes the axis begin there
  // even if nothing happens at that cycle, and guarantees at least one point, which axis_ticks
  // relies on when it reads the front.
  Axis(std::vector<std::uint64_t> cycles, double x_start, std::uint64_t origin = 0)
      : x_start_(x_start) {
    cycles.push_back(origin);
    std::sort(cycles.begin(), cycles.end());
    cycles.erase(std::unique(cycles.begin(), cycles.end()), cycles.end());
    points_ = std::move(cycles);
    std::uint64_t linear_cycles = 0;
    for (std::size_t i = 0; i + 1 < points_.size(); ++i) {
      const std::uint64_t length = points_[i + 1] - points_[i];
      // Only the linear stretches share the preferred width. The test must stay the complement of
      // the one for `broken` below, or the scale would be worked out from other stretches than it
      // is applied to.
      if (length <= TIMELINE_BREAK_CYCLES) linear_cycles += length;
    }
    // 100 linear cycles give 11 pixels each. 10 would give 110, lowered to 48; 10000 would give
    // 0.11, raised to 0.25, for a plot 2500 pixels wide. With no linear cycles the maximum is
    // taken, which avoids dividing by zero.
    scale_ = linear_cycles == 0
                 ? MAX_PIXELS_PER_CYCLE
                 : std::clamp(PREFERRED_PLOT_WIDTH / static_cast<double>(linear_cycles),
                              MIN_PIXELS_PER_CYCLE, MAX_PIXELS_PER_CYCLE);
    double x = x_start;
    for (std::size_t i = 0; i + 1 < points_.size(); ++i) {
      const std::uint64_t length = points_[i + 1] - points_[i];
      const bool broken = length > TIMELINE_BREAK_CYCLES;
      // Break widths come on top of the preferred width: each adds 64 pixels, however many cycles
      // it hides.
      const double width = broken ? BREAK_WIDTH : static_cast<double>(length) * scale_;
      segments_.push_back({points_[i], points_[i + 1], x, x + width, broken});
      x += width;
    }
  }

  // The x of `cycle`; exact for every cycle the axis was built from and for every cycle outside
  // the broken stretches.
  double x(std::uint64_t cycle) const {
    // Finds the first segment ending at or after `cycle`. A cycle shared by two segments falls to
    // the earlier one, whose right edge is the later one's left edge, so the result is the same.
    const auto it = std::lower_bound(segments_.begin(), segments_.end(), cycle,
                                     [](const Segment& s, std::uint64_t c) { return s.to < c; });
    // Cycles outside the axis are clamped to its ends. The test below can hold only in the first
    // segment, since a later one is reached only when `cycle` lies past its `from`.
    if (it == segments_.end()) return end_x();
    if (cycle <= it->from) return it->x_from;
    const double fraction =
        static_cast<double>(cycle - it->from) / static_cast<double>(it->to - it->from);
    return it->x_from + fraction * (it->x_to - it->x_from);
  }

  double start_x() const { return x_start_; }
  // An axis with a single point has no segments and zero width, so start and end coincide.
  double end_x() const { return segments_.empty() ? x_start_ : segments_.back().x_to; }
  double scale() const { return scale_; }
  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<std::uint64_t>& points() const { return points_; }

  // The break marks strictly inside [from, to].
  std::vector<const Segment*> breaks_within(std::uint64_t from, std::uint64_t to) const {
    // The results point into segments_, so they must not outlive this axis.
    std::vector<const Segment*> found;
    auto it = std::lower_bound(segments_.begin(), segments_.end(), from,
                               [](const Segment& s, std::uint64_t c) { return s.from < c; });
    // Skips to the first segment starting at or after `from` and stops at the first that reaches
    // past `to`. A break filling the range exactly is included, as happens when one long word
    // makes up the whole stretch. Box ends are axis points, so no segment straddles them.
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
  // Also decides on the grid line: draw_lanes draws one for labelled ticks alone.
  bool labelled = false;
};

// Half the text's estimated width plus 4 pixels of clearance: five characters take 5 * 6.1 / 2 + 4
// = 19.25 on each side of the tick.
double label_half_width(std::uint64_t cycle) {
  return static_cast<double>(cycles_text(cycle).size()) * LABEL_CHAR_WIDTH / 2 + 4;
}

// The ticks of the axis: both ends of every linear stretch between breaks, then round numbers
// spaced at least MIN_TICK_SPACING apart where their labels do not collide. An end whose label
// would collide keeps its tick mark without a label.
std::vector<Tick> axis_ticks(const Axis& axis) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // linear stretches [from, to]
  const std::vector<std::uint64_t>& points = axis.points();
  // Starts with a run of one point. A linear segment extends the last run and a break opens a new
  // one, so two breaks in a row leave a run whose two ends are equal.
  runs.emplace_back(points.front(), points.front());
  for (const Axis::Segment& segment : axis.segments()) {
    if (segment.broken) {
      runs.emplace_back(segment.to, segment.to);
    } else {
      runs.back().second = segment.to;
    }
  }

  // Keyed by cycle, so the ticks come out in axis order although run ends and round numbers are
  // placed in separate passes.
  std::map<std::uint64_t, bool> ticks;
  std::map<double, double> taken;  // label extents, left to right
  const auto place = [&](std::uint64_t cycle) {
    const double centre = axis.x(cycle), half = label_half_width(cycle);
    // The taken extents do not overlap, so only the two neighbours can collide. With 100..140
    // taken, a label centred on 150 with half width 20 wants 130..170 and is refused, because its
    // left neighbour ends at 140. Extents that merely touch are accepted.
    const auto after = taken.lower_bound(centre - half);
    if (after != taken.end() && after->first < centre + half) return false;
    if (after != taken.begin() && std::prev(after)->second > centre - half) return false;
    taken.emplace(centre - half, centre + half);
    return true;
  };
  // Run ends go first so that they claim label room before the round numbers. The assignment
  // stores a refused end as false, which keeps its tick mark; a run of one point is placed once,
  // as a second try would collide with itself.
  for (const auto& [from, to] : runs) {
    ticks[from] = place(from);
    if (to != from) ticks[to] = place(to);
  }

  // Turns the pixel spacing into cycles: at 11 pixels per cycle, 72 / 11 is about 6.5 cycles,
  // which round_step makes into the step.
  const std::uint64_t step = round_step(MIN_TICK_SPACING / axis.scale());
  for (const auto& [from, to] : runs) {
    // Round numbers from the first at or after `from`, stopping before one would pass 2^64 - 1.
    std::optional<std::uint64_t> cycle = first_multiple_from(from, step);
    for (; cycle && *cycle < to; cycle = checked_add(*cycle, step)) {
      // The lookup comes first so that a run end is not placed twice. A round number with no room
      // for its label gets no tick at all, unlike a run end.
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
  // One corner every 5 pixels, the last one pulled back to `bottom`. For the legend's mark, 0 to
  // 13, the corners lie at 0, 5, 10 and 13.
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
    // The right edge is collected bottom to top, so the polygon runs down the left edge and back
    // up the right. In the same order as the left edge its outline would cross itself. The polygon
    // has no stroke, so the two polylines draw the visible edges.
    band_back.insert(0, point);
  }
  return "<polygon points=\"" + left + band_back + "\"/><polyline points=\"" + left +
         "\"/><polyline points=\"" + right + "\"/>";
}

// The widest stretch of a box that no break mark crosses: its centre and width.
std::pair<double, double> label_room(const Axis& axis, const Box& box) {
  // Edges come in pairs, the start and end of a stretch free of breaks, which is why the loop
  // below moves by two. Each break closes one stretch and opens the next.
  std::vector<double> edges{axis.x(box.start)};
  for (const Axis::Segment* segment : axis.breaks_within(box.start, box.end)) {
    const double middle = (segment->x_from + segment->x_to) / 2;
    // The zig-zag reaches 2.5 pixels beyond half the gap, so 3 pixels keep the label off it.
    edges.push_back(middle - BREAK_GAP / 2 - 3);
    edges.push_back(middle + BREAK_GAP / 2 + 3);
  }
  edges.push_back(axis.x(box.end));
  std::pair<double, double> best{edges.front(), 0};
  for (std::size_t i = 0; i + 1 < edges.size(); i += 2) {
    const double width = edges[i + 1] - edges[i];
    // The strict comparison keeps the leftmost of equal stretches. A box that is one 64-pixel
    // break has two of 25 pixels each, 0..25 and 39..64, and the label goes to the first, centred
    // on 12.5. If no stretch has a width, the room stays 0 and no label fits.
    if (width > best.second) best = {(edges[i] + edges[i + 1]) / 2, width};
  }
  return best;
}

// The longest of the box's texts that fits in `room` pixels, down to its bare cycle count, or
// nothing.
std::string box_label(const Box& box, double room) {
  // Tried in this order, from most to least detail. The cycle counts are those of the shown part,
  // so a box cut by the window shows its shortened length there.
  const std::string candidates[] = {
      format(box.decoded),
      std::string(mnemonic(box.decoded.kind)) + " " + cycles_text(box.end - box.start),
      std::string(mnemonic(box.decoded.kind)), cycles_text(box.end - box.start)};
  for (const std::string& text : candidates) {
    // The 6 pixels are padding, 3 on each side. A room of 40 takes 5 characters (36.5) but not 6
    // (42.6). The length is measured before xml_text, since escapes such as &lt; show as one
    // character.
    if (static_cast<double>(text.size()) * LABEL_CHAR_WIDTH + 6 <= room) return text;
  }
  return {};
}

// Where everything of one picture goes: the lanes, the axis and the plot's edges in pixels.
struct Layout {
  // Borrowed, as are the programs behind the lanes: the set must outlive the layout.
  const ProgramSet* set = nullptr;
  PictureWindow window;
  std::vector<Lane> lanes;
  bool other_words = false;    // some box is no exchange word
  bool untimed_words = false;  // some lane has words that take no time
  // Optional because Axis cannot be built without its cycles; lay_out fills it once all lanes are
  // known.
  std::optional<Axis> axis;
  std::vector<Tick> ticks;
  double plot_left = 0, plot_right = 0, plot_top = 0, plot_bottom = 0;
  std::string title;

  // Also accepts the number of lanes itself, which gives the bottom of the plot; lay_out uses it
  // that way.
  [[nodiscard]] double lane_top(std::size_t lane) const {
    return plot_top + LANE_HEIGHT * static_cast<double>(lane);
  }
  [[nodiscard]] double legend_y() const { return plot_bottom + AXIS_HEIGHT; }
  [[nodiscard]] double height() const { return legend_y() + LEGEND_HEIGHT + MARGIN; }
};

// Whether the horizon line falls inside the picture.
bool horizon_shown(const ProgramSet& set, const PictureWindow& window) {
  // Both edges count as inside, so a horizon exactly at the window's end is drawn on the right
  // edge. lay_out, the legend and draw_axis share this test, so the line, its legend entry and its
  // axis point appear together.
  if (!set.horizon) return false;
  return !window.cycles ||
         (*set.horizon >= window.cycles->first && *set.horizon <= window_end(*window.cycles));
}

// The order matters: the lanes supply the cycles, the names fix where the axis starts, the axis
// places the ticks, and its end gives the right edge.
Layout lay_out(const ProgramSet& set, const std::vector<const TileProgram*>& programs,
               const PictureWindow& window) {
  Layout layout;
  layout.set = &set;
  layout.window = window;
  std::vector<std::uint64_t> cycles;
  // Makes the axis reach the window's end even if the lanes fall silent earlier. The window's
  // start enters as the axis origin below.
  if (window.cycles) cycles.push_back(window_end(*window.cycles));
  for (const TileProgram* program : programs) {
    layout.lanes.push_back(lane_of(*program, window.cycles));
    for (const Box& box : layout.lanes.back().boxes) {
      // Each box edge becomes an axis point, so it gets an exact position and no break can begin
      // or end inside a box's segment.
      cycles.push_back(box.start);
      cycles.push_back(box.end);
      layout.other_words = layout.other_words || kind_look(box.decoded.kind).css_class == "other";
    }
    for (const Marker& marker : layout.lanes.back().markers) cycles.push_back(marker.cycle);
    layout.untimed_words = layout.untimed_words || !layout.lanes.back().markers.empty();
  }
  // As a point of its own the horizon gets an exact position, even when nothing else happens near
  // it.
  if (set.horizon && horizon_shown(set, window)) cycles.push_back(*set.horizon);

  double name_width = 120;
  for (const TileProgram* program : programs) {
    // Measured with the same MAX_NAME_CHARS that draw_lanes passes when it writes the name, so a
    // very long role does not widen the column beyond that limit.
    const double role = static_cast<double>(shown_chars(role_text(*program), MAX_NAME_CHARS));
    const double tile = static_cast<double>(lane_name(*program).size());
    name_width = std::max(name_width, std::max(role, tile) * NAME_CHAR_WIDTH);
  }
  layout.plot_left = MARGIN + name_width;
  // `cycles` is moved from here and must not be read afterwards. Without a window the axis starts
  // at cycle 0, even if the first box starts later.
  layout.axis.emplace(std::move(cycles), layout.plot_left + PLOT_PADDING,
                      window.cycles ? window.cycles->first : 0);
  layout.ticks = axis_ticks(*layout.axis);
  layout.plot_right = layout.axis->end_x() + PLOT_PADDING;
  layout.plot_top = MARGIN + TITLE_HEIGHT + HORIZON_LABEL_HEIGHT;
  layout.plot_bottom = layout.lane_top(layout.lanes.size());
  // The default title counts the programs of the whole set, not the lanes drawn; the window added
  // below tells which part is shown.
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

// Must run before the picture's width is chosen, because end_x shows how far the entries reach.
Legend draw_legend(const Layout& layout) {
  Legend legend;
  const auto item = [&](std::string_view swatch, std::string_view text) {
    // `text` goes in without escaping, so an entry's wording must not contain markup characters.
    legend.svg += "<g transform=\"translate(" + px(legend.end_x) + "," + px(layout.legend_y()) +
                  ")\">" + std::string(swatch) + "<text x=\"20\" y=\"10\">" + std::string(text) +
                  "</text></g>";
    // 20 pixels for the swatch, 6.6 for each character and 18 before the next entry: "send" takes
    // 20 + 26.4 + 18 = 64.4.
    legend.end_x += 20 + static_cast<double>(text.size()) * 6.6 + 18;
  };
  // Data stands in for the kinds that kind_look sends to its default. The five exchange kinds are
  // listed even if no box uses them; the entries after them depend on what the picture holds.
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
  // The group is wrapped around at the end, once the entries have been collected in the same
  // string.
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
    // Shades every second lane, starting with the first. The stripe begins at 8, half the margin,
    // so its width is plot_right less those 8 pixels to end at the plot's edge.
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
    // An unlabelled tick sits too close to a labelled one, so a grid line there would only crowd
    // the plot.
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
      // At 0.25 pixels per cycle a one-cycle box would be a quarter pixel wide; it is widened to 1
      // and may then cover the start of its neighbour.
      const double box_width = std::max(axis.x(box.end) - x, MIN_BOX_WIDTH);
      const std::string text = format(box.decoded);
      // The data attributes carry the shown range and the tooltip the word's full range. They
      // differ only for a box marked data-cut.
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
      // Works from the axis positions and not from the widened box_width, so the minimum width
      // does not count as room for text.
      const auto [centre, room] = label_room(axis, box);
      const std::string label = box_label(box, room);
      if (!label.empty()) {
        svg += "<text" + attribute("x", px(centre)) + attribute("y", px(top + BOX_TOP + 15)) +
               " text-anchor=\"middle\">" + xml_text(label) + "</text>";
      }
      svg += "</g>\n";
    }
    // Markers follow the lane's boxes, so they are painted over them.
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
      // A triangle pointing down, 7 pixels wide, from 2 to 9 below the lane's top; its tip ends
      // one pixel above the boxes, at the marker's cycle.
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
    // One mark per broken segment, spanning all lanes at once. It reaches 7 pixels below the plot,
    // past the 5-pixel ticks, so the band cuts the axis as well.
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
  // The left end of the piece of axis line not yet drawn. For a break over x 200..264 the middle
  // is 232: the line stops at 228 and resumes at 236, leaving the band's 8 pixels open.
  double line_from = axis.start_x();
  for (const Axis::Segment& segment : axis.segments()) {
    if (!segment.broken) continue;
    const double middle = (segment.x_from + segment.x_to) / 2;
    svg += "<line" + attribute("x1", px(line_from)) + attribute("y1", px(bottom)) +
           attribute("x2", px(middle - BREAK_GAP / 2)) + attribute("y2", px(bottom)) + "/>";
    line_from = middle + BREAK_GAP / 2;
  }
  // The last piece, or the whole line if there is no break.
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

  // Comes last so that the line lies over lanes and break marks. It starts 4 pixels above the
  // lanes with its label above that, in the room HORIZON_LABEL_HEIGHT keeps free.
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

}  // namespace

// Both limits are checked before lay_out, so a picture that is too large is refused with an error
// before any box is built. An error from kept_programs is passed on unchanged.
PictureResult<std::string> draw_timeline(const ProgramSet& set, const PictureWindow& window) {
  const PictureResult<std::vector<const TileProgram*>> programs = kept_programs(set, window);
  if (!programs) return std::unexpected(programs.error());
  // The height depends on the lanes alone: the title, the lanes, the axis and the legend.
  constexpr double FRAME_HEIGHT =
      MARGIN + TITLE_HEIGHT + HORIZON_LABEL_HEIGHT + AXIS_HEIGHT + LEGEND_HEIGHT + MARGIN;
  // Must agree with Layout::height(): the frame is 140 pixels, so three lanes give 140 + 3 * 42 =
  // 266.
  if (const double height = FRAME_HEIGHT + LANE_HEIGHT * static_cast<double>(programs->size());
      height > TIMELINE_MAX_HEIGHT) {
    // The cast rounds down, so the number suggested to the user does fit.
    const auto most =
        static_cast<std::uint64_t>((TIMELINE_MAX_HEIGHT - FRAME_HEIGHT) / LANE_HEIGHT);
    return std::unexpected(PictureError{
        "the timeline of " + std::to_string(programs->size()) + " tiles would be " +
        std::to_string(std::llround(height)) + " pixels tall, more than a browser draws (" +
        std::to_string(std::llround(TIMELINE_MAX_HEIGHT)) + "); draw at most " +
        std::to_string(most) +
        " tiles at a time with a window of tiles (--tiles A..B) or the whole set as the "
        "overview (--overview)"});
  }
  // Counts without building lanes, and stops early once past the limit; the message therefore says
  // "more than" and gives no total.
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
  // The widest part decides. The 40 pixels past the plot leave room for centred labels of the last
  // tick or the horizon, half of which hang over to the right.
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
  // SVG paints later elements over earlier ones, so the order counts: stripes and grid at the
  // back, then boxes, then the breaks that cut them, then the axis with the horizon. Drawing the
  // breaks first would let boxes cover the marks.
  svg += draw_lanes(layout);
  svg += draw_boxes(layout);
  svg += draw_breaks(layout);
  svg += draw_axis(layout);
  svg += legend.svg + "</svg>\n";
  return svg;
}

}  // namespace loomwire
