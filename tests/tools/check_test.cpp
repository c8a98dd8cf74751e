// `loomwire check` run as a user would: program sets from the tool's own commands, mutated ones,
// transfer lists, and inputs it must refuse.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool_run.hpp"

namespace {

using loomwire::tool_test::contains;
using loomwire::tool_test::loomwire;
using loomwire::tool_test::ToolRun;

// The two addresses recur in decimal in the transfer and layout tests below: 0x52040 is 335936 and
// 0x53080 is 340096. Changing one here means changing those lists and the expected messages too.
const std::string P2P = "p2p 0 1286 --count 3 --send-address 0x52040 --receive-address 0x53080";
// No addresses are given, so the planned set keeps placeholder addresses, and checking it gives
// one warning for the sender and one for each of the two receivers.
const std::string MULTICAST = "multicast 0 274 1286 --count 3";

// Writes `text` to a file of this test run and returns its path.
std::string write_temp(const std::string& name, const std::string& text) {
  // The process id keeps test processes that share the temporary directory from overwriting each
  // other's files. Within one process the same `name` gives the same path, so a later call
  // replaces the earlier text.
  const std::string path =
      testing::TempDir() + "loomwire_check_" + std::to_string(getpid()) + "_" + name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool is started on it.
  std::ofstream(path) << text;
  return path;
}

// Runs a planning command and returns its JSON. A failed run is recorded but does not stop the
// test, so the caller still gets whatever was printed.
std::string program_set(const std::string& command) {
  const ToolRun run = loomwire(command + " --json");
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// `set` (program-set JSON) with one instruction word replaced.
std::string mutated(const std::string& set, std::size_t program, std::size_t word,
                    std::uint32_t value) {
  // Throws if `set` is not valid JSON, as when the planning command failed.
  nlohmann::json document = nlohmann::json::parse(set);
  // `program` is a position in the list, not a tile number: in the P2P set 0 is the program of
  // tile 0 and 1 that of tile 1286. Both indexes must already exist, because indexing a JSON array
  // past its end grows it with nulls instead of failing.
  document["programs"][program]["instructions"][word] = value;
  return document.dump();
}

// Checks whole outputs, so any change of wording shows up here. The multicast set also fixes that
// warnings alone leave the exit status at 0.
TEST(CheckCommandTest, TheReadmeExamplesHold) {
  const ToolRun p2p = loomwire("check", program_set(P2P));
  EXPECT_EQ(p2p.status, 0) << p2p.err;
  EXPECT_EQ(p2p.out, "the set holds: 2 programs, 0 errors, 0 warnings\n");

  // "-" names standard input explicitly; the run above reads it by default.
  const ToolRun multicast = loomwire("check -", program_set(MULTICAST));
  EXPECT_EQ(multicast.status, 0) << multicast.err;
  EXPECT_EQ(multicast.out,
            "warning: tile 0 (physical 0) word 1 cycle 23: the send buffer is at byte 0x0, where "
            "the planners leave it until it is patched\n"
            "warning: tile 274 (physical 9) word 2 cycle 4: the receive buffer is at byte "
            "0x50000, where the planners leave it until it is patched\n"
            "warning: tile 1286 (physical 53) word 2 cycle 4: the receive buffer is at byte "
            "0x50000, where the planners leave it until it is patched\n"
            "by kind: 3 placeholder_address\n"
            "the set holds: 3 programs, 0 errors, 3 warnings\n");
}

TEST(CheckCommandTest, MutatedSetsNameTheTileWordAndCycle) {
  // The first row puts logical number 1286 where the word takes a physical one. Physical 1286 is
  // logical tile 133, so the receiver names a tile outside the set and the send of tile 0 is left
  // without a receiver: one wrong word, two errors. In the second row the change to word 0 moves
  // the send from cycle 135 to 136, and the change to word 2 takes that cycle back, so the program
  // does not outgrow the horizon as in the last row. In the third, 3 words of 4 bytes from 0xffff8
  // end at 0x100004, 4 bytes past the end of memory.
  const struct {
    const char* name;
    std::string set;
    std::string want;  // the first line
  } rows[] = {
      {"selects_the_logical_tile", mutated(program_set(P2P), 1, 0, 0x641C0000 | 1286),
       "error: tile 0 (physical 0) word 1 cycle 135: no tile receives this send of 3 words: no "
       "selecting XPIC delay names this tile on the cycle it would need, with a route that "
       "reaches it and a sound data stage\n"
       "error: tile 1286 (physical 53) word 0 cycle 0: the selecting XPIC delay (ending on "
       "cycle 113) names tile 133 (physical 1286), which has no program in the set\n"},
      {"send_one_cycle_late",
       mutated(mutated(program_set(P2P), 0, 0, 0x40A00087), 0, 2, 0x40A00021),
       "error: tile 0 (physical 0) word 1 cycle 136: no tile receives this send"},
      {"receive_past_memory", mutated(program_set(P2P), 1, 2, 0x6183FFFE),
       "error: tile 1286 (physical 53) word 2 cycle 116: the receive of 3 words at byte "
       "0xffff8 writes past the end of tile memory (0x100000)\n"},
      {"one_program_longer", mutated(program_set(P2P), 0, 2, 0x40A00023),
       "error: tile 0 (physical 0) cycle 174: the program spans 174 cycles, not the set's "
       "horizon of 173 cycles\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolRun run = loomwire("check", row.set);
    EXPECT_EQ(run.status, 1) << run.err;
    // Only the start is compared, since further findings and the summary follow `want`. If the
    // output is shorter, substr returns what there is and the comparison fails normally.
    EXPECT_EQ(run.out.substr(0, row.want.size()), row.want) << run.out;
    EXPECT_TRUE(run.out.find("the set does not hold: 2 programs") != std::string::npos) << run.out;
  }
}

TEST(CheckCommandTest, JsonGivesTheFindingsAsData) {
  const ToolRun run = loomwire("check --json", mutated(program_set(P2P), 1, 0, 0x641C0000 | 1286));
  EXPECT_EQ(run.status, 1) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["holds"], false);
  EXPECT_EQ(report["errors"], 2);
  // Parsing and dumping again sorts the keys by name, so this comparison holds whatever order the
  // tool writes them in.
  EXPECT_EQ(report["findings"][1].dump(),
            R"({"cycle":0,"kind":"unknown_sender","logical":1286,"message":"the selecting XPIC )"
            R"(delay (ending on cycle 113) names tile 133 (physical 1286), which has no program )"
            R"(in the set","physical":53,"severity":"error","word":0})");
  // Looks at the raw text because key order is lost in `report`. Searching backwards from position
  // 0 can only match at the very start.
  EXPECT_EQ(run.out.rfind(R"({"holds":false,"errors":2,"warnings":0,"findings":[{)", 0), 0U)
      << run.out;
}

// The limit shortens the listing only: exit status, totals and the counts by kind still cover both
// errors.
TEST(CheckCommandTest, MaxFindingsListsTheFirstAndCountsTheRest) {
  const std::string set = mutated(program_set(P2P), 1, 0, 0x641C0000 | 1286);  // two errors
  const ToolRun one = loomwire("check --max-findings 1", set);
  EXPECT_EQ(one.status, 1) << one.err;
  EXPECT_EQ(
      one.out,
      "error: tile 0 (physical 0) word 1 cycle 135: no tile receives this send of 3 words: no "
      "selecting XPIC delay names this tile on the cycle it would need, with a route that "
      "reaches it and a sound data stage\n"
      "1 finding left out (1 error, 0 warnings): --max-findings lists more\n"
      "by kind: 1 unknown_sender, 1 unreceived_send\n"
      "the set does not hold: 2 programs, 2 errors, 0 warnings\n");
  // Zero is a valid limit: nothing is listed, yet the set still fails with status 1.
  const ToolRun none = loomwire("check --json --max-findings 0", set);
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_EQ(none.out,
            R"({"holds":false,"errors":2,"warnings":0,"findings":[],"findings_left_out":2})"
            "\n");
  // With the limit equal to the number of findings, nothing is left out, and the key is still
  // written, with value 0.
  const ToolRun all = loomwire("check --json --max-findings 2", set);
  EXPECT_EQ(nlohmann::json::parse(all.out)["findings_left_out"], 0) << all.out;
  EXPECT_EQ(nlohmann::json::parse(all.out)["findings"].size(), 2U) << all.out;
  // A negative limit is a usage error, status 2, as opposed to status 1 for a set that does not
  // hold.
  const ToolRun bad = loomwire("check --max-findings -1", set);
  EXPECT_EQ(bad.status, 2) << bad.out;
  EXPECT_TRUE(contains(bad.err, "--max-findings")) << bad.err;
}

TEST(CheckCommandTest, TransfersAddTheDeliveryCheck) {
  const std::string set = write_temp("p2p.json", program_set(P2P));
  const std::string exact = write_temp(
      "exact.json", R"({"transfers": [{"sender": 0, "source_address": 335936, "words": 3,)"
                    R"( "receivers": [{"tile": 1286, "address": 340096}]}]})");
  // Leaves out both addresses, which the check then takes as byte 0x0, so it disagrees with the
  // set planned by P2P.
  const std::string other = write_temp(
      "other.json", R"({"transfers": [{"sender": 0, "words": 3, "receivers": [{"tile": 1286}]}]})");
  const ToolRun holds = loomwire("check " + set + " --transfers " + exact);
  EXPECT_EQ(holds.status, 0) << holds.err;
  EXPECT_EQ(holds.out, "the set holds: 2 programs, 1 transfer, 0 errors, 0 warnings\n");

  const ToolRun wrong = loomwire(
      "check " + set + " --transfers -",
      std::string(R"({"transfers": [{"sender": 0, "words": 3, "receivers": [{"tile": 1286}]}]})"));
  EXPECT_EQ(wrong.status, 1) << wrong.err;
  // One mismatch is reported from both sides: the transfer was not carried out as asked, and the
  // receive that did happen was asked for by no transfer.
  EXPECT_EQ(wrong.out,
            "error: tile 1286 (physical 53) word 0 cycle 0: transfer 0 asks for 3 words from "
            "byte 0x0 of tile 0 (physical 0) at byte 0x0, but this receive takes 3 words from "
            "byte 0x52040 at byte 0x53080\n"
            "error: tile 1286 (physical 53) word 0 cycle 0: no transfer asks for this receive of "
            "3 words from tile 0 (physical 0) (byte 0x52040) at byte 0x53080\n"
            "by kind: 1 transfer_not_carried_out, 1 unexpected_receive\n"
            "the set does not hold: 2 programs, 1 transfer, 2 errors, 0 warnings\n");
  // The same list read from a file must give the same report as from standard input.
  EXPECT_EQ(loomwire("check " + set + " --transfers " + other).out, wrong.out);
}

TEST(CheckCommandTest, LayoutAddsTheLayoutCheck) {
  const std::string set = write_temp("p2p.json", program_set(P2P));
  const std::string transfer = R"({"sender": 0, "source_address": 335936, "words": 3,)"
                               R"( "receivers": [{"tile": 1286, "address": 340096}]})";
  // One document holds both keys and is passed to both options below, so each reader has to accept
  // the key meant for the other.
  const std::string right =
      write_temp("right_layout.json", R"({"transfers": [)" + transfer +
                                          R"(], "layout": [{"tile": 1286,)"
                                          R"( "address": 340096, "words": 3, "origin_tile": 0,)"
                                          R"( "origin_address": 335936}]})");
  const ToolRun holds = loomwire("check " + set + " --transfers " + right + " --layout " + right);
  EXPECT_EQ(holds.status, 0) << holds.err;
  EXPECT_EQ(holds.out, "the set holds: 2 programs, 1 transfer, 0 errors, 0 warnings\n");

  // Runs without a transfer list, so the layout is checked by itself. The origin 335940 is
  // 0x52044, one word past the 0x52040 actually sent, and the range ends at 0x53080 plus 12 bytes,
  // 0x5308c.
  const ToolRun wrong =
      loomwire("check " + set + " --layout -",
               R"({"layout": [{"tile": 1286, "address": 340096, "words": 3, "origin_tile": 0,)"
               R"( "origin_address": 335940}]})");
  EXPECT_EQ(wrong.status, 1) << wrong.err;
  EXPECT_EQ(wrong.out,
            "error: tile 1286 (physical 53): layout entry 0 wants bytes 0x53080..0x5308c of this "
            "tile to hold bytes from 0x52044 of tile 0 (physical 0), but they hold bytes from "
            "0x52040 of tile 0 (physical 0)\n"
            "by kind: 1 layout_not_met\n"
            "the set does not hold: 2 programs, 1 error, 0 warnings\n");
}

TEST(CheckCommandTest, RefusesWhatItCannotReadAndBadUsage) {
  const std::string dir = testing::TempDir();
  // Serves two rows: as a transfer list it lacks "words", and as a layout it lacks the "layout"
  // key.
  const std::string bad_list = write_temp("bad.json", R"({"transfers": [{"sender": 0}]})");
  const std::string bad_layout = write_temp("bad_layout.json", R"({"layout": [{"tile": 0}]})");
  // A sound set, so that the rows using it can fail only on the list or layout beside it.
  const std::string set = write_temp("set.json", program_set(P2P));
  // Status 1 goes with input that cannot be read or understood, status 2 with bad usage.
  // 4294967296 is 2 to the 32nd, one more than a 32-bit word can hold. The rows with two inputs on
  // standard input leave it empty, yet expect the usage error and not the one for empty input. The
  // last row shows that "--transfer" is not accepted as short for "--transfers".
  const struct {
    const char* name;
    std::string args, input;
    int status;
    std::string err;  // the start of standard error
  } rows[] = {
      {"not_json", "check", "{\"programs\": [", 1,
       "error: standard input is not JSON at byte 14: the input ends inside the document\n"},
      {"not_json_inside", "check", "{\"programs\": [}]", 1,
       "error: standard input is not JSON at "},
      {"empty_input", "check", " \n", 1, "error: standard input is empty\n"},
      {"repeated_key", "check", R"({"programs": [{"physical": 1, "physical": 2}]})", 1,
       "error: standard input is not a program set: programs[0]: repeated key \"physical\"\n"},
      {"not_a_program_set", "check", "[]", 1,
       "error: standard input is not a program set: the document must be a JSON object\n"},
      {"missing_programs", "check", "{}", 1,
       "error: standard input is not a program set: missing key \"programs\"\n"},
      {"word_out_of_range", "check",
       R"({"programs": [{"physical": 1, "instructions": [4294967296]}]})", 1,
       "error: standard input is not a program set: programs[0].instructions[0]: must be a word"},
      {"missing_file", "check " + dir + "no_such_file.json", "", 1, "error: cannot read " + dir},
      {"directory", "check " + dir, "", 1, "error: cannot read " + dir},
      {"bad_transfer_list", "check " + set + " --transfers " + bad_list, "", 1,
       "error: " + bad_list + " is not a transfer list: transfers[0]: missing key \"words\"\n"},
      {"both_on_standard_input", "check --transfers -", "", 2,
       "error: only one of the program set, the transfer list and the layout can come from "
       "standard input\n"},
      {"layout_and_set_on_standard_input", "check --layout -", "", 2,
       "error: only one of the program set, the transfer list and the layout can come from "
       "standard input\n"},
      {"bad_layout", "check " + set + " --layout " + bad_layout, "", 1,
       "error: " + bad_layout + " is not a layout: layout[0]: missing key \"address\"\n"},
      {"layout_with_unknown_key", "check " + set + " --layout " + bad_list, "", 1,
       "error: " + bad_list + " is not a layout: missing key \"layout\"\n"},
      {"unknown_option", "check --transfer x", "", 2, "error: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolRun run = loomwire(row.args, row.input);
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.err.substr(0, row.err.size()), row.err) << run.err;
    // A refusal writes to standard error alone, so a reader of standard output never gets a
    // partial report.
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
