// `loomwire decode` and `loomwire assemble` run as a user runs them: a program set decoded to
// text, edited, assembled and checked.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tool_run.hpp"

namespace {

using loomwire::tool_test::contains;
using loomwire::tool_test::loomwire;
using loomwire::tool_test::shell;
using loomwire::tool_test::ToolRun;

const std::string TOOL = LOOMWIRE_TOOL;

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "loomwire_assemble_commands_" + name;
}

std::string read_file(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// The parts of a program set's JSON that its text carries: everything but the compiler's
// placements, figures and warnings.
nlohmann::json set_part(const std::string& json_text) {
  nlohmann::json document = nlohmann::json::parse(json_text);
  for (const char* key : {"placements", "figures", "relocations", "warnings"}) {
    document.erase(key);
  }
  return document;
}

// Every command that prints a program set: decode gives text that assemble turns back into the
// same set, from a file and from standard input alike, and the checker judges it as the original.
TEST(AssembleCommandsTest, DecodedSetsAssembleBackToTheSameSet) {
  struct Source {
    const char* name;
    std::string command;  // prints the set's JSON
  };
  const Source sources[] = {
      {"p2p",
       TOOL + " p2p 0 1286 --count 3 --send-address 0x52040 --receive-address 0x53080 --json"},
      {"multicast", TOOL + " multicast 0 274 1286 --count 60 --json"},
      {"host_to_tile", TOOL + " host-to-tile --physical-tile 0x104 --tile-address 0x50120 "
                              "--host-offset 0x40 --bytes 64 --packet-address 0x50170 "
                              "--xreq-packet-address 0x50120 --json"},
      {"compiled_random",
       TOOL + " pattern random --tiles 0..31 --transfers 12 --words 53 --seed 4 | " + TOOL +
           " compile - --json"},
      {"compiled_broadcast",
       TOOL + " pattern broadcast --tiles 40..47 --words 3 | " + TOOL + " compile - --json"},
      // Text of several hundred kilobytes: read to its end, not cut at the first block read.
      {"compiled_all_to_all", TOOL + " pattern all-to-all --tiles 0..31 | " + TOOL +
                                  " compile - --scheduler greedy --json"},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    const std::string json_path = temp_path(std::string(source.name) + ".json");
    const std::string text_path = temp_path(std::string(source.name) + ".txt");
    const ToolRun made = shell(source.command + " > " + json_path);
    ASSERT_EQ(made.status, 0) << made.err;

    const ToolRun from_file = loomwire("decode " + json_path);
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    const ToolRun from_input = loomwire("decode - > " + text_path, "", json_path);
    ASSERT_EQ(from_input.status, 0) << from_input.err;
    EXPECT_EQ(read_file(text_path), from_file.out);
    EXPECT_TRUE(contains(from_file.out, ".program ")) << from_file.out;

    const ToolRun assembled = loomwire("assemble " + text_path + " --json");
    ASSERT_EQ(assembled.status, 0) << assembled.err;
    EXPECT_EQ(set_part(assembled.out), set_part(read_file(json_path)));

    // The checker reads what assemble writes, and finds what it finds in the original.
    const ToolRun original = loomwire("check " + json_path + " --json");
    const ToolRun again =
        shell(TOOL + " assemble " + text_path + " --json | " + TOOL + " check - --json");
    EXPECT_EQ(again.status, original.status) << again.err;
    EXPECT_EQ(again.out, original.out);
  }
}

// The round trip the commands exist for: compile, decode, edit the text, assemble, check. An edit
// that breaks the timing is the checker's to find; one that keeps it passes.
TEST(AssembleCommandsTest, EditedTextIsCheckedAsAnyOtherSet) {
  const std::string transfers = temp_path("edit_transfers.json");
  const std::string text_path = temp_path("edit.txt");
  ASSERT_EQ(shell(TOOL + " pattern shift --tiles 0..3 --words 3 > " + transfers).status, 0);
  const ToolRun decoded =
      shell(TOOL + " compile " + transfers + " --json | " + TOOL + " decode - > " + text_path);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const std::string text = read_file(text_path);

  const ToolRun holds = shell(TOOL + " assemble " + text_path + " --json | " + TOOL + " check -");
  EXPECT_EQ(holds.status, 0) << holds.out << holds.err;
  EXPECT_TRUE(contains(holds.out, "the set holds")) << holds.out;

  // A comment and a changed destination address: the set still holds, the new address is read.
  std::string moved = "# moved one buffer\n" + text;
  const std::size_t pic = moved.find("delay_pic");
  ASSERT_NE(pic, std::string::npos);
  const std::size_t to = moved.find(" to 0x", pic);
  const std::size_t end = moved.find_first_of(" \n", to + 4);
  moved.replace(to, end - to, " to 0x20000");
  std::ofstream(text_path) << moved;
  const ToolRun still = shell(TOOL + " assemble " + text_path + " --json | " + TOOL + " check -");
  EXPECT_EQ(still.status, 0) << still.out << still.err;
  EXPECT_TRUE(contains(loomwire("assemble " + text_path + " --json").out, "\"physical\""));

  // One cycle more on a sender's first delay moves its send off the receiver's select cycle.
  std::string late = text;
  const std::size_t send = late.find("    send ");
  ASSERT_NE(send, std::string::npos);
  const std::size_t delay = late.rfind("    delay ", send);
  ASSERT_NE(delay, std::string::npos);
  const std::size_t number = delay + std::string("    delay ").size();
  const std::size_t digits = late.find(' ', number);
  const int cycles = std::stoi(late.substr(number, digits - number));
  late.replace(number, digits - number, std::to_string(cycles + 1));
  std::ofstream(text_path) << late;
  const ToolRun broken = shell(TOOL + " assemble " + text_path + " --json | " + TOOL + " check -");
  EXPECT_EQ(broken.status, 1) << broken.out << broken.err;
  // The checker names the edited delay as the cause, with what follows from it folded under it.
  EXPECT_TRUE(contains(broken.out, "the program runs 1 cycle late")) << broken.out;
  EXPECT_TRUE(contains(broken.out, "sends that no tile receives")) << broken.out;
}

// What goes wrong names itself: the source, the line, the column and what was expected there.
TEST(AssembleCommandsTest, ErrorsNameTheSourceAndThePlace) {
  struct ErrorCase {
    const char* name;
    std::string args;
    std::string input;
    int status;
    std::string message;  // a part of standard error (of standard output with --json)
  };
  const ErrorCase cases[] = {
      {"heading_typo", "assemble -", ".horizon 5\n.program tile 0 (physical 0) rol sender\n", 1,
       "error: standard input line 2, column 30: 'rol': expected 'role', 'description' or the end "
       "of the line"},
      {"word_before_heading", "assemble", ".title \"t\"\nbr $m10\n", 1,
       "standard input line 2, column 1: 'br': expected a .program or .stored heading before the "
       "first word"},
      {"label_against_heading", "assemble",
       ".program tile 5 (physical 130)\n  delay_xpic 3 cycles sel tile 5 (physical 131)\n", 1,
       "line 2, column 32: '5': tile 5 is physical tile 130 in this set, not 131"},
      {"label_against_processor", "assemble",
       ".program physical tile 1\n  delay_xpic 3 cycles sel tile 274 (physical 10)\n", 1,
       "line 2, column 32: '274': tile 274 is physical tile 9, not 10"},
      {"set_as_json", "decode --json -", "{\"programs\": []}", 1,
       "standard input holds a program set, which decodes to text; leave out --json"},
      {"set_malformed", "decode", "  {\"programs\": [{\"physical\": 1}]}", 1,
       "standard input is not a program set: programs[0]"},
      {"word_typo", "decode 0x4g", "", 2, "0x4g"},
      {"file_not_alone", "decode - 0x1", "", 2, "stands alone"},
  };
  for (const ErrorCase& row : cases) {
    SCOPED_TRACE(row.name);
    const ToolRun run = loomwire(row.args, row.input);
    EXPECT_EQ(run.status, row.status) << run.err;
    const bool json = contains(row.args, "--json");
    EXPECT_TRUE(contains(json ? run.out : run.err, row.message)) << run.out << run.err;
    if (!json) {
      EXPECT_EQ(run.out, "");
    }
  }
}

// Words decode as they always did, from the command line, standard input or a file; white space
// before the words keeps the line numbers of errors.
TEST(AssembleCommandsTest, WordsStillDecodeFromEverySource) {
  const std::string want = "0x40a00086  delay 135 cycles\n0x43a00000  br $m10\n";
  EXPECT_EQ(loomwire("decode 0x40a00086 0x43a00000").out, want);
  EXPECT_EQ(loomwire("decode", "\n  0x40a00086 # a delay\n0x43a00000\n").out, want);
  EXPECT_EQ(loomwire("decode -", "0x40a00086 0x43a00000").out, want);
  const std::string words_path = temp_path("words.txt");
  std::ofstream(words_path) << "0x40a00086\n0x43a00000\n";
  EXPECT_EQ(loomwire("decode " + words_path).out, want);

  // Long texts are read whole: 20000 decoded words (over 64 KiB) assemble to 20000 words.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "0x40a00086\n";
  std::ofstream(words_path) << many;
  const ToolRun long_text = shell(TOOL + " decode " + words_path + " | " + TOOL + " assemble -");
  ASSERT_EQ(long_text.status, 0) << long_text.err;
  EXPECT_EQ(long_text.out, many);

  const ToolRun bad = loomwire("decode", "\n\n  0x40a00086 nonsense\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.err, "standard input line 3: \"nonsense\" is not a 32-bit word"))
      << bad.err;
}

}  // namespace
