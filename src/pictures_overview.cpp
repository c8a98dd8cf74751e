// The whole-die overview of a program set: tiles by time, each cell coloured by how its tiles'
// cycles split between data, waiting and idle. Drawn in three steps: measure (the data and
// waiting cycles of every cell and the busiest tile), lay out (cell sizes and the plot's edges)
// and draw (the SVG around the embedded image).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hex_text.hpp"
#include "loomwire/pictures.hpp"
#include "loomwire/topology.hpp"
#include "pictures_common.hpp"

namespace loomwire {
namespace {

using picturing::Activity;
using picturing::attribute;
using picturing::base64;
using picturing::checked_add;
using picturing::cycles_text;
using picturing::encode_png;
using picturing::first_multiple_from;
using picturing::for_each_piece;
using picturing::kept_programs;
using picturing::Piece;
using picturing::px;
using picturing::round_step;
using picturing::set_span;
using picturing::tile_number;
using picturing::window_end;
using picturing::xml_text;

// Pictures - Overview: colours

// A cell's colour mixes these by the shares of its tile-cycles.
constexpr std::array<double, 3> IDLE_RGB = {246, 248, 250};
constexpr std::array<double, 3> DATA_RGB = {165, 0, 38};
constexpr std::array<double, 3> WAITING_RGB = {33, 102, 172};

// Shares are shown in steps of 1/MIX_STEPS: every pair (data, waiting) of steps with data +
// waiting <= MIX_STEPS is one palette entry, 253 of the 256.
constexpr std::uint32_t MIX_STEPS = 21;

std::array<std::uint8_t, 3> mix(std::uint32_t data, std::uint32_t waiting) {
  const double d = static_cast<double>(data) / MIX_STEPS;
  const double w = static_cast<double>(waiting) / MIX_STEPS;
  std::array<std::uint8_t, 3> rgb{};
  for (std::size_t c = 0; c < 3; ++c) {
    rgb[c] = static_cast<std::uint8_t>(
        std::lround(IDLE_RGB[c] * (1 - d - w) + DATA_RGB[c] * d + WAITING_RGB[c] * w));
  }
  return rgb;
}

// The palette index of (data, waiting) steps: rows of data steps, each as long as it leaves room.
std::uint8_t mix_index(std::uint32_t data, std::uint32_t waiting) {
  return static_cast<std::uint8_t>(data * (MIX_STEPS + 1) - data * (data - 1) / 2 + waiting);
}

std::array<std::array<std::uint8_t, 3>, 256> mix_palette() {
  std::array<std::array<std::uint8_t, 3>, 256> palette{};
  for (std::uint32_t d = 0; d <= MIX_STEPS; ++d) {
    for (std::uint32_t w = 0; d + w <= MIX_STEPS; ++w) palette[mix_index(d, w)] = mix(d, w);
  }
  return palette;
}

// A share of `cycles` in steps: 0 only for none, MIX_STEPS only for all of it.
std::uint32_t mix_steps(std::uint64_t part, std::uint64_t cycles) {
  if (part == 0 || cycles == 0) return 0;
  if (part >= cycles) return MIX_STEPS;
  const double steps = static_cast<double>(part) / static_cast<double>(cycles) * MIX_STEPS;
  return static_cast<std::uint32_t>(std::clamp<long>(std::lround(steps), 1, MIX_STEPS - 1));
}

// The palette index of a cell: each share in steps, the larger one given up where rounding
// makes the two more than the whole.
std::uint8_t cell_index(std::uint64_t data, std::uint64_t waiting, std::uint64_t cycles) {
  std::uint32_t d = mix_steps(data, cycles), w = mix_steps(waiting, cycles);
  while (d + w > MIX_STEPS) {
    if (d >= w) {
      --d;
    } else {
      --w;
    }
  }
  return mix_index(d, w);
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
  .bottleneck line { stroke: #1a7f37; stroke-width: 3; }
  .bottleneck text { fill: #1a7f37; font-size: 11px; font-weight: bold; }
  .group line { stroke: #57606a; stroke-width: 1; }
  .group text { font-size: 10px; fill: #424a53; }
  .legend text { font-size: 11px; fill: #424a53; }
  image { image-rendering: pixelated; image-rendering: crisp-edges; }
)";

// Overview - Measuring

// Calls `visit(from, to, waiting)` for each stretch of `words` in [first, end) that is busy:
// waiting for a selecting XPIC, data for every other busy piece.
template <class Visit>
void for_each_busy_piece(std::span<const Word> words, std::uint64_t first, std::uint64_t end,
                         Visit&& visit) {
  for_each_piece(words, [&](const Piece& piece) {
    if (piece.activity == Activity::Idle) return;
    const std::uint64_t from = std::max(piece.start, first);
    const std::uint64_t to = std::min(piece.end, end);
    if (from < to) visit(from, to, piece.activity == Activity::Select);
  });
}

// The cycles first..end - 1 a window keeps: its cycles, or 0 to the set's end.
std::pair<std::uint64_t, std::uint64_t> window_cycles(const ProgramSet& set,
                                                      const PictureWindow& window) {
  const std::uint64_t first = window.cycles ? window.cycles->first : 0;
  std::uint64_t end = window.cycles ? window_end(*window.cycles) : set_span(set);
  if (end <= first) end = first + 1;  // a set that spans no cycle: one empty column
  return {first, end};
}

// What the overview shows, measured from the programs a window keeps: per row of tiles and
// column of cycles, the data and waiting shares as a palette index; the busiest tile.
struct OverviewCells {
  std::vector<const TileProgram*> programs;
  std::uint64_t first = 0, end = 0;  // cycles first..end - 1
  std::uint32_t columns = 0, rows = 0;
  std::vector<std::uint8_t> pixels;    // rows x columns palette indices
  std::vector<std::size_t> row_first;  // the first program of each row (rows + 1 entries)
  // With few rows, each cell's levels (0 to 255): busy, data, waiting.
  std::vector<std::uint8_t> busy_levels, data_levels, waiting_levels;
  std::uint64_t busiest_cycles = 0, total_data = 0, total_waiting = 0;
  const TileProgram* busiest = nullptr;
};

constexpr std::uint32_t ROWS_LISTED = 64;

OverviewCells measure_overview(const ProgramSet& set, const PictureWindow& window,
                               std::vector<const TileProgram*> programs) {
  OverviewCells cells;
  cells.programs = std::move(programs);
  const std::vector<const TileProgram*>& kept = cells.programs;
  const auto [first, end] = window_cycles(set, window);
  cells.first = first;
  cells.end = end;

  const auto columns =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(end - first, OVERVIEW_MAX_COLUMNS));
  const auto rows =
      static_cast<std::uint32_t>(std::min<std::size_t>(kept.size(), OVERVIEW_MAX_ROWS));
  cells.columns = columns;
  cells.rows = rows;
  const Columns grid(first, end, columns);
  const bool listed = rows <= ROWS_LISTED;

  // Row by row: the data and waiting cycles of its programs per column, then the busiest program
  // overall.
  const std::size_t cell_count = static_cast<std::size_t>(rows) * columns;
  cells.pixels.assign(cell_count, 0);
  if (listed) {
    cells.busy_levels.assign(cell_count, 0);
    cells.data_levels.assign(cell_count, 0);
    cells.waiting_levels.assign(cell_count, 0);
  }
  std::vector<std::uint64_t> data(columns), waiting(columns);
  cells.row_first.assign(rows + 1, kept.size());
  for (std::uint32_t row = 0; row < rows; ++row) {
    const std::size_t from = kept.size() * row / rows;
    const std::size_t to = kept.size() * (row + 1) / rows;
    cells.row_first[row] = from;
    std::fill(data.begin(), data.end(), 0);
    std::fill(waiting.begin(), waiting.end(), 0);
    for (std::size_t p = from; p < to; ++p) {
      std::uint64_t cycles = 0;
      for_each_busy_piece(kept[p]->words, first, end,
                          [&](std::uint64_t a, std::uint64_t b, bool is_waiting) {
                            grid.add(is_waiting ? waiting : data, a, b);
                            (is_waiting ? cells.total_waiting : cells.total_data) += b - a;
                            cycles += b - a;
                          });
      if (cells.busiest == nullptr || cycles > cells.busiest_cycles) {
        cells.busiest = kept[p];
        cells.busiest_cycles = cycles;
      }
    }
    const std::uint64_t tiles = to - from;
    for (std::uint32_t c = 0; c < columns; ++c) {
      const std::size_t cell = static_cast<std::size_t>(row) * columns + c;
      const std::uint64_t tile_cycles = grid.width(c) * tiles;
      cells.pixels[cell] = cell_index(data[c], waiting[c], tile_cycles);
      if (listed) {
        cells.busy_levels[cell] = busy_level(data[c] + waiting[c], tile_cycles);
        cells.data_levels[cell] = busy_level(data[c], tile_cycles);
        cells.waiting_levels[cell] = busy_level(waiting[c], tile_cycles);
      }
    }
  }
  return cells;
}

// Overview - Laying out

// Where the overview's parts go, in pixels: one cell at least one pixel, small sets drawn larger.
struct OverviewLayout {
  static constexpr double LEFT = 110, TOP = 64, RIGHT_MARGIN = 96, AXIS = 44, LEGEND = 96;
  double cell_width = 0, cell_height = 0;
  double plot_width = 0, plot_height = 0;
  double width = 0, height = 0;
  double bottom = 0;    // of the plot
  double legend_y = 0;  // the top of the legend
};

OverviewLayout lay_out_overview(const OverviewCells& cells) {
  OverviewLayout layout;
  layout.cell_width = std::max(1.0, std::floor(900.0 / cells.columns));
  layout.cell_height = std::max(1.0, std::min(24.0, std::floor(600.0 / std::max(cells.rows, 1U))));
  layout.plot_width = layout.cell_width * cells.columns;
  layout.plot_height = layout.cell_height * cells.rows;
  layout.width =
      std::max(OverviewLayout::LEFT + layout.plot_width + OverviewLayout::RIGHT_MARGIN, 700.0);
  layout.height =
      OverviewLayout::TOP + layout.plot_height + OverviewLayout::AXIS + OverviewLayout::LEGEND;
  layout.bottom = OverviewLayout::TOP + layout.plot_height;
  layout.legend_y = layout.bottom + OverviewLayout::AXIS;
  return layout;
}

// Overview - Drawing

std::string draw_overview_svg(const ProgramSet& set, const OverviewCells& cells,
                              const OverviewLayout& layout, const OverviewMarks& marks) {
  const std::vector<const TileProgram*>& programs = cells.programs;
  const std::uint64_t first = cells.first, end = cells.end;
  const std::uint32_t columns = cells.columns, rows = cells.rows;
  const std::vector<std::uint8_t>& pixels = cells.pixels;
  const std::vector<std::size_t>& row_first = cells.row_first;
  const TileProgram* busiest = cells.busiest;
  const std::uint64_t busiest_cycles = cells.busiest_cycles;
  const std::uint64_t total_data = cells.total_data, total_waiting = cells.total_waiting;
  const double all_tile_cycles =
      static_cast<double>(end - first) * static_cast<double>(programs.size());
  // Up to 2^64 - 1 cycles for each of many tiles: counted in 128 bits.
  __extension__ using Wide = unsigned __int128;
  const Wide total_idle = Wide{end - first} * programs.size() - total_data - total_waiting;
  const auto wide_text = [](Wide value) {
    std::string digits;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
      value /= 10;
    } while (value != 0);
    return digits;
  };
  // The bottleneck, where the window keeps it: its first program.
  const TileProgram* bottleneck = nullptr;
  if (marks.bottleneck_tile) {
    const auto found = std::find_if(programs.begin(), programs.end(), [&](const TileProgram* p) {
      return tile_number(*p) == *marks.bottleneck_tile;
    });
    if (found != programs.end()) bottleneck = *found;
  }
  constexpr double LEFT = OverviewLayout::LEFT, TOP = OverviewLayout::TOP;
  const double cell_height = layout.cell_height;
  const double plot_width = layout.plot_width, plot_height = layout.plot_height;
  const double width = layout.width, height = layout.height, bottom = layout.bottom;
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
         (bottleneck != nullptr
              ? attribute("data-bottleneck-tile", std::to_string(tile_number(*bottleneck)))
              : std::string()) +
         attribute("data-data-cycles", std::to_string(total_data)) +
         attribute("data-waiting-cycles", std::to_string(total_waiting)) +
         attribute("data-idle-cycles", wide_text(total_idle)) + ">\n";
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
      programs.empty()
          ? std::string()
          : "; of all tile-cycles data " +
                percent(static_cast<double>(total_data) / all_tile_cycles) + ", waiting " +
                percent(static_cast<double>(total_waiting) / all_tile_cycles) + ", idle " +
                percent(1.0 - static_cast<double>(total_data + total_waiting) / all_tile_cycles);
  svg += "<text class=\"note\"" + attribute("x", px(16)) + attribute("y", px(48)) + ">" + scale +
         overall + "</text>\n";

  if (rows > 0) {
    const std::array<std::array<std::uint8_t, 3>, 256> palette = mix_palette();
    svg += "<image" + attribute("x", px(LEFT)) + attribute("y", px(TOP)) +
           attribute("width", px(plot_width)) + attribute("height", px(plot_height)) +
           " preserveAspectRatio=\"none\" href=\"data:image/png;base64," +
           base64(encode_png(columns, rows, pixels, palette)) + "\"/>\n";
    svg += "<rect class=\"frame\"" + attribute("x", px(LEFT)) + attribute("y", px(TOP)) +
           attribute("width", px(plot_width)) + attribute("height", px(plot_height)) + "/>\n";
    // Few rows: each row's levels as data, so tools can read the cells without the image.
    if (rows <= ROWS_LISTED) {
      const auto levels_of = [&](const std::vector<std::uint8_t>& levels, std::uint32_t row) {
        std::string text;
        for (std::uint32_t c = 0; c < columns; ++c) {
          if (c > 0) text += ' ';
          text += std::to_string(levels[static_cast<std::size_t>(row) * columns + c]);
        }
        return text;
      };
      for (std::uint32_t row = 0; row < rows; ++row) {
        svg += "<g class=\"row\"" + attribute("data-row", std::to_string(row)) +
               attribute("data-tile", std::to_string(tile_number(*programs[row_first[row]]))) +
               attribute("data-busy", levels_of(cells.busy_levels, row)) +
               attribute("data-data", levels_of(cells.data_levels, row)) +
               attribute("data-waiting", levels_of(cells.waiting_levels, row)) + "/>\n";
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
    // The tile groups: runs of rows whose first tiles lie in one die row, labelled beside the
    // plot where the run is tall enough for its label.
    const double group_x = LEFT + plot_width + 18;
    for (std::uint32_t row = 0; row < rows;) {
      const std::uint16_t die_row = physical_row(programs[row_first[row]]->physical);
      std::uint32_t next = row + 1;
      while (next < rows && physical_row(programs[row_first[next]]->physical) == die_row) ++next;
      const double top = TOP + cell_height * row, band = cell_height * (next - row);
      if (band >= 12) {
        const std::uint64_t first_tile = tile_number(*programs[row_first[row]]);
        const std::uint64_t last_tile = tile_number(*programs[row_first[next] - 1]);
        svg += "<g class=\"group\"" + attribute("data-die-row", std::to_string(die_row)) +
               attribute("data-first-tile", std::to_string(first_tile)) +
               attribute("data-last-tile", std::to_string(last_tile)) + "><title>tiles " +
               std::to_string(first_tile) + ".." + std::to_string(last_tile) + ", die row " +
               std::to_string(die_row) + "</title><line" + attribute("x1", px(group_x)) +
               attribute("y1", px(top + 1)) + attribute("x2", px(group_x)) +
               attribute("y2", px(top + band - 1)) + "/><text" + attribute("x", px(group_x + 4)) +
               attribute("y", px(top + band / 2 + 3.5)) + ">row " + std::to_string(die_row) +
               "</text></g>\n";
      }
      row = next;
    }
  }

  // The row of the overview that shows program `index`.
  const auto row_of = [&](std::size_t index) {
    const std::size_t row = (index * rows + rows - 1) / programs.size();
    std::size_t shown_row = std::min<std::size_t>(row, rows - 1);
    while (shown_row > 0 && row_first[shown_row] > index) --shown_row;
    while (shown_row + 1 < rows && row_first[shown_row + 1] <= index) ++shown_row;
    return TOP + cell_height * static_cast<double>(shown_row) + cell_height / 2;
  };
  const auto index_of = [&](const TileProgram* program) {
    return static_cast<std::size_t>(std::find(programs.begin(), programs.end(), program) -
                                    programs.begin());
  };
  // How a tile's window splits: data, waiting, idle.
  const auto split = [&](const TileProgram& program) {
    std::uint64_t data = 0, waiting = 0;
    for_each_busy_piece(program.words, first, end,
                        [&](std::uint64_t a, std::uint64_t b, bool is_waiting) {
                          (is_waiting ? waiting : data) += b - a;
                        });
    return "data " + cycles_text(data) + ", waiting " + cycles_text(waiting) + ", idle " +
           cycles_text(end - first - data - waiting) + " of " + cycles_text(end - first) +
           " cycles";
  };

  // The busiest tile: marked beside its row and named under the plot.
  const double legend_y = layout.legend_y;
  if (busiest != nullptr) {
    const double y = row_of(index_of(busiest));
    const std::string name = tile_heading(*busiest) + ", busy " + cycles_text(busiest_cycles) +
                             " of " + cycles_text(end - first) + " cycles (" +
                             percent(static_cast<double>(busiest_cycles) / total_cycles) + "; " +
                             split(*busiest) + ")";
    svg += "<g class=\"busiest\"" + attribute("data-tile", std::to_string(tile_number(*busiest))) +
           "><title>busiest: " + xml_text(name) + "</title><line" +
           attribute("x1", px(LEFT + plot_width + 2)) + attribute("y1", px(y)) +
           attribute("x2", px(LEFT + plot_width + 14)) + attribute("y2", px(y)) + "/><text" +
           attribute("x", px(LEFT)) + attribute("y", px(legend_y + 68)) +
           ">busiest: " + xml_text(name) + "</text></g>\n";
  }
  // The bottleneck tile, which sets the exchange's bound: marked beside its row.
  if (bottleneck != nullptr) {
    const double y = row_of(index_of(bottleneck));
    const std::string name = tile_heading(*bottleneck) + " (" + split(*bottleneck) + ")";
    svg += "<g class=\"bottleneck\"" +
           attribute("data-tile", std::to_string(tile_number(*bottleneck))) +
           "><title>bottleneck: " + xml_text(name) + "</title><line" +
           attribute("x1", px(LEFT + plot_width + 2)) + attribute("y1", px(y)) +
           attribute("x2", px(LEFT + plot_width + 14)) + attribute("y2", px(y)) + "/><text" +
           attribute("x", px(LEFT)) + attribute("y", px(legend_y + 84)) +
           ">bottleneck: " + xml_text(name) + "</text></g>\n";
  }

  // The legend: what each colour means; a cell mixes them by their shares.
  struct Swatch {
    std::array<std::uint8_t, 3> rgb;
    std::string_view label;
  };
  const std::array<Swatch, 3> swatches = {{
      {mix(MIX_STEPS, 0), "data: words moving (sends, receives' data stages)"},
      {mix(0, MIX_STEPS), "waiting: receive set-up (a selecting XPIC)"},
      {mix(0, 0), "idle: plain delays, or the program has ended"},
  }};
  svg += "<g class=\"legend\"><text" + attribute("x", px(LEFT)) +
         attribute("y", px(legend_y + 12)) +
         ">each cell mixes these colours by their shares of its tile-cycles:</text>";
  double y = legend_y + 18;
  for (const Swatch& swatch : swatches) {
    svg += "<rect" + attribute("x", px(LEFT)) + attribute("y", px(y)) + attribute("width", px(14)) +
           attribute("height", px(10)) + attribute("fill", css_colour(swatch.rgb)) +
           " stroke=\"#8c959f\"/><text" + attribute("x", px(LEFT + 18)) +
           attribute("y", px(y + 9)) + ">" + std::string(swatch.label) + "</text>";
    y += 13;
  }
  svg += "</g>\n</svg>\n";
  return svg;
}

}  // namespace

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

PictureResult<std::vector<TileTime>> tile_times(const ProgramSet& set,
                                                const PictureWindow& window) {
  PictureResult<std::vector<const TileProgram*>> kept = kept_programs(set, window);
  if (!kept) return std::unexpected(kept.error());
  const auto [first, end] = window_cycles(set, window);
  std::vector<TileTime> times;
  times.reserve(kept->size());
  for (const TileProgram* program : *kept) {
    TileTime& time = times.emplace_back();
    time.tile = tile_number(*program);
    for_each_busy_piece(program->words, first, end,
                        [&](std::uint64_t a, std::uint64_t b, bool is_waiting) {
                          (is_waiting ? time.waiting : time.data) += b - a;
                        });
    time.idle = end - first - time.data - time.waiting;
  }
  return times;
}

PictureResult<std::string> draw_overview(const ProgramSet& set, const PictureWindow& window,
                                         const OverviewMarks& marks) {
  PictureResult<std::vector<const TileProgram*>> kept = kept_programs(set, window);
  if (!kept) return std::unexpected(kept.error());
  const OverviewCells cells = measure_overview(set, window, std::move(*kept));
  return draw_overview_svg(set, cells, lay_out_overview(cells), marks);
}

}  // namespace loomwire
