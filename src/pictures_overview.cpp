// The whole-die overview of a program set: tiles by time, each cell coloured by how busy its
// tiles are. Drawn in three steps: measure (the busy cycles of every cell and the busiest tile),
// lay out (cell sizes and the plot's edges) and draw (the SVG around the embedded image).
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
#include "pictures_common.hpp"

namespace loomwire {
namespace {

using picturing::attribute;
using picturing::cycles_text;
using picturing::kept_programs;
using picturing::px;
using picturing::tile_number;
using picturing::xml_text;
using picturing::base64;
using picturing::checked_add;
using picturing::encode_png;
using picturing::first_multiple_from;
using picturing::for_each_piece;
using picturing::Activity;
using picturing::Piece;
using picturing::round_step;
using picturing::set_span;
using picturing::window_end;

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

// Overview - Measuring

// What the overview shows, measured from the programs a window keeps: per row of tiles and
// column of cycles, the busy share as a level; the busiest tile.
struct OverviewCells {
  std::vector<const TileProgram*> programs;
  std::uint64_t first = 0, end = 0;  // cycles first..end - 1
  std::uint32_t columns = 0, rows = 0;
  std::vector<std::uint8_t> pixels;     // rows x columns busy levels
  std::vector<std::size_t> row_first;   // the first program of each row (rows + 1 entries)
  std::uint64_t busiest_cycles = 0, total_busy = 0;
  const TileProgram* busiest = nullptr;
};

OverviewCells measure_overview(const ProgramSet& set, const PictureWindow& window,
                               std::vector<const TileProgram*> programs) {
  OverviewCells cells;
  cells.programs = std::move(programs);
  const std::vector<const TileProgram*>& kept = cells.programs;
  const std::uint64_t first = window.cycles ? window.cycles->first : 0;
  std::uint64_t end = window.cycles ? window_end(*window.cycles) : set_span(set);
  if (end <= first) end = first + 1;  // a set that spans no cycle: one empty column
  cells.first = first;
  cells.end = end;

  const auto columns =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(end - first, OVERVIEW_MAX_COLUMNS));
  const auto rows =
      static_cast<std::uint32_t>(std::min<std::size_t>(kept.size(), OVERVIEW_MAX_ROWS));
  cells.columns = columns;
  cells.rows = rows;
  const Columns grid(first, end, columns);

  // Row by row: the busy cycles of its programs per column, then the busiest program overall.
  cells.pixels.assign(static_cast<std::size_t>(rows) * columns, 0);
  std::vector<std::uint64_t> busy(columns);
  cells.row_first.assign(rows + 1, kept.size());
  for (std::uint32_t row = 0; row < rows; ++row) {
    const std::size_t from = kept.size() * row / rows;
    const std::size_t to = kept.size() * (row + 1) / rows;
    cells.row_first[row] = from;
    std::fill(busy.begin(), busy.end(), 0);
    for (std::size_t p = from; p < to; ++p) {
      std::uint64_t cycles = 0;
      for (const BusyInterval& interval : busy_intervals(kept[p]->words)) {
        const std::uint64_t a = std::max(interval.start, first);
        const std::uint64_t b = std::min(interval.end, end);
        if (a >= b) continue;
        grid.add(busy, a, b);
        cycles += b - a;
      }
      cells.total_busy += cycles;
      if (cells.busiest == nullptr || cycles > cells.busiest_cycles) {
        cells.busiest = kept[p];
        cells.busiest_cycles = cycles;
      }
    }
    const std::uint64_t tiles = to - from;
    for (std::uint32_t c = 0; c < columns; ++c) {
      cells.pixels[static_cast<std::size_t>(row) * columns + c] =
          busy_level(busy[c], grid.width(c) * tiles);
    }
  }
  return cells;
}

// Overview - Laying out

// Where the overview's parts go, in pixels: one cell at least one pixel, small sets drawn larger.
struct OverviewLayout {
  static constexpr double LEFT = 110, TOP = 64, RIGHT_MARGIN = 40, AXIS = 44, LEGEND = 76;
  double cell_width = 0, cell_height = 0;
  double plot_width = 0, plot_height = 0;
  double width = 0, height = 0;
  double bottom = 0;    // of the plot
  double legend_y = 0;  // the top of the legend
};

OverviewLayout lay_out_overview(const OverviewCells& cells) {
  OverviewLayout layout;
  layout.cell_width = std::max(1.0, std::floor(900.0 / cells.columns));
  layout.cell_height =
      std::max(1.0, std::min(24.0, std::floor(600.0 / std::max(cells.rows, 1U))));
  layout.plot_width = layout.cell_width * cells.columns;
  layout.plot_height = layout.cell_height * cells.rows;
  layout.width = std::max(OverviewLayout::LEFT + layout.plot_width + OverviewLayout::RIGHT_MARGIN,
                          700.0);
  layout.height = OverviewLayout::TOP + layout.plot_height + OverviewLayout::AXIS +
                  OverviewLayout::LEGEND;
  layout.bottom = OverviewLayout::TOP + layout.plot_height;
  layout.legend_y = layout.bottom + OverviewLayout::AXIS;
  return layout;
}

// Overview - Drawing

std::string draw_overview_svg(const ProgramSet& set, const OverviewCells& cells,
                              const OverviewLayout& layout) {
  const std::vector<const TileProgram*>& programs = cells.programs;
  const std::uint64_t first = cells.first, end = cells.end;
  const std::uint32_t columns = cells.columns, rows = cells.rows;
  const std::vector<std::uint8_t>& pixels = cells.pixels;
  const std::vector<std::size_t>& row_first = cells.row_first;
  const TileProgram* busiest = cells.busiest;
  const std::uint64_t busiest_cycles = cells.busiest_cycles, total_busy = cells.total_busy;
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
           base64(encode_png(columns, rows, pixels, palette)) + "\"/>\n";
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
  const double legend_y = layout.legend_y;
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

PictureResult<std::string> draw_overview(const ProgramSet& set, const PictureWindow& window) {
  PictureResult<std::vector<const TileProgram*>> kept = kept_programs(set, window);
  if (!kept) return std::unexpected(kept.error());
  const OverviewCells cells = measure_overview(set, window, std::move(*kept));
  return draw_overview_svg(set, cells, lay_out_overview(cells));
}

}  // namespace loomwire
