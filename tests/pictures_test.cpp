// Pictures of program sets: timelines must be well-formed XML with every box exactly on its word's
// cycles, windows must keep only what they ask for, overviews must stay within their size bound
// whatever the set, and traces must be JSON whose slices, idle time and flows match the programs.
#include "loomwire/pictures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

// The drawing tests take a document that this reader accepts as well-formed, so its refusals are
// tested first. A reader that let a stray ampersand or an unclosed element through would make
// those checks pass on broken pictures.
TEST(XmlReaderTest, RejectsWhatIsNotWellFormed) {
  // One breach per text: unclosed and mismatched tags, an unquoted value, a raw < in a value, an
  // unknown entity, a bare ampersand, two roots, a control character both raw and as a reference,
  // a byte that is not UTF-8, a repeated attribute and ]]> in text.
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
  // The named and the numeric reference are both decoded: &lt; gives < and &#x41; gives A. Single
  // quotes around the value are accepted as well.
  EXPECT_EQ(good->attribute("k"), "<A");
  EXPECT_EQ(good->text, "x&y");
}

// Pictures test - Sets to draw

const Topology& t1472() {
  // A local static is built on the first call and lives until the program ends, so the returned
  // reference stays valid for all tests.
  static const Topology topology = Topology::t1472();
  return topology;
}

// The compiled exchange of `transfers`, which must compile.
CompiledExchange compiled(const std::vector<Transfer>& transfers) {
  // The helper returns a value, so it cannot use ASSERT, which needs a void function. A failed
  // compilation is recorded here and an empty exchange goes back, leaving the caller to run on
  // without touching a missing value.
  const auto result = compile_exchange(t1472(), transfers);
  EXPECT_TRUE(result.has_value());
  return result.value_or(CompiledExchange{});
}

// Both ends are included and each ordered pair of different tiles is one transfer, so 0 to 31
// gives 32 x 31 = 992 transfers.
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
  // Four transfers with six receivers in all, the number the flow test expects. Lengths 1, 20, 52
  // and 100 reach different data stages, two transfers are multicasts, and tiles 3, 5, 7 and 0
  // both send and receive.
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
  // Returns 0 to below - 1. The argument must be at least 1, because 0 - 1 would wrap to the
  // largest 32-bit value and make the range the widest possible.
  const auto pick = [&](std::uint32_t below) {
    // A fresh distribution keeps no state between calls. The standard does not fix its algorithm,
    // so a seed replays the same sets only with the same standard library.
    return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(random);
  };
  ProgramSet set;
  // A third of the sets have no horizon. A quarter of the others have the largest 32-bit one, and
  // the rest lie below 3000, which can be shorter than the programs themselves.
  if (pick(3) != 0) set.horizon = pick(4) == 0 ? 0xFFFFFFFFU : pick(3000);
  // Zero lanes are possible, so the empty set is among the cases.
  const std::uint32_t lanes = pick(5);
  for (std::uint32_t lane = 0; lane < lanes; ++lane) {
    TileProgram program;
    program.role = pick(2) ? "receiver" : "";
    // Without a logical number, windows select the tile by its physical one. Both are drawn at
    // random and may repeat within a set, so lanes cannot be told apart by tile number.
    if (pick(2)) program.logical = static_cast<std::uint16_t>(pick(65536));
    program.physical = static_cast<std::uint16_t>(pick(65536));
    const std::uint32_t words = pick(12);
    for (std::uint32_t i = 0; i < words; ++i) {
      // Five named cases and two chances in seven for an arbitrary word, so words of no known kind
      // turn up often.
      switch (pick(7)) {
        case 0:
          // A quarter of the delays range up to 2^19 - 1, three sixteenths lie at 998 to 1000 and
          // the rest stay under 60.
          program.words.push_back(delay(pick(4) == 0   ? pick(0x80000)
                                        : pick(4) == 0 ? 998 + pick(3)
                                                       : pick(60)));
          break;
        case 1:
          program.words.push_back(delay_pic(pick(128), 0, pick(0x40000)));
          break;
        case 2:
          // Half of these select 1600, the source used by data stages in the busy-time table; the
          // others name any value below 2048.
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
  // The seed is fixed, so a failing round number from the trace leads back to the same set.
  std::mt19937 random(20240611);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    check_picture(random_set(random));
    // Stops after the first failing round; the report then holds one set's problems instead of up
    // to 200.
    if (testing::Test::HasFailure()) break;
  }
}

TEST(TimelineTest, CompiledExchangesDrawEveryWordOfEveryTile) {
  const CompiledExchange exchange = compiled(mixed_transfers());
  const Element root = check_picture(exchange.programs);
  const std::vector<const Element*> lanes = all_of(root, "lane");
  // An assertion because the loop below indexes the programs by lane number.
  ASSERT_EQ(lanes.size(), exchange.programs.programs.size());
  for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
    EXPECT_EQ(lanes[lane]->attribute("data-logical"),
              std::to_string(exchange.programs.programs[lane].logical.value_or(0)));
    // Each lane runs from 0 to the horizon without gaps.
    std::uint64_t cycle = 0;
    for (const Element* box : all_of(root, "word")) {
      if (box->attribute("data-lane") != std::to_string(lane)) continue;
      // Relies on boxes coming in program order within a lane: each must start where the one
      // before it ended. A missing, doubled or reordered word breaks the chain.
      EXPECT_EQ(cycle_of(*box, "data-start"), cycle);
      cycle = cycle_of(*box, "data-end");
    }
    // A compiled program fills its lane up to the horizon; a lane that stopped early would leave a
    // smaller cycle here.
    EXPECT_EQ(cycle, exchange.programs.horizon.value_or(0));
  }
}

TEST(TimelineTest, TextFromTheInputIsEscaped) {
  ProgramSet set;
  // Markup, both kinds of quote and ]]> in one title: left unescaped, it would break either an
  // attribute or the text of an element.
  set.title = "a <b> & \"c\" ]]> 'd'";
  set.horizon = 0xFFFFFFFFU;
  // Markup, a control character, a lone continuation byte, an encoded surrogate, U+FFFF.
  set.programs.push_back(
      {.physical = 9,
       .logical = std::nullopt,
       .words = {0x41800003U, 0x70104001U /* send_off with a stray bit 20 */, RETURN_INSTRUCTION},
       .role = "<script>&\x01\x80\xED\xA0\x80\xEF\xBF\xBF" + std::string(100, 'x'),
       .description = ""});
  // A program without words still gets a lane, although it has no box to draw.
  set.programs.push_back({.physical = 0, .logical = 7, .words = {}, .role = "", .description = ""});
  const Element root = check_picture(set);
  ASSERT_EQ(all_of(root, "lane").size(), 2U);
  const std::string replacement = "\xEF\xBF\xBD";
  // Four replacements for four faults: the control character, the lone byte, the three-byte
  // surrogate as one, and U+FFFF. Had the surrogate been replaced byte by byte there would be six.
  const std::string role = "<script>&" + replacement + replacement + replacement + replacement;
  // Only the front is compared, so the test says nothing about how the hundred filler letters
  // after it are shown.
  EXPECT_EQ(all_of(root, "lane")[0]->attribute("data-role").substr(0, role.size()), role);
  EXPECT_EQ(root.part("title").text, set.title);
  EXPECT_TRUE(all_of(root, "other").empty());
  // A stray bit does not turn the word into an unknown one: it keeps its class and its 65 cycles,
  // and the tooltip names the extra bit.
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
  // The horizon can be shorter than a program, as in random sets, so the larger of the two counts.
  // An empty set without a horizon ends at 0.
  std::uint64_t span = set.horizon.value_or(0);
  for (const TileProgram& program : set.programs) {
    // Starts again for each program, since all tiles run from cycle 0 side by side.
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
    // The same choice of number as in kept_indices: logical if there is one, physical otherwise.
    // Both ends of the range are included.
    const std::uint64_t tile = program.logical.value_or(program.physical);
    if (!window.tiles || (tile >= window.tiles->first && tile <= window.tiles->last))
      kept.push_back(&program);
  }
  const std::vector<const Element*> lanes = all_of(*root, "lane");
  // Has to hold before the loop indexes lanes by the position of the kept programs.
  ASSERT_EQ(lanes.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(lanes[i]->attribute("data-physical"), std::to_string(kept[i]->physical));

  const std::uint64_t from = window.cycles ? window.cycles->first : 0;
  // One past the window's last cycle; the largest cycle stands for itself.
  const std::uint64_t to =
      window.cycles && window.cycles->last < UINT64_MAX ? window.cycles->last + 1 : UINT64_MAX;
  // The boxes expected: each timed word reaching into the window, cut to it.
  std::multiset<std::tuple<std::size_t, std::size_t, std::uint64_t, std::uint64_t>> expected, seen;
  // Lanes are numbered among the kept programs, not within the whole set: with tiles 3 to 5 kept,
  // tile 3 is lane 0.
  for (std::size_t lane = 0; lane < kept.size(); ++lane) {
    std::uint64_t cycle = 0;
    for (std::size_t index = 0; index < kept[lane]->words.size(); ++index) {
      const std::uint32_t advance = instruction_advance(kept[lane]->words[index]);
      // Words that take no time have no box but still use up an index, so the index attribute is
      // the position in the program, not among the boxes.
      if (advance == 0) continue;
      // Half-open overlap: a word from 98 to 101 in a window of cycles 100 to 300 is expected as
      // 100 to 101, and a word ending exactly at 100 is left out.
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
  // Multisets ignore the order of the boxes but not their number, so a box drawn twice is a
  // difference.
  EXPECT_EQ(seen, expected);
  std::uint64_t lowest_tick = UINT64_MAX;
  for (const Element* tick : all_of(*root, "tick"))
    lowest_tick = std::min(lowest_tick, cycle_of(*tick, "data-cycle"));
  EXPECT_EQ(lowest_tick, from) << "the axis is labelled from the window's first cycle";
}

TEST(WindowTest, KeepsOnlyTheTilesAndCyclesAskedFor) {
  const CompiledExchange exchange = compiled(all_to_all(0, 15, 4));
  const std::uint32_t horizon = exchange.programs.horizon.value_or(0);
  // Besides plain windows these take a single tile at a single cycle, and a range that reaches
  // past both the last tile and the horizon. The last one is not refused, only cut to what exists.
  const PictureWindow windows[] = {
      {.tiles = NumberRange{3, 5}, .cycles = std::nullopt},
      {.tiles = std::nullopt, .cycles = NumberRange{100, 400}},
      {.tiles = NumberRange{0, 0}, .cycles = NumberRange{horizon / 2, horizon / 2}},
      {.tiles = NumberRange{10, 2000}, .cycles = NumberRange{horizon - 10, horizon + 100}},
  };
  for (const PictureWindow& window : windows) {
    // The number 99999 only labels windows without a tile range in the failure trace.
    SCOPED_TRACE(window.tiles ? window.tiles->first : 99999);
    check_window(exchange.programs, window);
  }
  std::mt19937 random(7);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const ProgramSet set = random_set(random);
    // The second value adds to the first, so the range is never reversed; it may still start after
    // a short set has ended, which is why the length is checked before drawing.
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
  // A window may start exactly at the horizon and is then nearly empty but valid. The ends at and
  // just below the largest cycle make any rounding up to the next tick step overflow unless it is
  // checked.
  for (const NumberRange cycles :
       {NumberRange{0, largest}, NumberRange{0, largest - 1}, NumberRange{horizon, largest},
        NumberRange{1, largest - 7}, NumberRange{horizon / 2, largest}}) {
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
      // An overview has two axes of ticks, and only those of the cycle axis carry this attribute;
      // reading it as a number on the others would fail.
      if (tick->attribute("data-cycle").empty()) continue;  // the tile axis
      EXPECT_GE(cycle_of(*tick, "data-cycle"), cycles.first);
    }
  }
}

// A timeline draws at most TIMELINE_MAX_WORDS words; past that it points to windows and the
// overview, which draw the same set.
TEST(TimelineTest, RefusesMoreWordsThanItsLimit) {
  // Runs once exactly at the limit, which must still draw, and once with a single word more, which
  // must not.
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
      // The whole text is compared, including the figure 100000, so a change to the constant also
      // needs a change here.
      EXPECT_EQ(draw_timeline(set),
                std::unexpected(PictureError{
                    "the timeline would draw more than 100000 words, the limit of a timeline "
                    "(about 40 MB of SVG); draw part of the set with a window of tiles or "
                    "cycles, or the whole of it as the overview"}));
    }
    // The limit counts the words drawn, not those in the set: at one cycle per word this window
    // draws 1000 words of either set.
    EXPECT_TRUE(draw_timeline(set, {.tiles = std::nullopt, .cycles = NumberRange{0, 999}}));
    EXPECT_TRUE(draw_overview(set).has_value());
  }
}

// A timeline at most TIMELINE_MAX_HEIGHT pixels tall; past that it says how tall, how many tiles
// fit, and points to a window of tiles and the overview.
TEST(TimelineTest, RefusesTimelinesTooTallToRender) {
  // One tile per program and one word each, so the height is tested with far fewer words than the
  // word limit allows.
  const auto tiles = [](std::uint16_t count) {
    ProgramSet set;
    for (std::uint16_t t = 0; t < count; ++t) {
      set.programs.push_back({.physical = t,
                              .logical = t,
                              .words = {send_off(0, 1, 0)},
                              .role = "",
                              .description = ""});
    }
    return set;
  };
  const PictureResult<std::string> fits = draw_timeline(tiles(758));
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  const std::optional<Element> root = XmlReader(*fits).document();
  ASSERT_TRUE(root.has_value());
  EXPECT_LE(number_of(*root, "height"), TIMELINE_MAX_HEIGHT);
  // The figures agree with 42 pixels per tile and 140 more for the rest: 1472 x 42 + 140 = 61964.
  // By that sum 758 tiles come to 31976 and 759 to 32018, just over 32000.
  const ProgramSet die = tiles(1472);
  EXPECT_EQ(draw_timeline(die),
            std::unexpected(PictureError{
                "the timeline of 1472 tiles would be 61964 pixels tall, more than a browser "
                "draws (32000); draw at most 758 tiles at a time with a window of tiles "
                "(--tiles A..B) or the whole set as the overview (--overview)"}));
  EXPECT_TRUE(draw_timeline(die, {.tiles = NumberRange{0, 757}, .cycles = std::nullopt}));
  // Both ends of a range count, so 0..758 is 759 tiles, one more than fits, while 0..757 above is
  // the largest that does.
  EXPECT_FALSE(draw_timeline(die, {.tiles = NumberRange{0, 758}, .cycles = std::nullopt}));
  EXPECT_TRUE(draw_overview(die).has_value());
}

TEST(WindowTest, RefusesWindowsThatCannotBeMet) {
  const CompiledExchange exchange = compiled(all_to_all(0, 3, 1));
  const std::uint64_t horizon = exchange.programs.horizon.value_or(0);
  struct Row {
    const char* name;
    PictureWindow window;
    std::string message;
  };
  // The first window past the end starts at horizon + 1; one that starts at the horizon itself is
  // accepted. A window at the largest cycle alone must give the same message, with no wrap in
  // computing its end.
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
    // Timeline and overview refuse with the same words, so each row is checked against both.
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
    // Half-open: {10, 14} covers cycles 10 to 13.
    std::vector<BusyInterval> busy;
  };
  // A word lasts one cycle more than its count, so delay(9) fills cycles 0 to 9 and send_off(3, 1,
  // 0) the next four, giving {10, 14}. After a select the busy stretch runs on through the data
  // stage and ends inside the plain delay that closes it: in the short stage only 8 of the last
  // delay's 100 cycles count. Data words without a select are still busy, but gain no closing
  // cycles.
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
  // From one tile with no long delay up to 5000 tiles of more than a million cycles each, so both
  // the row and the column count have to be capped.
  for (const Size size : {Size{1, 0}, Size{3, 1}, Size{1472, 2}, Size{5000, 2}}) {
    SCOPED_TRACE(size.tiles);
    ProgramSet set;
    for (std::uint32_t t = 0; t < size.tiles; ++t) {
      TileProgram program{.physical = static_cast<std::uint16_t>(t),
                          .logical = static_cast<std::uint16_t>(t),
                          .words = {},
                          .role = "",
                          .description = ""};
      // Staggers the sends by one to seven cycles. The busy time stays at 64 cycles for each tile,
      // which makes the busiest one a tie.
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
    // Up to the limit each tile has a row of its own; with more tiles the row count stays at the
    // limit, so tiles must share rows.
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
  // Equal to the longest program: 64 cycles of sending and 64 of delay on tile 0, 128 of delay on
  // tile 1.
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
  // With so few cycles each one gets its own column, so a cell is either fully busy (255) or fully
  // idle (0) and no averaging enters the expected numbers.
  EXPECT_EQ(root->attribute("data-columns"), "128");
  const std::vector<const Element*> rows = all_of(*root, "row");
  ASSERT_EQ(rows.size(), 2U);
  std::istringstream first(rows[0]->attribute("data-busy")),
      second(rows[1]->attribute("data-busy"));
  for (int c = 0; c < 128; ++c) {
    // An extraction from a stream already at its end leaves the variable alone, so a list that is
    // too short shows up as -1 and not as an idle 0.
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
  // The range includes both ends: 32 to 95 is 64 cycles.
  EXPECT_EQ(part->attribute("data-columns"), "64");
  EXPECT_EQ(part->attribute("data-first-cycle"), "32");
  EXPECT_EQ(part->attribute("data-last-cycle"), "95");
}

// Pictures test - Traces

// The document is what trace viewers read: a `traceEvents` array of objects, each with a phase
// the viewers know and the fields that phase needs; metadata names the process and every thread
// that has slices; each flow has one start and one end.
void expect_trace_event_format(const nlohmann::json& trace) {
  ASSERT_TRUE(trace.is_object());
  ASSERT_TRUE(trace.contains("traceEvents"));
  ASSERT_TRUE(trace["traceEvents"].is_array());
  std::set<std::int64_t> named_threads, slice_threads;
  // One start and one end add up to 3. A start without an end leaves 1, an end without a start 2.
  std::map<std::uint64_t, int> flow_ends;  // +1 per start, +2 per end
  bool process_named = false;
  for (const auto& event : trace["traceEvents"]) {
    ASSERT_TRUE(event.is_object());
    // The key is looked for before it is read, because operator[] on a constant JSON object does
    // not create or report a missing key; reading one is undefined.
    ASSERT_TRUE(event.contains("ph") && event["ph"].is_string());
    // The parser stores only non-negative integers as unsigned, so a negative, fractional or
    // quoted number fails here.
    ASSERT_TRUE(event.contains("pid") && event["pid"].is_number_unsigned());
    ASSERT_TRUE(event.contains("tid") && event["tid"].is_number_unsigned());
    ASSERT_TRUE(event.contains("name") && event["name"].is_string());
    const std::string phase = event["ph"];
    // Metadata events have no time, so they leave the loop before the timestamp checks below.
    if (phase == "M") {
      ASSERT_TRUE(event["args"].is_object());
      if (event["name"] == "process_name") process_named = event["args"]["name"].is_string();
      if (event["name"] == "thread_name") {
        EXPECT_TRUE(event["args"]["name"].is_string());
        named_threads.insert(event["tid"].get<std::int64_t>());
      }
      continue;
    }
    ASSERT_TRUE(event.contains("ts") && event["ts"].is_number_unsigned()) << event;
    ASSERT_TRUE(event.contains("cat") && event["cat"].is_string()) << event;
    if (phase == "X") {
      ASSERT_TRUE(event.contains("dur") && event["dur"].is_number_unsigned()) << event;
      // A slice of no length would also stall the walk in expect_slices_match, which advances by
      // durations.
      EXPECT_GT(event["dur"].get<std::uint64_t>(), 0U) << event;
      EXPECT_TRUE(event["args"].is_object());
      slice_threads.insert(event["tid"].get<std::int64_t>());
    } else if (phase == "s" || phase == "f") {
      ASSERT_TRUE(event.contains("id") && event["id"].is_number_unsigned()) << event;
      if (phase == "f") {
        // In the trace event format this value ties the arrow's end to the slice around its
        // timestamp; without it a viewer takes the next slice to begin.
        EXPECT_EQ(event["bp"], "e");
      }
      flow_ends[event["id"].get<std::uint64_t>()] += phase == "s" ? 1 : 2;
    } else {
      ADD_FAILURE() << "a phase trace viewers do not know: " << event;
    }
  }
  EXPECT_TRUE(process_named);
  // Compared only after the loop, so a thread's name may come before or after its slices.
  for (const std::int64_t tid : slice_threads) EXPECT_TRUE(named_threads.contains(tid)) << tid;
  for (const auto& [id, ends] : flow_ends) EXPECT_EQ(ends, 3) << "flow " << id;
}

// Goes through the overloads without options, writing once to a string and once to a stream. The
// default for sources is empty, which drops the transfer details but not the flows.
nlohmann::json trace_of(const ProgramSet& set, const TraceSources& sources = {}) {
  std::string text;
  write_trace(text, set, sources);
  std::ostringstream streamed;
  EXPECT_TRUE(write_trace(streamed, set, sources));
  EXPECT_EQ(streamed.str(), text) << "the stream gets the same document";
  // Parsing throws on malformed JSON, and GoogleTest reports the exception as a failure of the
  // running test.
  nlohmann::json trace = nlohmann::json::parse(text);
  // Its assertions leave only that function, so the trace is returned even after a fatal failure
  // and callers have to look at HasFailure themselves.
  expect_trace_event_format(trace);
  return trace;
}

// The trace `options` shape, which must be made; the stream gets the same.
nlohmann::json shaped_trace(const ProgramSet& set, const TraceOptions& options,
                            const TraceSources& sources = {}) {
  std::string text;
  // The overload with options can refuse, so its result is checked and the error text is shown;
  // callers pass only options that can be met.
  const PictureResult<void> made = write_trace(text, set, sources, options);
  EXPECT_TRUE(made.has_value()) << made.error().message;
  std::ostringstream streamed;
  EXPECT_TRUE(write_trace(streamed, set, sources, options).has_value());
  EXPECT_EQ(streamed.str(), text) << "the stream gets the same document";
  nlohmann::json trace = nlohmann::json::parse(text);
  expect_trace_event_format(trace);
  return trace;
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
    // Thread numbers are lane numbers plus one; other tests go back from a thread to its program
    // by subtracting one.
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
      // A plain delay can need two slices: when a data stage ends inside it, its first cycles are
      // busy and the rest idle, as with 8 and 92 cycles of a delay(99). Both slices carry the
      // index and text of the same word.
      while (at < cycle + advance) {
        // Guards the index on the next line; asking for a lane without slices creates an empty
        // list, so the size is then 0.
        ASSERT_LT(next, slices[tid].size());
        const auto& slice = slices[tid][next++];
        EXPECT_EQ(slice["ts"], at);
        EXPECT_EQ(slice["args"]["index"], index);
        EXPECT_EQ(slice["args"]["text"], disassemble(words[index]));
        const bool idle = slice["name"] == "idle";
        // Name and category must agree, or a viewer that filters by category would show other
        // cycles as idle than one that reads the names.
        EXPECT_EQ(idle, slice["cat"] == "idle");
        const std::uint64_t duration = slice["dur"];
        // Must be fatal, since a duration of 0 would leave the position unchanged and the loop
        // would never end.
        ASSERT_GT(duration, 0U);
        for (std::uint64_t c = at; c < at + duration; ++c) {
          // The two flags have to be opposites, so equality is the failure. The inner loop stops
          // at its first wrong cycle.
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
      // A slice that ran past its word would end beyond this cycle, so no slice may span two
      // words.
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
      // The insertion fails if the number was used before, so this also shows that flow numbers do
      // not repeat.
      EXPECT_TRUE(starts.emplace(event["id"], event).second);
    }
    if (event["ph"] == "f") {
      EXPECT_TRUE(finishes.emplace(event["id"], event).second);
    }
    // Each receive has exactly one select, which makes these slices a count of the receives.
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
      // A multicast is a single send slice that lists all its receivers.
      EXPECT_EQ(event["args"]["peers"].size(), transfer.receivers.size());
    }
  }
  std::size_t expected_receives = 0;
  for (const Transfer& transfer : transfers) expected_receives += transfer.receivers.size();
  EXPECT_EQ(receives, expected_receives);
  // One flow per receiver, not per send: the two multicasts start two flows each, for six in all
  // from four sends.
  EXPECT_EQ(starts.size(), expected_receives);
  EXPECT_EQ(finishes.size(), expected_receives);
  // The transfer each send slice names, by its thread and start.
  std::map<std::pair<int, std::int64_t>, std::size_t> transfer_of_send;
  for (const auto& event : trace["traceEvents"]) {
    if (event["ph"] == "X" && event["name"] == "send")
      transfer_of_send[{event["tid"].get<int>(), event["ts"].get<std::int64_t>()}] =
          event["args"]["transfer"].get<std::size_t>();
  }
  // Works backwards from the arrow: its thread gives the tile's program, and the thread with the
  // start cycle gives the send and so the word count.
  for (const auto& [id, start] : starts) {
    ASSERT_TRUE(finishes.contains(id)) << id;
    // The flow ends on the last cycle of the receive's data stage, where the data has landed:
    // the data stage starts one cycle after the data reaches the receiver's multiplexer and
    // spans n + phase + 57 cycles.
    const auto& sender = exchange.programs.programs.at(start["tid"].get<std::size_t>() - 1);
    const auto& receiver =
        exchange.programs.programs.at(finishes[id]["tid"].get<std::size_t>() - 1);
    const auto transfer =
        transfer_of_send.find({start["tid"].get<int>(), start["ts"].get<std::int64_t>()});
    ASSERT_NE(transfer, transfer_of_send.end());
    const std::int64_t words = transfers.at(transfer->second).words;
    // Grows by two for each block of 64 physical tiles: physical tile 130 is in block 2 and has a
    // phase of 4.
    const std::int64_t phase = (receiver.physical >> 6) * 2;
    // The data stage begins one cycle after arrival and its last cycle is one before its end, so
    // the two ones cancel and the plain sum remains.
    EXPECT_EQ(finishes[id]["ts"].get<std::int64_t>(),
              start["ts"].get<std::int64_t>() + time_to_mux(sender.physical, receiver.physical) +
                  words + phase + 57);
    EXPECT_NE(start["tid"], finishes[id]["tid"]);
  }
}

TEST(TraceTest, AnySetGivesValidJson) {
  std::mt19937 random(99);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    ProgramSet set = random_set(random);
    // Quotes, a backslash, a control character and a byte that is not UTF-8 all have to pass
    // through JSON escaping.
    set.title = std::string("\"quoted\" \\ \x01 \xFF") + std::to_string(round);
    const nlohmann::json trace = trace_of(set);
    expect_slices_match(trace, set);
    // The first event names the process after the title. JSON can escape a control character, so
    // that one comes back as it was, unlike in the drawings, and only the invalid byte is
    // replaced.
    EXPECT_EQ(trace["traceEvents"][0]["args"]["name"],
              "\"quoted\" \\ \x01 \xEF\xBF\xBD" + std::to_string(round));
    if (testing::Test::HasFailure()) break;
  }
}

TEST(TraceTest, WholeAllToAllMatchesEveryReceive) {
  const std::vector<Transfer> transfers = all_to_all(0, 31, 2);
  const CompiledExchange exchange = compiled(transfers);
  // Without sources the flows have to be found from the programs alone, and none of the 992 may be
  // lost.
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

// Pictures test - Traces: flows, windows and aggregation

// Seeded random lists on a few dozen tiles, every data-stage form among them.
std::vector<Transfer> random_transfers(std::uint32_t seed) {
  static constexpr std::array<std::uint32_t, 6> WORDS = {1, 2, 17, 52, 53, 100};
  // Spreads the seeds over the tiles: seed 3 starts at 291. The start is at most 1399 and the last
  // tile at most 69 further, so the range ends at 1468 and stays within the 1472 tiles.
  const auto first = static_cast<std::uint16_t>(seed * 97 % 1400);
  // The word count follows the seed modulo 6, so the caller's seeds 1 to 8 use all six lengths;
  // seed 1 takes 2 words and seed 6 takes 1.
  const auto transfers = make_pattern(
      t1472(), PatternRequest{.kind = PatternKind::Random,
                              .first = first,
                              .last = static_cast<std::uint16_t>(first + 40 + seed % 30),
                              .words = WORDS.at(seed % WORDS.size()),
                              .transfers = 24,
                              .seed = seed});
  EXPECT_TRUE(transfers.has_value());
  return transfers.value_or(std::vector<Transfer>{});
}

// The slices of a trace by thread, in order.
std::map<std::int64_t, std::vector<nlohmann::json>> slices_by_thread(const nlohmann::json& trace) {
  std::map<std::int64_t, std::vector<nlohmann::json>> slices;
  for (const auto& event : trace["traceEvents"]) {
    if (event["ph"] == "X") slices[event["tid"].get<std::int64_t>()].push_back(event);
  }
  return slices;
}

// The slice of `thread` that holds `cycle`, or null.
const nlohmann::json* slice_at(const std::map<std::int64_t, std::vector<nlohmann::json>>& slices,
                               std::int64_t thread, std::uint64_t cycle) {
  // The pointer returned below points into the caller's map and is good only as long as that map
  // is neither changed nor destroyed.
  const auto found = slices.find(thread);
  if (found == slices.end()) return nullptr;
  for (const auto& slice : found->second) {
    const std::uint64_t ts = slice["ts"], dur = slice["dur"];
    // The end is exclusive, so at a border between two slices the cycle belongs to the later one.
    if (cycle >= ts && cycle < ts + dur) return &slice;
  }
  return nullptr;
}

TEST(TraceTest, FlowsRunForwardFromTheSendToWhereTheDataLands) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    const std::vector<Transfer> transfers = random_transfers(seed);
    const CompiledExchange exchange = compiled(transfers);
    const nlohmann::json trace = trace_of(exchange.programs, {transfers, exchange.placements});
    const auto slices = slices_by_thread(trace);
    std::map<std::uint64_t, nlohmann::json> starts, ends;
    for (const auto& event : trace["traceEvents"]) {
      if (event["ph"] == "s") starts[event["id"]] = event;
      if (event["ph"] == "f") ends[event["id"]] = event;
    }
    std::size_t receivers = 0;
    for (const Transfer& transfer : transfers) receivers += transfer.receivers.size();
    EXPECT_EQ(starts.size(), receivers);
    for (const auto& [id, start] : starts) {
      // Would insert a null value for a flow without an end; trace_of has already checked that
      // starts and ends pair up.
      const nlohmann::json& end = ends[id];
      const std::uint64_t from = start["ts"], to = end["ts"];
      EXPECT_LE(from, to) << "flow " << id << " runs backwards";
      // It leaves from the start of a send and ends on the last cycle of a data stage.
      const nlohmann::json* send = slice_at(slices, start["tid"], from);
      ASSERT_NE(send, nullptr);
      EXPECT_EQ((*send)["name"], "send");
      // Any cycle within the slice would find the send, so this separately requires the arrow to
      // leave from its first cycle.
      EXPECT_EQ((*send)["ts"], from);
      const nlohmann::json* landing = slice_at(slices, end["tid"], to);
      ASSERT_NE(landing, nullptr);
      EXPECT_EQ((*landing)["name"], "receive: data");
      // The slice's end is exclusive, hence the + 1: the arrow points at the last cycle inside it.
      EXPECT_EQ((*landing)["ts"].get<std::uint64_t>() + (*landing)["dur"].get<std::uint64_t>(),
                to + 1);
      // Null is fine, as the program may end there. Another data slice is not, because the arrow
      // would then point into the middle of a stage.
      EXPECT_EQ(slice_at(slices, end["tid"], to + 1) == nullptr ||
                    (*slice_at(slices, end["tid"], to + 1))["name"] != "receive: data",
                true)
          << "the data stage ends there";
    }
    if (testing::Test::HasFailure()) break;
  }
}

// The programs a window keeps, by index.
std::vector<std::size_t> kept_indices(const ProgramSet& set, const PictureWindow& window) {
  std::vector<std::size_t> kept;
  for (std::size_t p = 0; p < set.programs.size(); ++p) {
    // Same rule as in check_window, but it returns positions, from which thread numbers follow as
    // index + 1.
    const std::uint64_t tile = set.programs[p].logical.value_or(set.programs[p].physical);
    if (!window.tiles || (tile >= window.tiles->first && tile <= window.tiles->last))
      kept.push_back(p);
  }
  return kept;
}

// The cycles [first, end) a window keeps.
std::pair<std::uint64_t, std::uint64_t> window_span(const PictureWindow& window) {
  // Half-open bounds avoid special cases in the callers. A window up to the largest cycle cannot
  // have one added to its end without wrapping to 0, so there the largest cycle is its own end.
  if (!window.cycles) return {0, UINT64_MAX};
  return {window.cycles->first,
          window.cycles->last == UINT64_MAX ? UINT64_MAX : window.cycles->last + 1};
}

// Per thread and slice name, the cycles of the plain trace's slices inside [first, end).
std::map<std::pair<std::int64_t, std::string>, std::uint64_t> cycles_inside(
    const nlohmann::json& trace, std::uint64_t first, std::uint64_t end) {
  std::map<std::pair<std::int64_t, std::string>, std::uint64_t> cycles;
  for (const auto& event : trace["traceEvents"]) {
    if (event["ph"] != "X") continue;
    const std::uint64_t ts = event["ts"], to = ts + event["dur"].get<std::uint64_t>();
    const std::uint64_t a = std::max(ts, first), b = std::min(to, end);
    // Words of the category other have names of their own; they are added together under one key,
    // because an aggregated trace has a single figure for them.
    const std::string name = event["cat"] == "other" ? "other" : event["name"].get<std::string>();
    // Empty overlaps add no entry. An entry of 0 would make two maps differ although their cycles
    // agree.
    if (a < b) cycles[{event["tid"].get<std::int64_t>(), name}] += b - a;
  }
  return cycles;
}

TEST(TraceWindowTest, KeepsOnlyTheSlicesAndFlowsInside) {
  const std::vector<Transfer> transfers = mixed_transfers();
  const CompiledExchange exchange = compiled(transfers);
  const ProgramSet& set = exchange.programs;
  const TraceSources sources{transfers, exchange.placements};
  // The trace without a window is the reference: what a windowed trace should hold is cut out of
  // it.
  const nlohmann::json plain = trace_of(set, sources);
  struct Case {
    const char* name;
    PictureWindow window;
  };
  const std::vector<Case> cases = {
      {"tiles", {.tiles = NumberRange{3, 7}, .cycles = std::nullopt}},
      {"cycles", {.tiles = std::nullopt, .cycles = NumberRange{100, 300}}},
      {"both", {.tiles = NumberRange{0, 900}, .cycles = NumberRange{150, 400}}},
      {"one cycle", {.tiles = std::nullopt, .cycles = NumberRange{0, 0}}},
      {"to the largest cycle",
       {.tiles = NumberRange{5, 1286}, .cycles = NumberRange{200, UINT64_MAX}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json windowed = shaped_trace(set, {.window = c.window}, sources);
    const auto [first, end] = window_span(c.window);
    const std::vector<std::size_t> kept = kept_indices(set, c.window);
    const auto is_kept = [&](std::int64_t tid) {
      return std::find(kept.begin(), kept.end(), static_cast<std::size_t>(tid - 1)) != kept.end();
    };
    // Slices: inside the window, on kept tiles, and all of the plain trace's cycles there.
    std::map<std::pair<std::int64_t, std::string>, std::uint64_t> expected;
    for (const auto& [key, cycles] : cycles_inside(plain, first, end)) {
      if (is_kept(key.first)) expected[key] = cycles;
    }
    // The windowed trace is summed over all cycles, not only those of the window, so a slice
    // reaching outside adds too much and is found.
    EXPECT_EQ(cycles_inside(windowed, 0, UINT64_MAX), expected);
    for (const auto& event : windowed["traceEvents"]) {
      if (event["ph"] == "M") {
        if (event["name"] == "thread_name") {
          EXPECT_TRUE(is_kept(event["tid"]));
        }
        continue;
      }
      EXPECT_TRUE(is_kept(event["tid"])) << event;
      EXPECT_GE(event["ts"].get<std::uint64_t>(), first) << event;
      // Flow events have no duration and count as one cycle, which makes their last cycle their
      // timestamp.
      const std::uint64_t last =
          event["ts"].get<std::uint64_t>() + event.value("dur", std::uint64_t{1}) - 1;
      EXPECT_LT(last, end) << event;
    }
    // Flows: exactly those of the plain trace whose two ends are inside.
    std::map<std::uint64_t, std::vector<nlohmann::json>> plain_flows;
    for (const auto& event : plain["traceEvents"]) {
      if (event["ph"] == "s" || event["ph"] == "f") plain_flows[event["id"]].push_back(event);
    }
    std::set<std::string> wanted, got;
    for (const auto& [id, ends] : plain_flows) {
      // A flow with one end outside is dropped whole; half an arrow would also break the pairing
      // that the format check requires.
      const bool inside = std::all_of(ends.begin(), ends.end(), [&](const nlohmann::json& e) {
        return is_kept(e["tid"]) && e["ts"].get<std::uint64_t>() >= first &&
               e["ts"].get<std::uint64_t>() < end;
      });
      if (inside) {
        for (const auto& e : ends) wanted.insert(e.dump());
      }
    }
    for (const auto& event : windowed["traceEvents"]) {
      if (event["ph"] == "s" || event["ph"] == "f") got.insert(event.dump());
    }
    // Whole events are compared as text, so a window must not renumber flows or shift their
    // timestamps to its own start.
    EXPECT_EQ(got, wanted);
  }
  // The flows a window keeps: some, not all.
  const nlohmann::json part = shaped_trace(
      set, {.window = {.tiles = std::nullopt, .cycles = NumberRange{0, *set.horizon / 2}}},
      sources);
  const auto flows = [](const nlohmann::json& trace) {
    return std::count_if(trace["traceEvents"].begin(), trace["traceEvents"].end(),
                         [](const nlohmann::json& e) { return e["ph"] == "s"; });
  };
  // Shows that half the horizon really separates flows. If all or none were kept, the comparisons
  // above could pass without testing the cut.
  EXPECT_GT(flows(part), 0);
  EXPECT_LT(flows(part), flows(plain));
}

TEST(TraceWindowTest, RefusesWhatCannotBeMetAndWritesNothing) {
  const CompiledExchange exchange = compiled(mixed_transfers());
  const ProgramSet& set = exchange.programs;
  const std::uint64_t span = *set.horizon;
  struct Case {
    const char* name;
    TraceOptions options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"past the end",
       {.window = {.tiles = std::nullopt, .cycles = NumberRange{span + 1, span + 9}}},
       "cycles " + std::to_string(span + 1) + ".." + std::to_string(span + 9) +
           ": the window starts after the set ends, at cycle " + std::to_string(span) +
           " (its horizon)"},
      {"no tile",
       {.window = {.tiles = NumberRange{1, 2}, .cycles = std::nullopt}},
       "tiles 1..2: no program of the set is on these tiles"},
      {"reversed",
       {.window = {.tiles = std::nullopt, .cycles = NumberRange{9, 3}}},
       "cycles 9..3: the first is after the last"},
      {"empty track",
       {.window = {}, .group = 0, .bucket = 0},
       "group 0: a track holds at least one tile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trace_problem(set, c.options), PictureError{c.message});
    // Starts with text of its own, so a refused call that clears or extends the string is seen;
    // the stream must stay empty for the same reason.
    std::string out = "kept";
    EXPECT_EQ(write_trace(out, set, {}, c.options), std::unexpected(PictureError{c.message}));
    EXPECT_EQ(out, "kept");
    std::ostringstream stream;
    EXPECT_FALSE(write_trace(stream, set, {}, c.options).has_value());
    EXPECT_TRUE(stream.str().empty());
  }
  // Default options on this set raise no problem, so the messages above come from the changed
  // settings.
  EXPECT_EQ(trace_problem(set, {}), std::nullopt);
}

TEST(TraceAggregateTest, TracksAddUpToThePlainTrace) {
  struct Shape {
    std::uint32_t group;
    // With 0 the trace is not cut at regular steps, so the edge checks below are skipped for such
    // shapes.
    std::uint64_t bucket;
    std::optional<NumberRange> cycles;
  };
  // The extremes are one tile per track with one cycle per bucket, and 1000 tiles per track, which
  // puts each of these sets on a single track.
  const std::vector<Shape> shapes = {
      {1, 1, std::nullopt},
      {1, 50, std::nullopt},
      {3, 0, std::nullopt},
      {4, 100, std::nullopt},
      {2, 7, NumberRange{40, 500}},
      {1000, 0, std::nullopt},
      {2, 1000, NumberRange{0, UINT64_MAX}},
  };
  std::vector<ProgramSet> sets = {compiled(mixed_transfers()).programs,
                                  compiled(random_transfers(3)).programs};
  std::mt19937 random(7);
  for (int k = 0; k < 20; ++k) sets.push_back(random_set(random));
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const ProgramSet& set = sets[s];
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(testing::Message()
                   << "set " << s << ", group " << shape.group << ", bucket " << shape.bucket);
      const PictureWindow window{.tiles = std::nullopt, .cycles = shape.cycles};
      // Random sets can end before cycle 40, where one of the shapes begins; such a window is
      // refused by design and has nothing to compare.
      if (trace_problem(set, {.window = window})) continue;  // a window past a short set
      const nlohmann::json plain = shaped_trace(set, {.window = window});
      const nlohmann::json aggregated =
          shaped_trace(set, {.window = window, .group = shape.group, .bucket = shape.bucket});
      EXPECT_EQ(aggregated["otherData"]["tiles_per_track"], shape.group);
      EXPECT_EQ(aggregated["otherData"]["cycles_per_bucket"], shape.bucket);
      const auto [first, end] = window_span(window);
      // The plain trace's cycles per track: programs in order, `group` to a track.
      std::map<std::pair<std::int64_t, std::string>, std::uint64_t> expected;
      for (const auto& [key, cycles] : cycles_inside(plain, first, end)) {
        // Programs are grouped by position, not by tile number: with three to a track, thread 5
        // goes to (5 - 1) / 3 + 1 = track 2.
        expected[{(key.first - 1) / shape.group + 1, key.second}] += cycles;
      }
      std::map<std::pair<std::int64_t, std::string>, std::uint64_t> got;
      std::map<std::int64_t, std::uint64_t> track_end;
      for (const auto& event : aggregated["traceEvents"]) {
        ASSERT_NE(event["ph"], "s") << "no flows";
        if (event["ph"] != "X") continue;
        const std::int64_t tid = event["tid"];
        EXPECT_EQ(event["cat"], "aggregate");
        const std::uint64_t ts = event["ts"], dur = event["dur"];
        // In order, apart, inside the window, on bucket edges.
        EXPECT_GE(ts, track_end[tid]);
        track_end[tid] = ts + dur;
        EXPECT_GE(ts, first);
        EXPECT_LE(ts + dur, end);
        if (shape.bucket > 0) {
          // Buckets are counted from the window's first cycle. For 40 to 500 in steps of 7 the
          // edges are 40, 47 and so on, and a slice may end off the grid only at 501, the window's
          // end.
          EXPECT_EQ((ts - first) % shape.bucket, 0U);
          EXPECT_TRUE((ts + dur - first) % shape.bucket == 0 || ts + dur == end);
        }
        std::uint64_t most = 0;
        for (const char* activity : {"send", "receive: select", "receive: data", "idle", "other"}) {
          const std::uint64_t cycles = event["args"][activity];
          // Zero figures are skipped to match cycles_inside, which makes no entries of 0.
          if (cycles > 0) got[{tid, activity}] += cycles;
          most = std::max(most, cycles);
        }
        EXPECT_GT(most, 0U);
        // A slice is named after the activity with the most cycles in it. The figures for the
        // others remain in its arguments, so the totals can still be compared.
        EXPECT_EQ(event["args"][event["name"].get<std::string>()], most) << event;
        EXPECT_LE(event["args"]["tiles"].get<std::uint64_t>(), shape.group);
      }
      EXPECT_EQ(got, expected);
      if (testing::Test::HasFailure()) return;
    }
  }
}

// Pictures test - Overviews: data, waiting and idle

TEST(OverviewTest, DataWaitingAndIdleAddUpToTheWindow) {
  std::vector<std::pair<ProgramSet, PictureWindow>> cases;
  const ProgramSet mixed = compiled(mixed_transfers()).programs;
  cases.emplace_back(mixed, PictureWindow{});
  cases.emplace_back(mixed,
                     PictureWindow{.tiles = NumberRange{3, 900}, .cycles = NumberRange{90, 333}});
  std::mt19937 random(21);
  for (int k = 0; k < 40; ++k) {
    ProgramSet set = random_set(random);
    PictureWindow window;
    if (k % 2 == 1)
      window.cycles =
          NumberRange{static_cast<std::uint64_t>(k), 2000U + static_cast<std::uint64_t>(k)};
    // Falls back to the whole set where the window starts after a short set ends, so no case is
    // lost.
    if (trace_problem(set, {.window = window})) window = {};
    cases.emplace_back(std::move(set), window);
  }
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& [set, window] = cases[k];
    const PictureResult<std::vector<TileTime>> times = tile_times(set, window);
    ASSERT_TRUE(times.has_value());
    const std::vector<std::size_t> kept = kept_indices(set, window);
    ASSERT_EQ(times->size(), kept.size());
    const std::uint64_t first = window.cycles ? window.cycles->first : 0;
    // An empty set still counts as one cycle, so there is never a span of zero. Adding one to the
    // window's last cycle cannot wrap here, as these windows end near 2000 or earlier.
    const std::uint64_t end =
        window.cycles ? window.cycles->last + 1 : std::max<std::uint64_t>(span_of(set), 1);
    // What the trace of the same window shows each tile doing.
    const auto shown = cycles_inside(shaped_trace(set, {.window = window}), 0, UINT64_MAX);
    const auto shown_as = [&](std::size_t program, const char* name) {
      const auto found = shown.find({static_cast<std::int64_t>(program) + 1, name});
      // An activity a tile never has is missing from the map and means 0 cycles.
      return found == shown.end() ? std::uint64_t{0} : found->second;
    };
    std::uint64_t data = 0, waiting = 0, idle = 0;
    for (std::size_t t = 0; t < kept.size(); ++t) {
      const TileTime& time = (*times)[t];
      const std::size_t p = kept[t];
      // Idle time has no direct counterpart in the trace, which shows no slices after a program's
      // last word; it is tied down by the sum with the other two.
      EXPECT_EQ(time.data + time.waiting + time.idle, end - first) << "tile " << time.tile;
      EXPECT_EQ(time.waiting, shown_as(p, "receive: select"));
      // Words of no known kind count as data here, which keeps data and waiting together equal to
      // the busy intervals checked below.
      EXPECT_EQ(time.data,
                shown_as(p, "send") + shown_as(p, "receive: data") + shown_as(p, "other"));
      std::uint64_t busy = 0;
      for (const BusyInterval& b : busy_intervals(set.programs[p].words)) {
        const std::uint64_t a = std::max(b.start, first), z = std::min(b.end, end);
        // An interval wholly outside the window has its clipped start at or after its clipped end,
        // and the unsigned difference would wrap.
        busy += a < z ? z - a : 0;
      }
      EXPECT_EQ(time.data + time.waiting, busy);
      data += time.data;
      waiting += time.waiting;
      idle += time.idle;
    }
    // The overview's totals are the same.
    const PictureResult<std::string> svg = draw_overview(set, window);
    ASSERT_TRUE(svg.has_value());
    const std::optional<Element> root = XmlReader(*svg).document();
    ASSERT_TRUE(root.has_value());
    // The drawing must repeat the sums of the per-tile figures, so the two ways of asking cannot
    // drift apart.
    EXPECT_EQ(root->attribute("data-data-cycles"), std::to_string(data));
    EXPECT_EQ(root->attribute("data-waiting-cycles"), std::to_string(waiting));
    EXPECT_EQ(root->attribute("data-idle-cycles"), std::to_string(idle));
    if (testing::Test::HasFailure()) break;
  }
}

// A window to the largest cycle: each tile idles for almost 2^64 cycles, and the total is exact.
TEST(OverviewTest, IdleCyclesToTheLargestCycleAreExact) {
  const ProgramSet set = compiled(mixed_transfers()).programs;
  const PictureWindow window{.tiles = std::nullopt, .cycles = NumberRange{0, UINT64_MAX}};
  const PictureResult<std::vector<TileTime>> times = tile_times(set, window);
  ASSERT_TRUE(times.has_value());
  // A 128-bit integer is a compiler extension; the keyword in front keeps pedantic builds quiet.
  // The sum over six tiles of almost 2^64 cycles each does not fit in 64 bits.
  __extension__ using Wide = unsigned __int128;
  Wide idle = 0;
  for (const TileTime& time : *times) {
    // The window ends at the largest cycle without including it, so each tile's three parts add up
    // to exactly 2^64 - 1.
    EXPECT_EQ(Wide{time.data} + time.waiting + time.idle, Wide{UINT64_MAX});
    idle += time.idle;
  }
  std::string digits;
  // Takes the digits from the lowest up and puts each in front. The sum is used up by this and is
  // 0 afterwards.
  for (; idle != 0; idle /= 10)
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(idle % 10)));
  const PictureResult<std::string> svg = draw_overview(set, window);
  ASSERT_TRUE(svg.has_value());
  const std::optional<Element> root = XmlReader(*svg).document();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->attribute("data-idle-cycles"), digits);
  // 2^64 has 20 digits, so a longer number cannot have come from a 64-bit sum.
  EXPECT_GT(digits.size(), 20U) << "more than 2^64";
}

TEST(OverviewTest, CellsSplitDataFromWaiting) {
  // Tile 0 waits for tile 1 for 40 cycles, then idles; tile 1 sends for 64 cycles.
  ProgramSet set;
  set.horizon = 128;
  const Word wait = delay_xpic(39, 0, 1);
  // The expected numbers below depend on this length: a count of 39 lasts 40 cycles.
  ASSERT_EQ(instruction_advance(wait), 40U);
  set.programs.push_back({.physical = 0,
                          .logical = 0,
                          .words = {wait, RETURN_INSTRUCTION},
                          .role = "",
                          .description = ""});
  // Nothing follows the 64 cycles of sending, so the other 64 up to the horizon are idle without
  // any delay word saying so.
  set.programs.push_back({.physical = 1,
                          .logical = 1,
                          .words = {send_off(63, 1, 0), RETURN_INSTRUCTION},
                          .role = "",
                          .description = ""});
  const PictureResult<std::string> svg = draw_overview(set);
  ASSERT_TRUE(svg.has_value());
  const std::optional<Element> root = XmlReader(*svg).document();
  ASSERT_TRUE(root.has_value());
  const std::vector<const Element*> rows = all_of(*root, "row");
  ASSERT_EQ(rows.size(), 2U);
  const auto levels = [](const Element* row, const char* name) {
    std::istringstream text(row->attribute(name));
    std::vector<int> out;
    // Stops at the first text that is not a number, so the list is as long as the row's valid
    // cells.
    for (int level = 0; text >> level;) out.push_back(level);
    return out;
  };
  // One column per cycle again, so the levels are 0 or 255. Data and waiting are separate lists,
  // and a cell busy in one must be 0 in the other.
  for (std::size_t c = 0; c < 128; ++c) {
    EXPECT_EQ(levels(rows[0], "data-waiting")[c], c < 40 ? 255 : 0) << c;
    EXPECT_EQ(levels(rows[0], "data-data")[c], 0) << c;
    EXPECT_EQ(levels(rows[1], "data-data")[c], c < 64 ? 255 : 0) << c;
    EXPECT_EQ(levels(rows[1], "data-waiting")[c], 0) << c;
  }
  EXPECT_EQ(root->attribute("data-waiting-cycles"), "40");
  EXPECT_EQ(root->attribute("data-data-cycles"), "64");
  // Two tiles of 128 cycles are 256; 40 of waiting and 64 of data leave 152 idle.
  EXPECT_EQ(root->attribute("data-idle-cycles"), std::to_string(256 - 104));
}

TEST(OverviewTest, MarksTheBottleneckAndLabelsTheTileGroups) {
  const CompiledExchange exchange = compiled(mixed_transfers());
  const std::uint64_t bottleneck = exchange.figures.bottleneck_tile;
  // The mark is handed in by the caller; an overview drawn without it must not choose a bottleneck
  // by itself, as the loop below checks.
  const OverviewMarks marks{.bottleneck_tile = bottleneck};
  const PictureResult<std::string> svg = draw_overview(exchange.programs, {}, marks);
  ASSERT_TRUE(svg.has_value());
  const std::optional<Element> root = XmlReader(*svg).document();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->attribute("data-bottleneck-tile"), std::to_string(bottleneck));
  const std::vector<const Element*> marked = all_of(*root, "bottleneck");
  ASSERT_EQ(marked.size(), 1U);
  EXPECT_EQ(marked[0]->attribute("data-tile"), std::to_string(bottleneck));
  // A window without the tile marks none; nor does an overview without marks.
  const PictureWindow elsewhere{.tiles = NumberRange{bottleneck + 1, bottleneck + 2000},
                                .cycles = std::nullopt};
  for (const auto& other :
       {draw_overview(exchange.programs, elsewhere, marks), draw_overview(exchange.programs)}) {
    // If the bottleneck is the highest tile in the set, the window after it holds no program and
    // is refused, which is not a failure here.
    if (!other) continue;  // no program after the bottleneck
    const std::optional<Element> unmarked = XmlReader(*other).document();
    ASSERT_TRUE(unmarked.has_value());
    EXPECT_TRUE(all_of(*unmarked, "bottleneck").empty());
    // The reader gives an empty string for an attribute that is absent or empty, so either counts
    // as unmarked.
    EXPECT_EQ(unmarked->attribute("data-bottleneck-tile"), "");
  }

  // 200 tiles: die rows of 64, each labelled with its tiles.
  ProgramSet set;
  // 200 tiles are three full rows of 64 and one of 8, so the last label must end at 199 and not at
  // the row's full width, 255.
  for (std::uint16_t t = 0; t < 200; ++t) {
    set.programs.push_back(
        {.physical = t, .logical = t, .words = {send_off(3, 1, 0)}, .role = "", .description = ""});
  }
  const PictureResult<std::string> groups = draw_overview(set);
  ASSERT_TRUE(groups.has_value());
  const std::optional<Element> die = XmlReader(*groups).document();
  ASSERT_TRUE(die.has_value());
  std::vector<std::string> labels;
  for (const Element* group : all_of(*die, "group")) {
    labels.push_back(group->attribute("data-die-row") + ":" + group->attribute("data-first-tile") +
                     ".." + group->attribute("data-last-tile"));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"0:0..63", "1:64..127", "2:128..191", "3:192..199"}));
}

}  // namespace
}  // namespace loomwire::picture_test
