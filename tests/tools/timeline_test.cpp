// The timeline command and the --svg pictures of the planning commands: what they draw must be
// the library's picture of the set they print, and bad input or windows must be reported.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "loomwire/formats.hpp"
#include "loomwire/pictures.hpp"
#include "picture_commands.hpp"
#include "plan_commands.hpp"
#include "support/picture_check.hpp"

namespace loomwire::tool {
namespace {

using picture_test::all_of;
using picture_test::check_picture;
using picture_test::cycle_of;
using picture_test::Element;
using picture_test::number_of;
using picture_test::XmlReader;

// Runs the planning and timeline commands inside the test process and compares the SVG they
// produce with pictures drawn directly by the library. A command writes into string streams
// through `run`, its JSON goes back through `program_set_of`, and the resulting set is drawn again
// or handed to `check_picture`, which returns the root element for closer checks. A plan therefore
// has to be run with `json` on before its set can be drawn. A failed library drawing becomes an
// empty string here, so it shows up as a mismatch with a real picture.
std::string drawn(const ProgramSet& set) { return draw_timeline(set).value_or(""); }

// Timeline command test - Pictures of real plans

struct Ran {
  int status = -1;
  std::string out, err;
};

// Calls `command` with an Output built on two local string streams and takes its return value as
// the exit status. A command must not keep that Output, because the streams end with this
// function; their text is copied into the result first.
template <class Command>
Ran run(Command command, bool json = false, const std::string& svg_path = "") {
  std::ostringstream out, err;
  const Output output{out, err, json, false, svg_path, ""};
  Ran ran;
  ran.status = command(output);
  ran.out = out.str();
  ran.err = err.str();
  return ran;
}

// Uses EXPECT because ASSERT needs a function returning void. After a parse failure the test is
// marked as failed but goes on with an empty set, so a caller that indexes programs must check
// their number first.
ProgramSet program_set_of(const Ran& ran) {
  const FormatResult<ProgramSet> set = read_program_set(ran.out);
  EXPECT_TRUE(set.has_value()) << (set ? "" : to_string(set.error()));
  return set.value_or(ProgramSet{});
}

// Binary mode keeps the bytes as written, so they can be compared exactly with a drawn picture. A
// file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

TEST(TimelineTest, BoxesMatchThePlansCycleRanges) {
  MulticastOptions small;
  small.sender_logical = 0;
  small.receiver_logical = {274, 1286, 5, 736};
  small.count = 100;
  MulticastOptions large = small;
  large.receiver_logical = {1, 2, 1000, 1471};
  large.count = 4148;  // a send continuation, and receivers listening for thousands of cycles
  large.schedule_offset = 7;
  for (const MulticastOptions& options : {small, large}) {
    SCOPED_TRACE(options.count);
    const Ran ran = run([&](const Output& o) { return run_multicast(options, o); }, true);
    ASSERT_EQ(ran.status, 0) << ran.err;
    const ProgramSet set = program_set_of(ran);
    ASSERT_EQ(set.programs.size(), options.receiver_logical.size() + 1);
    const Element root = check_picture(set);

    const std::vector<const Element*> lanes = all_of(root, "lane");
    ASSERT_EQ(lanes.size(), set.programs.size());
    // Lane 0 is the sender and lane i belongs to receiver i - 1, in the order the options give
    // them. In the small plan, lane 2 must therefore carry logical tile 1286.
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      EXPECT_EQ(lanes[i]->attribute("data-role"), i == 0 ? "sender" : "receiver");
      const std::uint16_t logical =
          i == 0 ? options.sender_logical : options.receiver_logical[i - 1];
      EXPECT_EQ(lanes[i]->attribute("data-logical"), std::to_string(logical));
      EXPECT_EQ(lanes[i]->attribute("data-physical"), std::to_string(set.programs[i].physical));
      EXPECT_EQ(lanes[i]->part("text").text, i == 0 ? "sender" : "receiver");
    }
    // Each lane is covered from 0 to the horizon without gaps, and the send boxes are there.
    for (std::size_t lane = 0; lane < set.programs.size(); ++lane) {
      // `cycle` is where the next box of this lane has to start. After a box 0..12 the next must
      // start at 12: 13 would be a gap and 11 an overlap. The boxes of all lanes come in one
      // sequence, so each lane's own boxes must also appear in cycle order.
      std::uint64_t cycle = 0;
      for (const Element* box : all_of(root, "word")) {
        if (box->attribute("data-lane") != std::to_string(lane)) continue;
        EXPECT_EQ(cycle_of(*box, "data-start"), cycle);
        cycle = cycle_of(*box, "data-end");
      }
      EXPECT_EQ(cycle, set.horizon.value_or(0));
    }
    EXPECT_FALSE(all_of(root, "send").empty());
    // Continuations are expected for counts above 64, so both plans, with 100 and 4148 words, must
    // show at least one.
    EXPECT_EQ(all_of(root, "send-continuation").empty(), options.count <= 64);
  }
}

TEST(TimelineTest, LongOffsetIsBrokenAndShortEventsStayVisible) {
  PointToPointOptions options;
  options.sender_logical = 0;
  options.receiver_logical = 1286;
  options.count = 3;
  options.offset = 600000;
  const std::string path = testing::TempDir() + "timeline_offset.svg";
  // Removes a picture left by an earlier run, which could otherwise satisfy the comparison below
  // even if this run wrote nothing.
  std::filesystem::remove(path);
  const Ran text =
      run([&](const Output& o) { return run_point_to_point(options, o); }, false, path);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("horizon 600173 cycles"), std::string::npos) << "text output unchanged";
  // The first run printed text, so the same plan is run again as JSON to obtain the set itself.
  const Ran json = run([&](const Output& o) { return run_point_to_point(options, o); }, true);
  const ProgramSet set = program_set_of(json);
  const std::string svg = read_file(path);
  // The title goes on a copy, so `set` stays as it was read for check_picture below.
  ProgramSet titled = set;
  titled.title = "point-to-point: 3 words from tile 0 to tile 1286, horizon 600173 cycles";
  EXPECT_EQ(svg, drawn(titled)) << "--svg draws the set that is printed";

  const Element root = check_picture(set);
  EXPECT_GE(all_of(root, "break").size(), 2U);  // 600000 cycles take two delay words
  // Ticks may come without a label, so only those with a text child are collected. The cycles
  // looked for are the start, the boundary between the two delay words (524288 + 75712 = 600000),
  // the end of the offset and the horizon.
  std::vector<std::uint64_t> labelled;
  for (const Element* tick : all_of(root, "tick")) {
    if (tick->child("text") != nullptr) labelled.push_back(cycle_of(*tick, "data-cycle"));
  }
  for (const std::uint64_t cycle : {0ULL, 524288ULL, 600000ULL, 600173ULL}) {
    EXPECT_NE(std::find(labelled.begin(), labelled.end(), cycle), labelled.end()) << cycle;
  }
  const std::vector<const Element*> sends = all_of(root, "send");
  ASSERT_EQ(sends.size(), 1U);
  // Drawn to scale in a picture under 2000 wide, 3 of 600173 cycles would be about 0.01 wide. This
  // bound and the next can only hold together if the long delays are shortened.
  EXPECT_GE(number_of(sends[0]->part("rect"), "width"), 10.0) << "3 cycles of 600173 visible";
  EXPECT_LT(number_of(root, "width"), 2000.0);
}
TEST(TimelineTest, TimelineCommandReadsJsonAndReportsBadInput) {
  PointToPointOptions options;
  options.sender_logical = 0;
  options.receiver_logical = 1286;
  options.count = 3;
  const Ran json = run([&](const Output& o) { return run_point_to_point(options, o); }, true);
  ASSERT_EQ(json.status, 0);
  const std::string picture = drawn(program_set_of(json));

  // Wraps the input text in a new stream for each call, so no run sees a stream that another has
  // already read.
  const auto timeline = [](const TimelineOptions& t, const std::string& input) {
    std::istringstream in(input);
    return run([&](const Output& o) { return run_timeline(t, in, o); });
  };
  const Ran from_stdin = timeline({"-", ""}, json.out);
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.out, picture);

  const std::string dir = testing::TempDir();
  std::ofstream(dir + "timeline_in.json") << json.out;
  // Standard input is empty here, so the picture can only come from the file, and standard output
  // must stay empty because the picture goes to the output path.
  const Ran to_file = timeline({dir + "timeline_in.json", dir + "timeline_out.svg"}, "");
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_TRUE(to_file.out.empty());
  EXPECT_EQ(read_file(dir + "timeline_out.svg"), picture);

  struct Bad {
    const char* name;
    TimelineOptions options;
    std::string input, error;
  };
  // The malformed text is 14 characters long, so byte 14 in its message is the point where the
  // input breaks off.
  const Bad rows[] = {
      {"malformed", {"", ""}, "{\"programs\": [", "error: standard input is not JSON at byte 14: "},
      {"empty", {"", ""}, "", "error: standard input is empty\n"},
      {"not_a_set",
       {"-", ""},
       "{\"error\":\"Count(0)\"}",
       "error: standard input is not a program set: unknown key \"error\""},
      {"bad_word",
       {"-", ""},
       "{\"programs\": [{\"physical\": 1, \"instructions\": [-1]}]}",
       "error: standard input is not a program set: "},
      {"missing_file", {dir + "no_such_file.json", ""}, "", "error: cannot read " + dir},
      {"directory", {dir, ""}, "", "error: cannot read " + dir},
      {"unwritable",
       {"-", dir + "no_such_dir/out.svg"},
       json.out,
       "error: cannot write " + dir + "no_such_dir/out.svg: "},
  };
  for (const Bad& row : rows) {
    SCOPED_TRACE(row.name);
    const Ran ran = timeline(row.options, row.input);
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(ran.out.empty()) << ran.out;
    // Only the beginning is compared, because some messages go on with details that the rows do
    // not spell out.
    EXPECT_EQ(ran.err.substr(0, row.error.size()), row.error) << ran.err;
  }

  // A picture that cannot be written fails the plan command before it prints anything.
  const Ran unwritable = run([&](const Output& o) { return run_point_to_point(options, o); }, false,
                             dir + "no_such_dir/p2p.svg");
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_TRUE(unwritable.out.empty());
  EXPECT_EQ(unwritable.err.rfind("error: cannot write", 0), 0U) << unwritable.err;
}

TEST(TimelineTest, WindowsAndOverviewFromTheCommand) {
  MulticastOptions options;
  options.sender_logical = 0;
  options.receiver_logical = {274, 1286, 5};
  options.count = 100;
  const Ran json = run([&](const Output& o) { return run_multicast(options, o); }, true);
  ASSERT_EQ(json.status, 0) << json.err;
  const loomwire::ProgramSet set = program_set_of(json);
  const auto timeline = [&](const TimelineOptions& t) {
    std::istringstream in(json.out);
    return run([&](const Output& o) { return run_timeline(t, in, o); });
  };
  // Receivers 5 and 1286 sit exactly on the ends of the tile range, while sender tile 0 lies
  // outside it.
  TimelineOptions window{
      .input = "-", .output_path = "", .tiles = "5..1286", .cycles = "100..300", .overview = false};
  const Ran windowed = timeline(window);
  ASSERT_EQ(windowed.status, 0) << windowed.err;
  // The expected picture gets its ranges as numbers, so a match also shows that the command parsed
  // both option strings correctly.
  EXPECT_EQ(windowed.out,
            draw_timeline(set, {.tiles = NumberRange{5, 1286}, .cycles = NumberRange{100, 300}})
                .value_or(""));
  window.overview = true;
  const Ran overview = timeline(window);
  ASSERT_EQ(overview.status, 0) << overview.err;
  EXPECT_EQ(overview.out,
            draw_overview(set, {.tiles = NumberRange{5, 1286}, .cycles = NumberRange{100, 300}})
                .value_or(""));

  struct Bad {
    const char* name;
    std::string tiles, cycles, error;
  };
  // The range 2..4 is well formed but falls between sender tile 0 and receiver tile 5, so it
  // selects nothing. The other two fail as text: 9..3 runs backwards and 12 has no second end.
  const Bad rows[] = {
      {"no_tile", "2..4", "", "error: tiles 2..4: no program of the set is on these tiles\n"},
      {"reversed", "9..3", "",
       "error: --tiles \"9..3\" is not a range A..B of tiles with A <= B\n"},
      {"not_a_range", "", "12",
       "error: --cycles \"12\" is not a range A..B of cycles with A <= B\n"},
  };
  for (const Bad& row : rows) {
    SCOPED_TRACE(row.name);
    // Both kinds of drawing must refuse a window with the same message, compared here in full,
    // including its newline.
    for (const bool as_overview : {false, true}) {
      const Ran ran = timeline({.input = "-",
                                .output_path = "",
                                .tiles = row.tiles,
                                .cycles = row.cycles,
                                .overview = as_overview});
      EXPECT_EQ(ran.status, 1);
      EXPECT_TRUE(ran.out.empty());
      EXPECT_EQ(ran.err, row.error);
    }
  }
}

}  // namespace
}  // namespace loomwire::tool
