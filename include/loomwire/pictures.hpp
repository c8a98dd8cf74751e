// Pictures of a program set, as text: an SVG timeline of some tiles, an SVG overview of the whole
// die (busy fraction by tile and time) and a trace for trace viewers. Part of loomwire::pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "loomwire/compiler.hpp"
#include "loomwire/exchange.hpp"

namespace loomwire {

// Pictures - Errors

// Why a picture cannot be drawn: one sentence naming the option at fault (`tiles 9..3: the first
// tile is after the last`).
struct PictureError {
  std::string message;
  friend bool operator==(const PictureError&, const PictureError&) = default;
};

template <class T>
using PictureResult = std::expected<T, PictureError>;

// Pictures - Windows

// An inclusive range of numbers, `first..last`.
struct NumberRange {
  std::uint64_t first = 0, last = 0;
  friend bool operator==(const NumberRange&, const NumberRange&) = default;
};

// What of a set a picture shows. `tiles` keeps the programs whose tile number lies in the range:
// the logical number where the program has one, the physical identifier otherwise. `cycles`
// keeps the cycles first..last; words that reach into the window are cut at its edges, and the
// axis starts at `first`. Unset: every program, every cycle.
struct PictureWindow {
  std::optional<NumberRange> tiles;
  std::optional<NumberRange> cycles;
  friend bool operator==(const PictureWindow&, const PictureWindow&) = default;
};

// Pictures - Timeline

// A stretch of more cycles than this in which no lane starts or ends a word is drawn at a fixed
// width behind a break mark, so a long delay does not squeeze every short event to nothing.
inline constexpr std::uint64_t TIMELINE_BREAK_CYCLES = 1000;

// The most words a timeline draws. A word takes about 300 bytes of SVG (at most about 400), so a
// timeline stays within about 40 MB; a larger set is drawn in windows or as the overview, whose
// size does not grow with the set.
inline constexpr std::uint64_t TIMELINE_MAX_WORDS = 100000;

// The tallest timeline drawn, in pixels (one lane is 42): browsers draw nothing of an image much
// taller (past 32,767 pixels on a side). A set of more tiles is drawn in windows of tiles or as
// the overview.
inline constexpr double TIMELINE_MAX_HEIGHT = 32000;

// A standalone SVG document of `set`. Each program is a lane named by its role, logical and
// physical tile; each word with a nonzero event advance is a box from its start cycle to its end
// cycle (the running sum of `instruction_advance` from the program's start), coloured by its
// kind, with its disassembly as a tooltip and, where it fits, as a label. Words that take no time
// are small markers at their cycle; the horizon, when set, is a dashed line. Boxes, markers,
// ticks, breaks and the horizon carry data attributes in cycles (data-start, data-end,
// data-cycle, data-from, data-to) and boxes also data-lane, data-index, data-word and data-kind;
// a box cut by the cycle window has data-start/data-end at the window's edge and data-cut="1".
// Every text taken from `set` is escaped and stripped of characters XML forbids. Fails on a
// window (a range whose first number is after its last, a tile range that keeps no program, a
// cycle window that starts after the set ends), on more tiles than fit TIMELINE_MAX_HEIGHT (the
// message gives the height, the most tiles that fit, and points to a window of tiles, `--tiles`,
// and the overview, `--overview`) and on more than TIMELINE_MAX_WORDS words to draw, with a
// message that points to windows and the overview.
[[nodiscard]] PictureResult<std::string> draw_timeline(const ProgramSet& set,
                                                       const PictureWindow& window = {});

// Pictures - Busy time

// Cycles a program spends on the exchange: its send and send-continuation words, every PIC and
// XPIC delay (a selecting XPIC waits for the data, the data stage receives it) and the closing
// plain-delay cycles a data stage ends with (the data still arriving: n + 5 cycles after a
// selector-1600 XPIC of n cycles that precedes the PIC delay, 57 after one that follows it, 6 in
// the one-word form with no such XPIC). Every other plain-delay cycle is idle. Intervals are
// [start, end) in cycles from the program's start, in order, adjacent ones joined.
struct BusyInterval {
  std::uint64_t start = 0, end = 0;
  friend bool operator==(const BusyInterval&, const BusyInterval&) = default;
};
[[nodiscard]] std::vector<BusyInterval> busy_intervals(std::span<const Word> words);

// Pictures - Overview

// The most columns (time) and rows (tiles) of cells an overview draws; larger sets put several
// cycles or tiles in one cell.
inline constexpr std::uint32_t OVERVIEW_MAX_COLUMNS = 1600;
inline constexpr std::uint32_t OVERVIEW_MAX_ROWS = 1500;
// The document is never wider or taller than this many pixels, whatever the set.
inline constexpr double OVERVIEW_MAX_WIDTH = 2000;
inline constexpr double OVERVIEW_MAX_HEIGHT = 1800;

// How a tile spends the cycles of a window (all of the set's cycles without one, 0 to set end):
// `data` the cycles words move (its sends and send continuations, its receives' data stages, and
// the PIC and XPIC delays of no receive), `waiting` the receive set-up (each selecting XPIC, the
// tile waiting for its sender's data) and `idle` the rest (plain delays outside data stages, and
// the cycles after its program ends). data + waiting + idle is the window's length; data +
// waiting are the cycles busy_intervals counts.
struct TileTime {
  std::uint64_t tile = 0;  // logical where the program has one, physical otherwise
  std::uint64_t data = 0, waiting = 0, idle = 0;
  friend bool operator==(const TileTime&, const TileTime&) = default;
};
// Per program the window keeps, in the set's order; fails on a window as draw_timeline does.
[[nodiscard]] PictureResult<std::vector<TileTime>> tile_times(const ProgramSet& set,
                                                              const PictureWindow& window = {});

// What an overview marks beyond the set: the tile (logical where the set has it, as the figures
// of a compiled exchange name it) whose busy time sets the exchange's bound.
struct OverviewMarks {
  std::optional<std::uint64_t> bottleneck_tile;
  friend bool operator==(const OverviewMarks&, const OverviewMarks&) = default;
};

// A standalone SVG of the whole set: one row of cells per tile (or per run of tiles, in the set's
// order), one column per cycle (or per run of cycles), each cell coloured by how its tile-cycles
// split between data, waiting and idle (tile_times): pale for idle, dark red for data, blue for
// waiting, a cell mixing the three colours by their shares (in steps of 1/21; a share above 0
// never shows as 0). The cycle and tile axes, a legend of the colours, the tile groups (the die
// rows of the tiles' physical identifiers, 64 tiles each) labelled beside the plot where they
// are tall enough, the busiest tile (most data and waiting cycles) and, when `marks` names it and
// the window keeps it, the bottleneck tile marked beside its row and named under the plot. The
// cells are one embedded PNG image, so the document's size depends on the cell count only: at
// most OVERVIEW_MAX_COLUMNS x OVERVIEW_MAX_ROWS cells, drawn within OVERVIEW_MAX_WIDTH x
// OVERVIEW_MAX_HEIGHT pixels. The root carries data-columns, data-rows, data-cycles-per-column,
// data-first-cycle, data-last-cycle, data-busiest-tile, data-bottleneck-tile (when marked) and
// the tile-cycles data-data-cycles, data-waiting-cycles and data-idle-cycles of all kept tiles;
// when the rows are few (at most 64) each row's element lists its cells' levels (0 to 255) as
// data-busy (data and waiting), data-data and data-waiting. Fails on a window as draw_timeline
// does; never on the set's size.
[[nodiscard]] PictureResult<std::string> draw_overview(const ProgramSet& set,
                                                       const PictureWindow& window = {},
                                                       const OverviewMarks& marks = {});

// Pictures - Trace

// What a trace can say beyond the programs: the transfer list a compile was given and its
// placements, so each send and receive names its transfer (a send is matched to its transfer by
// its tile and its start cycle). Either left empty: slices carry no transfer index.
struct TraceSources {
  std::span<const Transfer> transfers;
  std::span<const TransferPlacement> placements;
};

// The Trace Event Format document of `set`, appended to `out`: `{"traceEvents": [...],
// "otherData": {...}}` with timestamps in microseconds, one cycle shown as one microsecond. A
// process named by the set's title; per program a thread (tid 1, 2, ... in program order) named
// by its role and tile; per word with a nonzero advance a complete event ("ph": "X", "ts" its
// start cycle, "dur" its cycles) named and categorised by what the tile does: "send" (category
// "send"), "receive: select" and "receive: data" (category "receive"), "idle" (category "idle",
// the plain-delay cycles busy_intervals leaves out; a plain delay that closes a data stage and
// idles after it gives two slices), or the word's mnemonic (category "other") for a word that is
// none of these. "args" holds "index" (the word's index), "word" (hex), "text" (disassembly),
// "kind", "tile" (logical where known, else physical) and, where the send and receive are
// matched by the select relation, "peer" (the sender's tile) or "peers" (the receivers' tiles)
// and "transfer" when `sources` says. One flow per matched send and receive, forward in time:
// from the send ("ph": "s" at the send's start cycle, on the send's slice) to where the data has
// landed ("ph": "f", "bp": "e" at the last cycle of the receive's data stage, on the slice that
// ends it; at the last cycle of the selecting XPIC when no data stage follows it). Texts are
// escaped, malformed UTF-8 replaced. Never fails; memory beyond `out` is linear in the number of
// sends and receives.
void write_trace(std::string& out, const ProgramSet& set, const TraceSources& sources = {});

// The same document written to `out` in pieces of about TRACE_CHUNK_BYTES, so the memory it takes
// stays far below its size. False when `out` fails (what was written stays written).
inline constexpr std::size_t TRACE_CHUNK_BYTES = std::size_t{1} << 20;
[[nodiscard]] bool write_trace(std::ostream& out, const ProgramSet& set,
                               const TraceSources& sources = {});

// Pictures - Trace: windows and aggregation

// What a trace keeps and how it adds up.
//
// `window` keeps the programs and cycles a timeline's window keeps: a slice that reaches past the
// cycle window is cut at its edges (its "ts" and "dur" inside the window, "cut": 1 in its
// "args"), and a flow is kept when both its ends lie inside the window, on kept programs.
//
// `group` (tiles per track) and `bucket` (cycles per time bucket) aggregate the trace, so that a
// whole-die set makes a document a browser trace viewer opens: with `group` above 1 or `bucket`
// above 0 each track (thread) holds `group` consecutive kept programs (named "tiles F..L" by the
// tile numbers of its first and last program; with `group` 1 by the program's heading) and is
// cut into buckets of `bucket` cycles counted from the window's first cycle (0 without a cycle
// window); with `bucket` 0 a slice is each stretch of cycles in which the track's counts do not
// change. Each slice ("cat": "aggregate") says in "args" how many tile-cycles of it each program
// of the track spends on each activity of the plain trace ("send", "receive: select", "receive:
// data", "idle", "other") and "tiles" (the track's programs); it is named by the activity with
// the most tile-cycles (the first of them in that order on a tie). Buckets with the same counts
// that follow one another are one slice; a stretch in which no program of the track has a word
// gives none. The tile-cycles of an activity summed over a track's slices equal the "dur" of that
// activity's slices summed over the track's programs in the plain trace with the same window. An
// aggregated trace has no flows; "otherData" adds "tiles_per_track" and "cycles_per_bucket".
struct TraceOptions {
  PictureWindow window;
  std::uint32_t group = 1;
  std::uint64_t bucket = 0;
  friend bool operator==(const TraceOptions&, const TraceOptions&) = default;
};

// Why `options` cannot make a trace of `set`: a window as draw_timeline refuses it (a range whose
// first number is after its last, a tile range that keeps no program, a cycle window that starts
// after the set ends) or a `group` of 0; nothing when they can.
[[nodiscard]] std::optional<PictureError> trace_problem(const ProgramSet& set,
                                                        const TraceOptions& options);

// The trace of `set` as `options` shape it, appended to `out`; with the default options the same
// document as above. Fails as trace_problem says, before anything is appended.
[[nodiscard]] PictureResult<void> write_trace(std::string& out, const ProgramSet& set,
                                              const TraceSources& sources,
                                              const TraceOptions& options);

// The same written to `out` in pieces; fails as trace_problem says before anything is written,
// and with "the trace could not be written: the output failed" when `out` fails (what was written
// stays written).
[[nodiscard]] PictureResult<void> write_trace(std::ostream& out, const ProgramSet& set,
                                              const TraceSources& sources,
                                              const TraceOptions& options);

}  // namespace loomwire
