// Pictures of program sets drawn in-process: the SVG timeline or whole-die overview and the
// trace, as text, with the keyword names of the tool's `timeline` options.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bindings.hpp"
#include "common.hpp"
#include "loomwire/pictures.hpp"

namespace loomwire::python {
namespace {

// Draws a program set as an SVG picture or writes it as a trace document, and hands the text to
// Python. Both entry points read their tiles and cycles options through range_from, which gives no
// range for None and otherwise takes a string, parsed with the function below, or a pair of ints.
// A malformed window is thus refused before any drawing starts. A failure of the drawing itself
// comes back as an error value and is turned into a ValueError with its message.
std::optional<std::uint64_t> decimal_or_hex(std::string_view text) {
  int base = 10;
  // from_chars does not accept a 0x prefix, so it is cut off here: "0x1F" is read as "1F" in base
  // 16 and gives 31. A bare "0x" is too short for this branch, stays decimal, stops at the x and
  // is refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be the number. from_chars stops at the first character that is no digit
  // and still reports success, so "12a" would pass as 12 without the end check. A value beyond 64
  // bits sets the error, as does a leading sign or blank.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A window option: None, "A..B" as the tool takes it, or a pair of ints (first, last).
std::optional<NumberRange> range_from(py::handle object, const std::string& what) {
  if (object.is_none()) return std::nullopt;
  // A str is a Python sequence too, so it is told apart before the pair form is tried.
  if (py::isinstance<py::str>(object)) {
    const std::string text = object.cast<std::string>();
    // The first ".." divides the text: "0x10..32" gives 16 and 32. Both sides are required, so
    // "5.." is refused and does not mean an open end.
    const std::size_t dots = text.find("..");
    const auto first = dots == std::string::npos
                           ? std::nullopt
                           : decimal_or_hex(std::string_view(text).substr(0, dots));
    // The npos test matters here as well: npos + 2 would wrap round to 1, and the text would be
    // read from its second character.
    const auto last = dots == std::string::npos
                          ? std::nullopt
                          : decimal_or_hex(std::string_view(text).substr(dots + 2));
    if (!first || !last) {
      raise_at(PyExc_ValueError, what, "'" + echo_text(text, 40, "'\\") + "'", "not a range A..B");
    }
    return NumberRange{*first, *last};
  }
  // The pair form holds 32-bit numbers while the text form holds 64-bit ones, so 4294967296 can be
  // given only as text.
  const std::vector<std::uint32_t> pair = integers_from<std::uint32_t>(object, what);
  if (pair.size() != 2) {
    raise_at(PyExc_ValueError, what,
             "must be \"A..B\" or a pair (first, last), not " + std::to_string(pair.size()) +
                 " numbers");
  }
  return NumberRange{pair[0], pair[1]};
}

}  // namespace

void bind_pictures(py::module_& m) {
  m.def(
      "draw_timeline",
      [](const ProgramSet& set, py::handle tiles, py::handle cycles, bool overview,
         std::optional<std::uint64_t> bottleneck_tile) {
        const PictureWindow window{range_from(tiles, "tiles"), range_from(cycles, "cycles")};
        // bottleneck_tile goes to the overview alone; the timeline branch does not look at it.
        PictureResult<std::string> svg =
            overview ? draw_overview(set, window, {.bottleneck_tile = bottleneck_tile})
                     : draw_timeline(set, window);
        if (!svg) throw py::value_error(svg.error().message);
        // svg is a local on its way out, so its text is moved and a long picture is not copied.
        return *std::move(svg);
      },
      py::arg("program_set"), py::kw_only(), py::arg("tiles") = py::none(),
      py::arg("cycles") = py::none(), py::arg("overview") = false,
      py::arg("bottleneck_tile") = py::none(),
      "The SVG timeline of a program set as text (the overview with overview=True, marking\n"
      "bottleneck_tile when given); tiles and cycles keep only the ranges given as \"A..B\" or\n"
      "(first, last). ValueError for a window that cannot be met, a timeline too tall to draw\n"
      "or of more than 100000 words.");
  m.def(
      "trace",
      [](const ProgramSet& set, py::handle transfers, py::handle placements, py::handle tiles,
         py::handle cycles, std::uint32_t group, std::uint64_t bucket) {
        // None becomes an empty list, so a trace without a compile's results takes the same path
        // as one with them.
        const std::vector<Transfer> transfer_list =
            transfers.is_none() ? std::vector<Transfer>{}
                                : values_from<Transfer>(transfers, "transfers", "Transfer");
        const std::vector<TransferPlacement> placement_list =
            placements.is_none()
                ? std::vector<TransferPlacement>{}
                : values_from<TransferPlacement>(placements, "placements", "TransferPlacement");
        const TraceOptions options{
            .window = {range_from(tiles, "tiles"), range_from(cycles, "cycles")},
            .group = group,
            .bucket = bucket};
        std::string text;
        // write_trace fills the string it is handed and returns only success or an error. On an
        // error the exception leaves first, so whatever text holds by then does not reach Python.
        const PictureResult<void> made =
            write_trace(text, set, TraceSources{transfer_list, placement_list}, options);
        if (!made) throw py::value_error(made.error().message);
        return text;
      },
      py::arg("program_set"), py::kw_only(), py::arg("transfers") = py::none(),
      py::arg("placements") = py::none(), py::arg("tiles") = py::none(),
      py::arg("cycles") = py::none(), py::arg("group") = 1, py::arg("bucket") = 0,
      "The Trace Event Format document of a program set as text, one cycle shown as one\n"
      "microsecond; with a compile's transfers and placements each slice names its transfer.\n"
      "tiles and cycles keep a window as draw_timeline does; group (tiles per track) above 1 or\n"
      "bucket (cycles per bucket) above 0 aggregate it. ValueError for a window that cannot be\n"
      "met or a group of 0.");
}

}  // namespace loomwire::python
