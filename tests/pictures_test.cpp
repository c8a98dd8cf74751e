// Pictures of program sets: timelines must be well-formed XML with every box exactly on its word's
// cycles, windows must keep only what they ask for, overviews must stay within their size bound
// whatever the set, and traces must be JSON whose slices, idle time and flows match the programs.
#include "loomwire/pictures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "loomwire/loomwire.hpp"
#include "support/picture_check.hpp"

namespace loomwire::picture_test {
namespace {

TEST(XmlReaderTest, RejectsWhatIsNotWellFormed) {
  const char* bad[] = {
      "<a>",          "<a></b>",   "<a x=1/>",    "<a x=\"<\"/>", "<a>&bogus;</a>",
      "<a>a & b</a>", "<a/><b/>",  "<a>\x01</a>", "<a>\xff</a>",  "<a x=\"1\" x=\"2\"/>",
      "<a>&#1;</a>",  "<a>]]></a>"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(XmlReader(text).document().has_value());
  }
  const std::optional<Element> good =
      XmlReader("<?xml version=\"1.0\"?>\n<a k='&lt;&#x41;'><b/>x&amp;y</a>\n").document();
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->attribute("k"), "<A");
  EXPECT_EQ(good->text, "x&y");
}

// Pictures test - Sets to draw

const Topology& t1472() {
  static const Topology topology = Topology::t1472();
  return topology;
}

// The compiled exchange of `transfers`, which must compile.
CompiledExchange compiled(const std::vector<Transfer>& transfers) {
  const auto result = compile_exchange(t1472(), transfers);
  EXPECT_TRUE(result.has_value());
  return result.value_or(CompiledExchange{});
}

std::vector<Transfer> all_to_all(std::uint16_t first, std::uint16_t last, std::uint32_t words) {
  const auto transfers = make_pattern(t1472(), PatternRequest{.kind = PatternKind::AllToAll,
                                                              .first = first,
                                                              .last = last,
                                                              .words = words,
                                                              .transfers = 0,
                                                              .seed = 1});
  EXPECT_TRUE(transfers.has_value());
  return transfers.value_or(std::vector<Transfer>{});
}

// A multicast from tile 0 and a point-to-point relay after it: every data-stage form.
std::vector<Transfer> mixed_transfers() {
  return {
      Transfer{.sender = 0,
               .source_address = 0x10000,
               .words = 1,
               .receivers = {{5, 0x20000}, {900, 0x20000}},
               .after = {}},
      Transfer{.sender = 5,
               .source_address = 0x30000,
               .words = 52,
               .receivers = {{7, 0x40000}},
               .after = {}},
      Transfer{.sender = 7,
               .source_address = 0x50000,
               .words = 100,
               .receivers = {{1286, 0x60000}, {3, 0x60000}},
               .after = {1}},
      Transfer{.sender = 3,
               .source_address = 0x70000,
               .words = 20,
               .receivers = {{0, 0x80000}},
               .after = {}},
  };
}

// A random set of anything: long, threshold and short delays, data-stage words, sends and any
// word at all.
ProgramSet random_set(std::mt19937& random) {
  const auto pick = [&](std::uint32_t below) {
    return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(random);
  };
  ProgramSet set;
  if (pick(3) != 0) set.horizon = pick(4) == 0 ? 0xFFFFFFFFU : pick(3000);
  const std::uint32_t lanes = pick(5);
  for (std::uint32_t lane = 0; lane < lanes; ++lane) {
    TileProgram program;
    program.role = pick(2) ? "receiver" : "";
    if (pick(2)) program.logical = static_cast<std::uint16_t>(pick(65536));
    program.physical = static_cast<std::uint16_t>(pick(65536));
    const std::uint32_t words = pick(12);
    for (std::uint32_t i = 0; i < words; ++i) {
      switch (pick(7)) {
        case 0:
          program.words.push_back(delay(pick(4) == 0   ? pick(0x80000)
                                        : pick(4) == 0 ? 998 + pick(3)
                                                       : pick(60)));
          break;
        case 1:
          program.words.push_back(delay_pic(pick(128), 0, pick(0x40000)));
          break;
        case 2:
          program.words.push_back(delay_xpic(pick(4096), 0, pick(2) ? 1600 : pick(2048)));
          break;
        case 3:
          program.words.push_back(send_off(pick(4096), 3, 0));
          break;
        case 4:
          program.words.push_back(0x78000000U | pick(0x8000000));  // a send
          break;
        default:
          program.words.push_back(static_cast<Word>(random()));  // anything
      }
    }
    set.programs.push_back(std::move(program));
  }
  return set;
}

// Pictures test - Timelines

TEST(TimelineTest, AnyProgramSetDrawsWellFormedAndTruthful) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    check_picture(random_set(random));
    if (testing::Test::HasFailure()) break;
  }
}

TEST(TimelineTest, CompiledExchangesDrawEveryWordOfEveryTile) {
  const CompiledExchange exchange = compiled(mixed_transfers());
  const Element root = check_picture(exchange.programs);
  const std::vector<const Element*> lanes = all_of(root, "lane");
  ASSERT_EQ(lanes.size(), exchange.programs.programs.size());
  for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
    EXPECT_EQ(lanes[lane]->attribute("data-logical"),
              std::to_string(exchange.programs.programs[lane].logical.value_or(0)));
    // Each lane runs from 0 to the horizon without gaps.
    std::uint64_t cycle = 0;
    for (const Element* box : all_of(root, "word")) {
      if (box->attribute("data-lane") != std::to_string(lane)) continue;
      EXPECT_EQ(cycle_of(*box, "data-start"), cycle);
      cycle = cycle_of(*box, "data-end");
    }
    EXPECT_EQ(cycle, exchange.programs.horizon.value_or(0));
  }
}

TEST(TimelineTest, TextFromTheInputIsEscaped) {
  ProgramSet set;
  set.title = "a <b> & \"c\" ]]> 'd'";
  set.horizon = 0xFFFFFFFFU;
  // Markup, a control character, a lone continuation byte, an encoded surrogate, U+FFFF.
  set.programs.push_back(
      {.physical = 9,
       .logical = std::nullopt,
       .words = {0x41800003U, 0x70104001U /* send_off with a stray bit 20 */, RETURN_INSTRUCTION},
       .role = "<script>&\x01\x80\xED\xA0\x80\xEF\xBF\xBF" + std::string(100, 'x'),
       .description = ""});
  set.programs.push_back({.physical = 0, .logical = 7, .words = {}, .role = "", .description = ""});
  const Element root = check_picture(set);
  ASSERT_EQ(all_of(root, "lane").size(), 2U);
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string role = "<script>&" + replacement + replacement + replacement + replacement;
  EXPECT_EQ(all_of(root, "lane")[0]->attribute("data-role").substr(0, role.size()), role);
  EXPECT_EQ(root.part("title").text, set.title);
  EXPECT_TRUE(all_of(root, "other").empty());
  const std::vector<const Element*> stray = all_of(root, "send-continuation");
  ASSERT_EQ(stray.size(), 1U);
  EXPECT_EQ(stray[0]->attribute("data-end"), "65");
  const std::string title = stray[0]->part("title").text;
  EXPECT_EQ(title.substr(0, title.find('\n')), "send_off 65 words dir 1 ; stray bits 0x00100000");
  EXPECT_EQ(all_of(root, "untimed").size(), 2U);  // the sync word, and the return at cycle 65

  ProgramSet empty;
  EXPECT_TRUE(check_picture(empty).children.size() > 0);
}

// Pictures test - Windows

// The cycle at which `set` ends: its horizon, or its longest program.
std::uint64_t span_of(const ProgramSet& set) {
  std::uint64_t span = set.horizon.value_or(0);
  for (const TileProgram& program : set.programs) {
    std::uint64_t cycles = 0;
    for (const Word word : program.words) cycles += instruction_advance(word);
    span = std::max(span, cycles);
  }
  return span;
}

// Reads a windowed picture back: well-formed, only the kept lanes, every box inside the window,
// cut boxes marked, the axis starting at the window's first cycle.
void check_window(const ProgramSet& set, const PictureWindow& window) {
  const PictureResult<std::string> svg = draw_timeline(set, window);
  ASSERT_TRUE(svg.has_value()) << svg.error().message;
  XmlReader reader(*svg);
  const std::optional<Element> root = reader.document();
  ASSERT_TRUE(root.has_value()) << reader.problem();

  std::vector<const TileProgram*> kept;
  for (const TileProgram& program : set.programs) {
    const std::uint64_t tile = program.logical.value_or(program.physical);
    if (!window.tiles || (tile >= window.tiles->first && tile <= window.tiles->last))
      kept.push_back(&program);
  }
  const std::vector<const Element*> lanes = all_of(*root, "lane");
  ASSERT_EQ(lanes.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(lanes[i]->attribute("data-physical"), std::to_string(kept[i]->physical));

  const std::uint64_t from = window.cycles ? window.cycles->first : 0;
  // One past the window's last cycle; the largest cycle stands for itself.
  const std::uint64_t to =
      window.cycles && window.cycles->last < UINT64_MAX ? window.cycles->last + 1 : UINT64_MAX;
  // The boxes expected: each timed word reaching into the window, cut to it.
  std::multiset<std::tuple<std::size_t, std::size_t, std::uint64_t, std::uint64_t>> expected, seen;
  for (std::size_t lane = 0; lane < kept.size(); ++lane) {
    std::uint64_t cycle = 0;
    for (std::size_t index = 0; index < kept[lane]->words.size(); ++index) {
      const std::uint32_t advance = instruction_advance(kept[lane]->words[index]);
      if (advance == 0) continue;
      if (cycle + advance > from && cycle < to)
        expected.emplace(lane, index, std::max(cycle, from), std::min(cycle + advance, to));
      cycle += advance;
    }
  }
  for (const Element* box : all_of(*root, "word")) {
    const std::uint64_t start = cycle_of(*box, "data-start"), end = cycle_of(*box, "data-end");
    EXPECT_GE(start, from);
    EXPECT_LE(end, to);
    seen.emplace(std::stoul(box->attribute("data-lane")), std::stoul(box->attribute("data-index")),
                 start, end);
  }
  EXPECT_EQ(seen, expected);
  std::uint64_t lowest_tick = UINT64_MAX;
  for (const Element* tick : all_of(*root, "tick"))
    lowest_tick = std::min(lowest_tick, cycle_of(*tick, "data-cycle"));
  EXPECT_EQ(lowest_tick, from) << "the axis is labelled from the window's first cycle";
}

TEST(WindowTest, KeepsOnlyTheTilesAndCyclesAskedFor) {
  const CompiledExchange exchange = compiled(all_to_all(0, 15, 4));
  const std::uint32_t horizon = exchange.programs.horizon.value_or(0);
  const PictureWindow windows[] = {
      {.tiles = NumberRange{3, 5}, .cycles = std::nullopt},
      {.tiles = std::nullopt, .cycles = NumberRange{100, 400}},
      {.tiles = NumberRange{0, 0}, .cycles = NumberRange{horizon / 2, horizon / 2}},
      {.tiles = NumberRange{10, 2000}, .cycles = NumberRange{horizon - 10, horizon + 100}},
  };
  for (const PictureWindow& window : windows) {
    SCOPED_TRACE(window.tiles ? window.tiles->first : 99999);
    check_window(exchange.programs, window);
  }
  std::mt19937 random(7);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const ProgramSet set = random_set(random);
    const std::uint64_t a = random() % 3000, b = a + random() % 3000;
    // A window that starts after the set ends is refused (RefusesWindowsThatCannotBeMet).
    if (a <= span_of(set)) check_window(set, {.tiles = std::nullopt, .cycles = NumberRange{a, b}});
    if (testing::Test::HasFailure()) break;
  }
}

// Windows that reach the largest cycle draw as any other, in checked arithmetic: no tick is
// rounded past 2^64 - 1 and wrapped, which once kept the axis counting for ever.
TEST(WindowTest, WindowsToTheLargestCycleDraw) {
  const CompiledExchange exchange = compiled(all_to_all(0, 3, 1));
  const std::uint64_t horizon = exchange.programs.horizon.value_or(0);
  const std::uint64_t largest = UINT64_MAX;
  for (const NumberRange cycles : {NumberRange{0, largest}, NumberRange{0, largest - 1},
                                   NumberRange{horizon, largest}, NumberRange{1, largest - 7},
                                   NumberRange{horizon / 2, largest}}) {
    SCOPED_TRACE(cycles.first);
    SCOPED_TRACE(cycles.last);
    check_window(exchange.programs, {.tiles = std::nullopt, .cycles = cycles});
    const PictureResult<std::string> overview =
        draw_overview(exchange.programs, {.tiles = std::nullopt, .cycles = cycles});
    ASSERT_TRUE(overview.has_value()) << overview.error().message;
    XmlReader reader(*overview);
    const std::optional<Element> root = reader.document();
    ASSERT_TRUE(root.has_value()) << reader.problem();
    for (const Element* tick : all_of(*root, "tick")) {
      if (tick->attribute("data-cycle").empty()) continue;  // the tile axis
      EXPECT_GE(cycle_of(*tick, "data-cycle"), cycles.first);
    }
  }
}

// A timeline draws at most TIMELINE_MAX_WORDS words; past that it points to windows and the
// overview, which draw the same set.
TEST(TimelineTest, RefusesMoreWordsThanItsLimit) {
  for (const std::uint64_t words : {TIMELINE_MAX_WORDS, TIMELINE_MAX_WORDS + 1}) {
    SCOPED_TRACE(words);
    ProgramSet set;
    set.programs.push_back(
        {.physical = 0, .logical = 0, .words = {}, .role = "", .description = ""});
    set.programs.back().words.assign(words, send_off(0, 1, 0));  // one cycle each
    const bool fits = words <= TIMELINE_MAX_WORDS;
    if (fits) {
      EXPECT_TRUE(draw_timeline(set).has_value());
    } else {
      EXPECT_EQ(draw_timeline(set),
                std::unexpected(PictureError{
                    "the timeline would draw more than 100000 words, the limit of a timeline "
                    "(about 40 MB of SVG); draw part of the set with a window of tiles or "
                    "cycles, or the whole of it as the overview"}));
    }
    EXPECT_TRUE(draw_timeline(set, {.tiles = std::nullopt, .cycles = NumberRange{0, 999}}));
    EXPECT_TRUE(draw_overview(set).has_value());
  }
}

TEST(WindowTest, RefusesWindowsThatCannotBeMet) {
  const CompiledExchange exchange = compiled(all_to_all(0, 3, 1));
  const std::uint64_t horizon = exchange.programs.horizon.value_or(0);
  struct Row {
    const char* name;
    PictureWindow window;
    std::string message;
  };
  const Row rows[] = {
      {"reversed_tiles",
       {NumberRange{9, 3}, std::nullopt},
       "tiles 9..3: the first is after the last"},
      {"reversed_cycles",
       {std::nullopt, NumberRange{10, 2}},
       "cycles 10..2: the first is after the last"},
      {"no_tile",
       {NumberRange{100, 200}, std::nullopt},
       "tiles 100..200: no program of the set is on these tiles"},
      {"past_the_end",
       {std::nullopt, NumberRange{horizon + 1, UINT64_MAX}},
       "cycles " + std::to_string(horizon + 1) + ".." + std::to_string(UINT64_MAX) +
           ": the window starts after the set ends, at cycle " + std::to_string(horizon) +
           " (its horizon)"},
      {"at_the_largest_cycle",
       {std::nullopt, NumberRange{UINT64_MAX, UINT64_MAX}},
       "cycles " + std::to_string(UINT64_MAX) + ".." + std::to_string(UINT64_MAX) +
           ": the window starts after the set ends, at cycle " + std::to_string(horizon) +
           " (its horizon)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(draw_timeline(exchange.programs, row.window),
              std::unexpected(PictureError{row.message}));
    EXPECT_EQ(draw_overview(exchange.programs, row.window),
              std::unexpected(PictureError{row.message}));
  }
}

// Pictures test - Busy time

TEST(BusyTest, DataStagesAreBusyAndOtherPlainDelaysIdle) {
  const Word select = delay_xpic(10, 0, 2);  // 11 cycles waiting for physical tile 2
  struct Row {
    const char* name;
    std::vector<Word> words;
    std::vector<BusyInterval> busy;
  };
  const Row rows[] = {
      {"idle only", {delay(99), RETURN_INSTRUCTION}, {}},
      {"send then idle", {delay(9), send_off(3, 1, 0), delay(19)}, {{10, 14}}},
      // 3 words: XPIC 1600 of 3, PIC, then 3 + 5 closing cycles of a longer plain delay.
      {"short stage",
       {select, delay_xpic(2, 0, 1600), delay_pic(20, 0, 0), delay(99)},
       {{0, 11 + 3 + 21 + 8}}},
      {"long stage",
       {select, delay_pic(60, 0, 0), delay_xpic(9, 0, 1600), delay(199)},
       {{0, 11 + 61 + 10 + 57}}},
      {"one word stage", {select, delay_pic(60, 0, 0), delay(2), delay(9)}, {{0, 11 + 61 + 6}}},
      {"stray data words", {delay(4), delay_pic(3, 0, 0), delay(9)}, {{5, 9}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(busy_intervals(row.words), row.busy);
  }
}

// Pictures test - Overviews

TEST(OverviewTest, StaysWithinItsBoundForHugeSets) {
  struct Size {
    std::uint32_t tiles;
    std::uint32_t delay_words;  // of 2^19 cycles each
  };
  for (const Size size : {Size{1, 0}, Size{3, 1}, Size{1472, 2}, Size{5000, 2}}) {
    SCOPED_TRACE(size.tiles);
    ProgramSet set;
    for (std::uint32_t t = 0; t < size.tiles; ++t) {
      TileProgram program{.physical = static_cast<std::uint16_t>(t),
                          .logical = static_cast<std::uint16_t>(t),
                          .words = {},
                          .role = "",
                          .description = ""};
      program.words.push_back(delay(t % 7));
      program.words.push_back(send_off(63, 1, 0));
      for (std::uint32_t k = 0; k < size.delay_words; ++k) program.words.push_back(delay(0x7FFFF));
      program.words.push_back(RETURN_INSTRUCTION);
      set.programs.push_back(std::move(program));
    }
    const PictureResult<std::string> svg = draw_overview(set);
    ASSERT_TRUE(svg.has_value());
    XmlReader reader(*svg);
    const std::optional<Element> root = reader.document();
    ASSERT_TRUE(root.has_value()) << reader.problem();
    EXPECT_LE(number_of(*root, "width"), OVERVIEW_MAX_WIDTH);
    EXPECT_LE(number_of(*root, "height"), OVERVIEW_MAX_HEIGHT);
    EXPECT_LE(std::stoul(root->attribute("data-columns")), OVERVIEW_MAX_COLUMNS);
    EXPECT_LE(std::stoul(root->attribute("data-rows")), OVERVIEW_MAX_ROWS);
    EXPECT_EQ(std::stoul(root->attribute("data-rows")),
              std::min<std::uint32_t>(size.tiles, OVERVIEW_MAX_ROWS));
    // The image costs its cells in bytes, and no more than a few bytes of text each.
    EXPECT_LT(svg->size(), 4 * std::size_t{OVERVIEW_MAX_COLUMNS} * OVERVIEW_MAX_ROWS / 3 + 200'000);
    // Tiles that start their send later are busy as long: the first one named is the busiest.
    EXPECT_EQ(root->attribute("data-busiest-tile"), "0");
  }
}

TEST(OverviewTest, CellsShowTheBusyFraction) {
  // Tile 0 sends for the first 64 cycles of 128; tile 1 idles throughout.
  ProgramSet set;
  set.horizon = 128;
  set.programs.push_back({.physical = 0,
                          .logical = 0,
                          .words = {send_off(63, 1, 0), delay(63), RETURN_INSTRUCTION},
                          .role = "",
                          .description = ""});
  set.programs.push_back({.physical = 1,
                          .logical = 1,
                          .words = {delay(127), RETURN_INSTRUCTION},
                          .role = "",
                          .description = ""});
  const PictureResult<std::string> svg = draw_overview(set);
  ASSERT_TRUE(svg.has_value());
  const std::optional<Element> root = XmlReader(*svg).document();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->attribute("data-columns"), "128");
  const std::vector<const Element*> rows = all_of(*root, "row");
  ASSERT_EQ(rows.size(), 2U);
  std::istringstream first(rows[0]->attribute("data-busy")),
      second(rows[1]->attribute("data-busy"));
  for (int c = 0; c < 128; ++c) {
    int level = -1;
    first >> level;
    EXPECT_EQ(level, c < 64 ? 255 : 0) << c;
    second >> level;
    EXPECT_EQ(level, 0) << c;
  }
  EXPECT_EQ(root->attribute("data-busiest-tile"), "0");

  // A window of cycles 32..95 keeps half of each.
  const auto windowed = draw_overview(set, {.tiles = std::nullopt, .cycles = NumberRange{32, 95}});
  ASSERT_TRUE(windowed.has_value());
  const std::optional<Element> part = XmlReader(*windowed).document();
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->attribute("data-columns"), "64");
  EXPECT_EQ(part->attribute("data-first-cycle"), "32");
  EXPECT_EQ(part->attribute("data-last-cycle"), "95");
}

// Pictures test - Traces

nlohmann::json trace_of(const ProgramSet& set, const TraceSources& sources = {}) {
  std::string text;
  write_trace(text, set, sources);
  std::ostringstream streamed;
  EXPECT_TRUE(write_trace(streamed, set, sources));
  EXPECT_EQ(streamed.str(), text) << "the stream gets the same document";
  return nlohmann::json::parse(text);
}

// Every timed word is covered by its slices exactly, idle slices are plain-delay cycles outside
// the busy intervals, and nothing else.
void expect_slices_match(const nlohmann::json& trace, const ProgramSet& set) {
  std::map<int, std::vector<nlohmann::json>> slices;
  for (const auto& event : trace["traceEvents"]) {
    if (event["ph"] == "X") slices[event["tid"].get<int>()].push_back(event);
  }
  for (std::size_t lane = 0; lane < set.programs.size(); ++lane) {
    SCOPED_TRACE(lane);
    const int tid = static_cast<int>(lane) + 1;
    const std::vector<Word>& words = set.programs[lane].words;
    const std::vector<BusyInterval> busy = busy_intervals(words);
    const auto is_busy = [&](std::uint64_t cycle) {
      return std::any_of(busy.begin(), busy.end(),
                         [&](const BusyInterval& b) { return cycle >= b.start && cycle < b.end; });
    };
    std::uint64_t cycle = 0;
    std::size_t next = 0;
    for (std::size_t index = 0; index < words.size(); ++index) {
      const std::uint32_t advance = instruction_advance(words[index]);
      if (advance == 0) continue;
      // The slices of this word follow one another from its start to its end.
      std::uint64_t at = cycle;
      while (at < cycle + advance) {
        ASSERT_LT(next, slices[tid].size());
        const auto& slice = slices[tid][next++];
        EXPECT_EQ(slice["ts"], at);
        EXPECT_EQ(slice["args"]["index"], index);
        EXPECT_EQ(slice["args"]["text"], disassemble(words[index]));
        const bool idle = slice["name"] == "idle";
        EXPECT_EQ(idle, slice["cat"] == "idle");
        const std::uint64_t duration = slice["dur"];
        ASSERT_GT(duration, 0U);
        for (std::uint64_t c = at; c < at + duration; ++c) {
          if (is_busy(c) == idle) {
            ADD_FAILURE() << "cycle " << c << " shown " << (idle ? "idle" : "busy");
            break;
          }
        }
        if (idle) {
          EXPECT_EQ(slice["args"]["kind"], "plain_delay");
        }
        at += duration;
      }
      EXPECT_EQ(at, cycle + advance);
      cycle += advance;
    }
    EXPECT_EQ(next, slices[tid].size()) << "slices cover the timed words, no more";
  }
}

TEST(TraceTest, CompiledExchangesHaveOneFlowPerSendAndReceive) {
  const std::vector<Transfer> transfers = mixed_transfers();
  const CompiledExchange exchange = compiled(transfers);
  const nlohmann::json trace = trace_of(exchange.programs, {transfers, exchange.placements});
  expect_slices_match(trace, exchange.programs);
  EXPECT_FALSE(trace.contains("displayTimeUnit")) << "timestamps are microseconds: one per cycle";

  std::map<std::uint64_t, nlohmann::json> starts, finishes;
  std::size_t receives = 0;
  for (const auto& event : trace["traceEvents"]) {
    if (event["ph"] == "s") {
      EXPECT_TRUE(starts.emplace(event["id"], event).second);
    }
    if (event["ph"] == "f") {
      EXPECT_TRUE(finishes.emplace(event["id"], event).second);
    }
    if (event["ph"] == "X" && event["name"] == "receive: select") {
      ++receives;
      // The transfer and the sender are named.
      ASSERT_TRUE(event["args"].contains("transfer"));
      const Transfer& transfer = transfers.at(event["args"]["transfer"].get<std::size_t>());
      EXPECT_EQ(event["args"]["peer"], transfer.sender);
      const std::uint64_t tile = event["args"]["tile"];
      EXPECT_TRUE(std::any_of(transfer.receivers.begin(), transfer.receivers.end(),
                              [&](const TransferReceiver& r) { return r.tile == tile; }));
    }
    if (event["ph"] == "X" && event["name"] == "send") {
      ASSERT_TRUE(event["args"].contains("transfer"));
      const Transfer& transfer = transfers.at(event["args"]["transfer"].get<std::size_t>());
      EXPECT_EQ(event["args"]["tile"], transfer.sender);
      EXPECT_EQ(event["args"]["peers"].size(), transfer.receivers.size());
    }
  }
  std::size_t expected_receives = 0;
  for (const Transfer& transfer : transfers) expected_receives += transfer.receivers.size();
  EXPECT_EQ(receives, expected_receives);
  EXPECT_EQ(starts.size(), expected_receives);
  EXPECT_EQ(finishes.size(), expected_receives);
  for (const auto& [id, start] : starts) {
    ASSERT_TRUE(finishes.contains(id)) << id;
    // The flow ends where the data reaches the receiver's multiplexer (which can be before the
    // send starts: the route timing counts from the sender's pipeline).
    const auto& sender = exchange.programs.programs.at(start["tid"].get<std::size_t>() - 1);
    const auto& receiver =
        exchange.programs.programs.at(finishes[id]["tid"].get<std::size_t>() - 1);
    EXPECT_EQ(finishes[id]["ts"].get<std::int64_t>(),
              start["ts"].get<std::int64_t>() + time_to_mux(sender.physical, receiver.physical));
    EXPECT_NE(start["tid"], finishes[id]["tid"]);
  }
}

TEST(TraceTest, AnySetGivesValidJson) {
  std::mt19937 random(99);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    ProgramSet set = random_set(random);
    set.title = std::string("\"quoted\" \\ \x01 \xFF") + std::to_string(round);
    const nlohmann::json trace = trace_of(set);
    expect_slices_match(trace, set);
    EXPECT_EQ(trace["traceEvents"][0]["args"]["name"],
              "\"quoted\" \\ \x01 \xEF\xBF\xBD" + std::to_string(round));
    if (testing::Test::HasFailure()) break;
  }
}

TEST(TraceTest, WholeAllToAllMatchesEveryReceive) {
  const std::vector<Transfer> transfers = all_to_all(0, 31, 2);
  const CompiledExchange exchange = compiled(transfers);
  const nlohmann::json trace = trace_of(exchange.programs);
  std::size_t starts = 0, finishes = 0;
  for (const auto& event : trace["traceEvents"]) {
    starts += event["ph"] == "s" ? 1U : 0U;
    finishes += event["ph"] == "f" ? 1U : 0U;
    if (event["ph"] == "X") {
      EXPECT_FALSE(event["args"].contains("transfer")) << "no sources given";
    }
  }
  EXPECT_EQ(starts, 32U * 31U);
  EXPECT_EQ(finishes, 32U * 31U);
}

}  // namespace
}  // namespace loomwire::picture_test
