// Runs the built loomwire tool as a user would: arguments, standard input, output, exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "loomwire/loomwire.hpp"
#include "tool_run.hpp"

namespace {

using loomwire::tool_test::contains;
using loomwire::tool_test::loomwire;
using loomwire::tool_test::ToolRun;

// Runs the text as it stands, without the tool's name in front, for the directory work of the
// tests below.
ToolRun loomwire_shell(const std::string& command) { return loomwire::tool_test::shell(command); }

TEST(CliTest, PointToPointPrintsBothProgramsOnOneTimeline) {
  const ToolRun run =
      loomwire("p2p 0 1286 --count 3 --send-address 0x52040 --receive-address 0x53080");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "horizon 173 cycles")) << run.out;
  EXPECT_TRUE(contains(run.out, "sender: tile 0 (physical 0)")) << run.out;
  EXPECT_TRUE(contains(run.out, "receiver: tile 1286 (physical 53)")) << run.out;
  // The low bits of the word hold the cycles less one: 0x86 is 134, for a delay of 135. The send
  // therefore starts at cycle 135 and, at one word a cycle, ends at 138.
  EXPECT_TRUE(contains(run.out, "0..135  0x40a00086  delay 135 cycles")) << run.out;
  EXPECT_TRUE(contains(run.out, "135..138  0x784a4081  send 3 words dir 1 from 0x52040"))
      << run.out;
  // The receiver's XPIC names the sender as the headings do; the data stage selects no tile.
  EXPECT_TRUE(contains(run.out, "0x641c0000  delay_xpic 113 cycles sel tile 0 (physical 0)\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out, "0x64008640  delay_xpic 3 cycles sel data\n")) << run.out;
  // The return stands at cycle 173, which is the horizon in the heading. The two figures have to
  // agree.
  EXPECT_TRUE(contains(run.out, "@173  0x43a00000  br $m10")) << run.out;
  // The test captures the output, so the tool is not writing to a terminal and must leave escape
  // sequences out without being told to.
  EXPECT_EQ(run.out.find("\x1b["), std::string::npos) << "no colour when not on a terminal";
}

TEST(CliTest, JsonOutputHasTheProgramsAndTheirHorizon) {
  const ToolRun run = loomwire("p2p 0 1286 --count 3 --offset 1000 --json");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  // The same exchange without an offset ends at cycle 173, and --offset 1000 moves all of it,
  // giving 1173.
  EXPECT_EQ(json["horizon"], 1173);
  ASSERT_EQ(json["programs"].size(), 2U);
  for (const auto& program : json["programs"]) {
    const auto words = program["instructions"].get<std::vector<loomwire::Word>>();
    // The length is worked out again from the words themselves, so this fails if the reported
    // horizon and the programs drift apart. Sender and receiver must both fill the whole horizon,
    // whichever of them finishes its own work first.
    EXPECT_EQ(loomwire::plan_event_cycles(words), 1173U);
    EXPECT_EQ(words.back(), loomwire::RETURN_INSTRUCTION);
  }
  // The sender's program comes first and the receiver's second. The receiver is given by both
  // numbers, since logical tile 1286 is physical tile 53.
  EXPECT_EQ(json["programs"][1]["logical"], 1286);
  EXPECT_EQ(json["programs"][1]["physical"], 53);
}

TEST(CliTest, MulticastPrintsOneProgramPerTile) {
  const ToolRun run = loomwire("multicast 0 274 1286 --count 3 --json");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  // One sender and two receivers make three programs. The sender leads and the receivers keep the
  // order of the command line, which puts tile 1286 at index 2.
  ASSERT_EQ(json["programs"].size(), 3U);
  EXPECT_EQ(json["programs"][0]["role"], "sender");
  EXPECT_EQ(json["programs"][2]["logical"], 1286);
}

TEST(CliTest, HostTransfersPrintFramedProgramsAndPacketWords) {
  const std::string common =
      " --physical-tile 0x104 --tile-address 0x50120 --host-offset 0x40 --bytes 64"
      " --xreq-packet-address 0x50120";
  const ToolRun inbound = loomwire("host-to-tile" + common + " --packet-address 0x50170");
  ASSERT_EQ(inbound.status, 0) << inbound.err;
  // The transfer is for physical tile 0x104, which is 260, yet the listing has a program for tile
  // 4 that issues the exchange request. With --combined, further down, the target issues the
  // request itself.
  EXPECT_TRUE(contains(inbound.out, "exchange request: physical tile 4")) << inbound.out;
  EXPECT_TRUE(contains(inbound.out, "0x50170  0xec820209")) << inbound.out;

  const ToolRun json = loomwire("host-to-tile" + common + " --packet-address 0x50170 --json");
  ASSERT_EQ(json.status, 0) << json.err;
  const auto set = nlohmann::json::parse(json.out);
  // Pins the second program word for word, so a change in the order or the encoding of any
  // instruction shows up here. The last word, 0x43a00000, is the return, br $m10.
  EXPECT_EQ(set["programs"][1]["instructions"],
            nlohmann::json({0x19800604, 0x438080a0, 0x41800007, 0x19800010, 0x438080a6, 0x782a02e3,
                            0x41800000, 0x41800007, 0x19800640, 0x438080a0, 0x43a00000}));

  const ToolRun outbound = loomwire(
      "tile-to-host" + common + " --packet-address 0x50160 --command-address 0x50180 --combined");
  ASSERT_EQ(outbound.status, 0) << outbound.err;
  EXPECT_TRUE(contains(outbound.out, "target issuing its own exchange request")) << outbound.out;

  const ToolRun read = loomwire(
      "command-read --packet-address 0x50160 --destination-address 0x50180 --host-offset 0x1000");
  ASSERT_EQ(read.status, 0) << read.err;
  // The one word that is sent comes from 0x50180, the address given as --destination-address.
  EXPECT_TRUE(contains(read.out, "0x780a0303  send 1 word dir 3 from 0x50180")) << read.out;
}

TEST(CliTest, DecodeTopologyAndRoute) {
  // Words may be hexadecimal or decimal and may be separated by spaces or newlines. The decimal
  // 2017460225 is 0x78400001, the send in the second line of the expected output.
  const ToolRun decode = loomwire("decode", "0x40a00086\n2017460225 0x12345678\n");
  ASSERT_EQ(decode.status, 0) << decode.err;
  // A word that is no known instruction is not an error. It is printed as .word with its own
  // value, and the status stays 0.
  EXPECT_EQ(decode.out,
            "0x40a00086  delay 135 cycles\n0x78400001  send 3 words dir 1 from 0x0\n"
            "0x12345678  .word 0x12345678\n");

  const ToolRun topology = loomwire("topology 0 46 --json");
  ASSERT_EQ(topology.status, 0) << topology.err;
  const auto tiles = nlohmann::json::parse(topology.out);
  // Answers come in the order of the arguments, so index 1 is logical tile 46.
  EXPECT_EQ(tiles[1]["physical"], 1409);
  EXPECT_EQ(tiles[1]["row"], 22);

  const ToolRun route = loomwire("route --physical 0 53 --json");
  ASSERT_EQ(route.status, 0) << route.err;
  // Both sides are parsed before they are compared, so the order of keys and the spacing do not
  // matter here.
  EXPECT_EQ(nlohmann::json::parse(route.out),
            nlohmann::json::parse(R"({"source":0,"destination":53,"route_displacement":13,
                                      "direction":1,"time_to_mux":-23})"));
  // Logical tiles 0 and 1286 are physical tiles 0 and 53, so the same route must come out to the
  // byte. The next line repeats it with --logical, which only spells out the default.
  EXPECT_EQ(loomwire("route 0 1286 --json").out, route.out);
  EXPECT_EQ(loomwire("route --logical 0 1286 --json").out, route.out);
}

// The words of every program of a program set printed with --json, in order.
std::vector<loomwire::Word> program_words(const std::string& json_text) {
  std::vector<loomwire::Word> words;
  // The text must be the output of a successful --json run. Parse throws on anything else, and
  // that fails the calling test.
  const nlohmann::json document = nlohmann::json::parse(json_text);
  for (const auto& program : document["programs"]) {
    for (const auto& word : program["instructions"]) words.push_back(word.get<loomwire::Word>());
  }
  return words;
}

std::string hex_lines(const std::vector<loomwire::Word>& words) {
  std::string text;
  for (const loomwire::Word word : words) {
    // A line is 10 characters, a newline and the closing NUL, 12 bytes in all, so 16 are enough
    // for a 32-bit word. The zero padding matters because the text is compared directly with what
    // assemble prints.
    std::array<char, 16> line{};
    std::snprintf(line.data(), line.size(), "0x%08x\n", word);
    text += line.data();
  }
  return text;
}

// What decode and the program listings print, assemble reads back to the same words: the
// listing's headings and blank lines commented out, nothing else edited.
TEST(CliTest, AssembleReadsBackDecodeAndProgramListings) {
  // The plans cover a plain pair of tiles, the largest count of 4148, several receivers, and a
  // host transfer whose listing goes on with stored words after the programs.
  for (const char* plan : {"p2p 0 1286 --count 3 --send-address 0x52040 --receive-address 0x53080",
                           "p2p 1286 0 --count 4148", "multicast 0 274 1286 --count 60",
                           "host-to-tile --physical-tile 0x104 --tile-address 0x50120 "
                           "--host-offset 0x40 --bytes 64 --packet-address 0x50170 "
                           "--xreq-packet-address 0x50120"}) {
    SCOPED_TRACE(plan);
    // The expected words come from the JSON output and not from the listing, so an error in the
    // listing's text cannot hide itself.
    const std::vector<loomwire::Word> want =
        program_words(loomwire(std::string(plan) + " --json").out);
    ASSERT_FALSE(want.empty());
    const ToolRun listing = loomwire(plan);
    ASSERT_EQ(listing.status, 0) << listing.err;
    // Programs come first; the words stored beside them (address, word) are no program.
    std::string edited;
    std::istringstream lines(listing.out);
    bool stored = false;
    for (std::string line; std::getline(lines, line);) {
      // The first heading with " from 0x" in it opens the stored words, and the flag then stays
      // set to the end. A send line contains the same text, as in "send 3 words dir 1 from
      // 0x52040", but it is indented, and the test for two leading spaces keeps it from setting
      // the flag.
      stored = stored || (!line.starts_with("  ") && contains(line, " from 0x"));
      // Only indented lines seen before the stored words go in unchanged. Headings, blank lines
      // and everything after the flag is set become comments, which assemble passes over.
      edited += (line.starts_with("  ") && !stored ? "" : "# ") + line + "\n";
    }
    const ToolRun from_listing = loomwire("assemble -", edited);
    ASSERT_EQ(from_listing.status, 0) << from_listing.err;
    EXPECT_EQ(from_listing.out, hex_lines(want));
    // A disagreement between an instruction's text and its word column would draw a warning, so
    // empty standard error shows that the two columns agree on every line.
    EXPECT_EQ(from_listing.err, "");

    // The second way round goes from the words through decode and back. It uses --json and leaves
    // out the "-", so the other output form and the default input are exercised too.
    const ToolRun decoded = loomwire("decode", hex_lines(want));
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    const ToolRun from_decode = loomwire("assemble --json", decoded.out);
    ASSERT_EQ(from_decode.status, 0) << from_decode.err;
    EXPECT_EQ(nlohmann::json::parse(from_decode.out), nlohmann::json(want));
  }
}

// An edited listing: the text wins over the stale hex column, with a warning; a line that cannot
// be assembled names itself and prints no word.
TEST(CliTest, AssembleSaysWhichColumnWinsAndWhereTextIsWrong) {
  // A delay stores its cycles less one. The word column 0x40a00007 therefore means 8 cycles, which
  // fits 165..173, while the edited text asks for 9 and gives 0x40a00008. The mismatch is a
  // warning and not an error, so the status stays 0.
  const ToolRun edited = loomwire("assemble", "  3  165..173  0x40a00007  delay 9 cycles\n");
  ASSERT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(edited.out, "0x40a00008\n");
  EXPECT_EQ(edited.err,
            "warning: standard input line 1: the text gives 0x40a00008, the word column "
            "0x40a00007; the text wins\n");

  const ToolRun wrong = loomwire("assemble -", "sync 3\n# the send\nsend_of 3 words dir 1\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err,
            "error: standard input line 3, column 1: 'send_of': unknown mnemonic; did you mean "
            "'send_off'?\n");

  // Labels are checked against the processor's tiles: logical 274 is physical 9.
  const ToolRun label = loomwire("assemble", "delay_xpic 3 cycles sel tile 274 (physical 10)\n");
  EXPECT_EQ(label.status, 1);
  EXPECT_TRUE(contains(label.err, "'274': tile 274 is physical tile 9, not 10")) << label.err;
  // With the right label the word ends in 9, the physical number. The logical number 274 is only
  // the way the tile is written in the text.
  EXPECT_EQ(loomwire("assemble", "delay_xpic 3 cycles sel tile 274 (physical 9)\n").out,
            "0x64008009\n");

  const ToolRun json = loomwire("assemble --json", "br $m10\n");
  ASSERT_EQ(json.status, 0) << json.err;
  // 1134559232 is 0x43a00000, since JSON has no hexadecimal numbers.
  EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::parse("[1134559232]"));
  EXPECT_EQ(loomwire("assemble --json", "br $m16\n").status, 1);
}

// decode --json names every field; the text stays for people.
TEST(CliTest, DecodeJsonNamesEveryField) {
  const ToolRun run = loomwire("decode --json 0x40a00086 0x784a4081 0x12345678");
  ASSERT_EQ(run.status, 0) << run.err;
  // The field base_word counts 4-byte words: 83984 times 4 is 335936, or 0x52040, the address in
  // the text. The advance is the number of cycles an instruction takes, 135 for the delay and 3
  // for a send of 3 words, and it is 0 for data.
  EXPECT_EQ(nlohmann::json::parse(run.out), nlohmann::json::parse(R"([
    {"word": 1084227718, "kind": "plain_delay", "mnemonic": "delay",
     "operands": {"cycles": 135}, "advance": 135, "text": "delay 135 cycles"},
    {"word": 2018132097, "kind": "send", "mnemonic": "send",
     "operands": {"count": 3, "direction": 1, "base_word": 83984}, "advance": 3,
     "text": "send 3 words dir 1 from 0x52040"},
    {"word": 305419896, "kind": "data", "mnemonic": ".word", "operands": {}, "advance": 0,
     "text": ".word 0x12345678"}])"));
}

TEST(CliTest, NumbersAreDecimalOrHexNeverOctal) {
  // Reads the count back from the planned program instead of from a message. Instruction 1 of the
  // sender must be the send for this pair of tiles, and its advance equals the number of words
  // sent. A failed run gives -1, which cannot be taken for a count.
  const auto count_of = [](const std::string& count) {
    const ToolRun run = loomwire("p2p 0 1 --json --count " + count);
    if (run.status != 0) return -1;
    const auto json = nlohmann::json::parse(run.out);
    return static_cast<int>(loomwire::instruction_advance(
        json["programs"][0]["instructions"][1].get<loomwire::Word>()));
  };
  // Read as octal, 017 would be 15.
  EXPECT_EQ(count_of("017"), 17);
  EXPECT_EQ(count_of("0x11"), 17);
  EXPECT_EQ(count_of("17"), 17);
  EXPECT_EQ(loomwire("p2p 0 1 --count 1x").status, 2);
  EXPECT_EQ(loomwire("p2p 0 1 --count -1").status, 2);
  // 70000 does not fit a 16-bit tile number, so it is refused as a wrong command line with status
  // 2. The rules table has 1500, which fits but names no tile, and that exits with 1.
  EXPECT_EQ(loomwire("p2p 0 70000 --count 1").status, 2);
}

TEST(CliTest, ExitStatuses) {
  const ToolRun library_error = loomwire("p2p 5 5 --count 3");
  EXPECT_EQ(library_error.status, 1);
  EXPECT_TRUE(contains(library_error.err, "error: DuplicateTile")) << library_error.err;
  EXPECT_TRUE(library_error.out.empty()) << "nothing partial is printed";

  const ToolRun json_error = loomwire("p2p 0 1 --count 0 --json");
  EXPECT_EQ(json_error.status, 1);
  // The text is compared exactly, without parsing, so that the failure stays one compact line with
  // "error" first and a newline at the end.
  EXPECT_EQ(json_error.out,
            "{\"error\":\"Count(0)\",\"message\":\"--count 0: must be 1 to 4148\"}\n");

  const ToolRun usage = loomwire("p2p 0 1286");
  EXPECT_EQ(usage.status, 2);
  EXPECT_TRUE(contains(usage.err, "--count")) << usage.err;
  EXPECT_EQ(loomwire("frobnicate").status, 2);
  // No command at all is a usage error, the same as an unknown one.
  EXPECT_EQ(loomwire("").status, 2);

  const ToolRun version = loomwire("--version");
  EXPECT_EQ(version.status, 0);
  // The expected version is the library's own constant, so the tool cannot report a different one
  // from the library this test is built with.
  EXPECT_TRUE(contains(version.out, loomwire::VERSION)) << version.out;

  for (const char* command : {"p2p", "multicast", "host-to-tile", "tile-to-host", "command-read",
                              "decode", "assemble", "topology", "route", "batch"}) {
    const ToolRun help = loomwire(std::string(command) + " --help");
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_TRUE(contains(help.out, "Example")) << command;
  }
}

TEST(CliTest, ColourOnlyWhenAskedOrOnATerminal) {
  // The output is captured and not shown on a terminal, so only the option can bring the escape
  // sequences in. The last check leaves the option out and must find none.
  EXPECT_TRUE(contains(loomwire("--color=always decode 0x40a00086").out, "\x1b["));
  EXPECT_FALSE(contains(loomwire("--color=never decode 0x40a00086").out, "\x1b["));
  EXPECT_FALSE(contains(loomwire("p2p 0 1 --count 1").out, "\x1b["));
}

TEST(CliTest, VerboseShowsTheDiagnosticEvents) {
  const ToolRun run = loomwire("--verbose p2p 0 1286 --count 3");
  ASSERT_EQ(run.status, 0);
  // The event goes to standard error, which leaves the listing on standard output as it would be
  // without --verbose. Its fields follow the message as name=value.
  EXPECT_TRUE(contains(run.err,
                       "debug loomwire: assembled point-to-point exchange sender_logical=0 "
                       "receiver_logical=1286 count=3"))
      << run.err;
}

TEST(CliTest, BatchAnswersEveryLineAndKeepsGoingAfterMalformedOnes) {
  // Four lines: a request that works, one that is not JSON, one with 1.5 cycles where a whole
  // number is needed, and a multicast whose only receiver is its sender.
  const ToolRun run = loomwire(
      "batch --events",
      "{\"op\": \"point_to_point\", \"sender_logical\": 0, \"receiver_logical\": 1286, "
      "\"count\": 3, \"id\": 1}\nnot json\n{\"op\": \"delay\", \"cycles\": 1.5}\n"
      "{\"op\": \"multicast\", \"sender_logical\": 0, \"receiver_logical\": [0], \"count\": 1, "
      "\"schedule_offset\": 0}\n");
  // The status is 0 although three of the four requests fail. Failures are told in the answers,
  // and the status speaks for the batch as a whole.
  ASSERT_EQ(run.status, 0);
  std::istringstream lines(run.out);
  std::vector<nlohmann::json> responses;
  for (std::string line; std::getline(lines, line);)
    responses.push_back(nlohmann::json::parse(line));
  // Each line gets one answer in the same place, so a bad line does not shift the ones after it.
  ASSERT_EQ(responses.size(), 4U);
  // The id of the request comes back in its answer, so a caller can match the two.
  EXPECT_EQ(responses[0]["id"], 1);
  EXPECT_EQ(responses[0]["ok"]["sender"][1], 0x40A00086);
  EXPECT_EQ(responses[0]["events"][0]["message"], "assembled point-to-point exchange");
  // Fields are a list of pairs and not an object, which keeps their order, and numbers are written
  // as strings.
  EXPECT_EQ(responses[0]["events"][0]["fields"],
            nlohmann::json::parse(R"([["sender_logical","0"],["receiver_logical","1286"],
                                      ["count","3"]])"));
  // "invalid" marks a line that could not be read as a request. "error" marks a request that was
  // read and then refused by the library, as the fourth one is.
  EXPECT_TRUE(responses[1].contains("invalid"));
  EXPECT_TRUE(responses[2].contains("invalid"));
  EXPECT_EQ(responses[3]["error"], "ReceiverSet");
  // With --events the array is there even when nothing was recorded, so a reader need not check
  // for the key.
  EXPECT_EQ(responses[3]["events"], nlohmann::json::array());
}

// `loomwire batch --list` and the operations table of docs/batch.md name the same operations with
// the same keys in the same order.
TEST(CliTest, BatchListMatchesTheDocumentedTable) {
  std::ifstream docs(LOOMWIRE_BATCH_DOCS);
  ASSERT_TRUE(docs);
  std::string documented;
  bool in_table = false;
  for (std::string line; std::getline(docs, line);) {
    // The heading has to match to the letter, since it alone starts the table. If it is reworded
    // in the document, nothing is collected and the check for an empty result below fails.
    if (line == "| op | keys, in order |") {
      in_table = true;
    } else if (in_table && line.rfind("| `", 0) == 0) {
      // "| `op` | `key`, `key` |" or "| `op` | none |" becomes "op key key".
      std::string row;
      // Bars and commas become spaces and backquotes disappear, so "| `op` | `a`, `b` |" turns
      // into "  op   a  b ". The stream below then splits on any run of spaces.
      for (const char c : line.substr(0, line.size() - 1)) {
        if (c == '|' || c == ',') {
          row += ' ';
        } else if (c != '`') {
          row += c;
        }
      }
      std::istringstream words(row);
      std::string listed;
      for (std::string word; words >> word;) {
        // An operation without keys is documented with the word none, while the tool lists just
        // its name, so the word is dropped here. Words are joined by single spaces to match the
        // tool's lines.
        if (word != "none") listed += (listed.empty() ? "" : " ") + word;
      }
      documented += listed + "\n";
    } else if (in_table && line.rfind("|---", 0) != 0) {
      in_table = false;
    }
  }
  const ToolRun run = loomwire("batch --list");
  ASSERT_EQ(run.status, 0) << run.err;
  // An empty result means the heading or the rows were not recognised, which is a different fault
  // from two lists that disagree.
  EXPECT_FALSE(documented.empty());
  EXPECT_EQ(run.out, documented);
}

// Every word the planners produce disassembles as an instruction, never as raw data, and
// re-encodes to itself.
TEST(CliTest, EveryPlannedWordDecodesAndReencodes) {
  const loomwire::Topology topology = loomwire::Topology::t1472();
  std::vector<loomwire::Word> words;
  // The counts include close neighbours, 51 to 53 and 64 to 65, as well as the smallest count and
  // the largest, 4148, so that a planner that changes its instructions with the count is tried on
  // several sizes.
  for (const std::uint32_t count : {1U, 2U, 5U, 51U, 52U, 53U, 64U, 65U, 4148U}) {
    // Steps of 97 and 131 give 16 senders and 12 receivers spread over the 1472 tiles. That is up
    // to 192 pairs for each count instead of more than two million.
    for (std::uint16_t sender = 0; sender < 1472; sender += 97) {
      for (std::uint16_t receiver = 5; receiver < 1472; receiver += 131) {
        // A tile cannot send to itself. The planner would refuse such a pair, and the assertion
        // below would end the test.
        if (sender == receiver) continue;
        const auto plan = topology.point_to_point(sender, receiver, count);
        ASSERT_TRUE(plan.has_value());
        // The receiver's words are collected only after this second step, and it can fail like the
        // plan itself, so both results are checked before they are used.
        const auto finalized = loomwire::finalize_point_receiver(plan->receiver, 9);
        ASSERT_TRUE(finalized.has_value());
        words.insert(words.end(), plan->sender.begin(), plan->sender.end());
        words.insert(words.end(), finalized->begin(), finalized->end());
      }
    }
    const std::uint16_t receivers[] = {1, 274, 736, 1286, 1471};
    const auto plan = topology.multicast(0, receivers, count, 7);
    ASSERT_TRUE(plan.has_value());
    words.insert(words.end(), plan->sender.begin(), plan->sender.end());
    for (const auto& row : plan->receivers) words.insert(words.end(), row.begin(), row.end());
  }
  for (const loomwire::Word word : words) {
    if (word == 0) continue;  // the free words after a row's return
    const loomwire::DecodedInstruction decoded = loomwire::decode(word);
    // ASSERT stops at the first bad word. With this many words, a fault in the decoder would
    // otherwise fill the report with the same message.
    ASSERT_NE(decoded.kind, loomwire::InstructionKind::Data) << std::hex << word;
    // Getting the same word back shows that decoding lost no bit: each one ended up in a field
    // that encode puts back.
    ASSERT_EQ(loomwire::encode(decoded), word);
  }
  // And through the tool, for a sample.
  std::string input;
  // Every 101st word is enough to show that the tool agrees with the library while keeping its
  // input small. The words are written in decimal, which decode reads as well as hexadecimal.
  for (std::size_t i = 0; i < words.size(); i += 101) input += std::to_string(words[i]) + "\n";
  const ToolRun run = loomwire("decode --json", input);
  ASSERT_EQ(run.status, 0);
  for (const auto& line : nlohmann::json::parse(run.out)) {
    // The sample may include the zero words that the loop above skips, so they are left out here
    // too. Calling rfind with position 0 finds the text only at the very start, and the result 0
    // would mean that the line begins with .word.
    if (line["word"] != 0) {
      EXPECT_NE(line["text"].get<std::string>().rfind(".word", 0), 0U);
    }
  }
}

// Whole exchanges: pattern and compile

// The transfers of a transfer-list document, read by the test itself.
std::vector<loomwire::Transfer> transfers_of(const nlohmann::json& document) {
  std::vector<loomwire::Transfer> out;
  for (const auto& item : document["transfers"]) {
    // The keys sender, words and receivers must be present. The others may be left out: a missing
    // source address is 0 and a missing "after" is an empty list. A receiver's address, read
    // below, also defaults to 0.
    loomwire::Transfer transfer{.sender = item["sender"],
                                .source_address = item.value("source_address", 0U),
                                .words = item["words"],
                                .receivers = {},
                                .after = item.value("after", std::vector<std::uint32_t>{})};
    for (const auto& receiver : item["receivers"]) {
      transfer.receivers.push_back({receiver["tile"], receiver.value("address", 0U)});
    }
    out.push_back(std::move(transfer));
  }
  return out;
}

TEST(CliTest, EveryPatternCompilesToAnExchangeThatHolds) {
  for (const char* kind : {"all-to-all", "shift", "transpose", "broadcast", "gather", "random"}) {
    SCOPED_TRACE(kind);
    // The --transfers option is given for every kind, so the kinds whose list has a fixed size
    // must accept it as well as random does.
    const ToolRun pattern =
        loomwire(std::string("pattern ") + kind + " --tiles 0..15 --words 16 --transfers 200");
    ASSERT_EQ(pattern.status, 0) << pattern.err;
    const std::vector<loomwire::Transfer> transfers =
        transfers_of(nlohmann::json::parse(pattern.out));
    ASSERT_FALSE(transfers.empty());
    const ToolRun compiled = loomwire("compile - --json", pattern.out);
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    const auto document = nlohmann::json::parse(compiled.out);
    // The program set is rebuilt from the JSON so that the library's checker can judge it against
    // transfers this test has read for itself. The verdict then does not rest on anything the
    // compile command says about its own result.
    loomwire::ProgramSet set{.horizon = document["horizon"], .programs = {}};
    for (const auto& program : document["programs"]) {
      set.programs.push_back({.physical = program["physical"],
                              .logical = program["logical"].get<std::uint16_t>(),
                              .words = program["instructions"]});
    }
    const loomwire::CheckReport report =
        loomwire::check_exchange(loomwire::Topology::t1472(), set, transfers);
    EXPECT_TRUE(report.holds());
    EXPECT_EQ(report.warnings(), 0U) << "pattern buffers never overlap nor sit on placeholders";
    // There is one placement for each transfer, so none was dropped on the way.
    EXPECT_EQ(document["placements"].size(), transfers.size());
    // The lower bound is a length no schedule can beat. A horizon below it would mean that the
    // bound or the horizon is wrong.
    EXPECT_LE(document["figures"]["lower_bound"].get<std::uint32_t>(),
              document["horizon"].get<std::uint32_t>());
  }
}

TEST(CliTest, RandomPatternIsFixedByItsSeed) {
  const std::string args = "pattern random --tiles 100..130 --transfers 50 --seed ";
  // Two separate runs with the same seed must agree to the byte, so a pattern can be made again
  // from its command line alone. The next line makes sure that the seed is really used.
  EXPECT_EQ(loomwire(args + "9").out, loomwire(args + "9").out);
  EXPECT_NE(loomwire(args + "9").out, loomwire(args + "10").out);
}

TEST(CliTest, CompileSummarisesThenPrintsEveryProgram) {
  const ToolRun run = loomwire("compile -", loomwire("pattern all-to-all --tiles 0..3").out);
  ASSERT_EQ(run.status, 0) << run.err;
  // Each of the 4 tiles sends to the 3 others, which makes 12 transfers.
  EXPECT_TRUE(contains(run.out, "exchange: 12 transfers on 4 tiles, horizon ")) << run.out;
  EXPECT_TRUE(contains(run.out, "exchange: tile 3 (physical 66)")) << run.out;
  // The pattern was made without --words, so the 16 is that command's default.
  EXPECT_TRUE(contains(run.out, "send 16 words dir")) << run.out;
}

TEST(CliTest, BadTransferListsAndPatternsNameWhatIsWrong) {
  struct Case {
    const char* name;
    std::string args, input, message;
  };
  // Puts the given fields into a second transfer behind a valid one. The errors must then say
  // transfers[1], which a message that always named the first transfer would fail. The caller
  // supplies the fields without the surrounding braces.
  const auto one = [](const std::string& fields) {
    return R"({"transfers": [{"sender": 0, "words": 4, "receivers": [{"tile": 1}]}, {)" + fields +
           "}]}";
  };
  // Two inputs appear twice, once for the library's CompileError form and once for the place in
  // the document, because a message must hold both. Several values sit just past a limit, such as
  // 4149 words against 4148. Addresses are given in decimal, as JSON requires, but are reported in
  // hexadecimal: 1048576 comes back as 0x100000 and 258 as 0x102. In after_index_named the first
  // index is valid, so the message has to point to after[1].
  const Case cases[] = {
      {"unknown_key", "compile -",
       one(R"("sender": 1, "words": 4, "receivers": [{"tile": 2}], "colour": 1)"),
       "transfers[1]: unknown key \"colour\""},
      {"tile_out_of_range", "compile -",
       one(R"("sender": 1, "words": 4, "receivers": [{"tile": 1472}])"),
       "transfers[1].receivers[0].tile 1472: not a tile of the topology"},
      {"sender_out_of_range", "compile -",
       one(R"("sender": 1500, "words": 4, "receivers": [{"tile": 2}])"),
       "transfers[1].sender 1500: not a tile of the topology"},
      {"repeated_receiver", "compile -",
       one(R"("sender": 1, "words": 4, "receivers": [{"tile": 2}, {"tile": 2}])"),
       "CompileError { transfer: 1, kind: Library, error: ReceiverSet }"},
      {"repeated_receiver_named", "compile -",
       one(R"("sender": 1, "words": 4, "receivers": [{"tile": 2}, {"tile": 2}])"),
       "transfers[1].receivers[1].tile 2: named more than once"},
      {"receiver_is_sender", "compile -",
       one(R"("sender": 1, "words": 4, "receivers": [{"tile": 1}])"),
       "transfers[1].receivers[0].tile 1: it is the sender"},
      {"words_out_of_range", "compile -",
       one(R"("sender": 1, "words": 4149, "receivers": [{"tile": 2}])"),
       "transfers[1].words 4149: must be 1 to 4148"},
      {"receive_address_past_memory", "compile -",
       one(R"("sender": 1, "words": 4, "receivers": [{"tile": 2, "address": 1048576}])"),
       "transfers[1].receivers[0].address 0x100000: must be at most 0xffffc"},
      {"after_cycle", "compile -",
       one(R"("sender": 1, "words": 4, "receivers": [{"tile": 2}], "after": [1])"),
       "CompileError { transfer: 1, kind: AfterCycle, after: 1 }"},
      {"after_cycle_named", "compile -",
       one(R"("sender": 1, "words": 4, "receivers": [{"tile": 2}], "after": [1])"),
       "transfers[1].after[0] 1: transfer 1 waits on transfer 1 in turn"},
      {"after_index_named", "compile -",
       one(R"("sender": 1, "words": 4, "receivers": [{"tile": 2}], "after": [0, 7])"),
       "transfers[1].after[1] 7: there is no transfer 7"},
      {"misaligned_address_named", "compile -",
       one(R"("sender": 1, "words": 4, "receivers": [{"tile": 2, "address": 258}])"),
       "transfers[1].receivers[0].address 0x102: must be a multiple of 4"},
      {"not_json", "compile -", "{", "standard input"},
      {"unknown_pattern", "pattern spiral", "", "unknown pattern \"spiral\""},
      {"one_tile", "pattern gather --tiles 4..4", "", "has no transfer"},
      {"too_many_words", "pattern shift --words 4149", "", "Count(4149)"},
      {"past_tile_memory", "pattern all-to-all --tiles 0..99 --words 4148", "",
       "run past the end of tile memory"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const ToolRun run = loomwire(row.args, row.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, row.message)) << run.err;
    // Nothing may reach standard output, even when the first transfer of the list is valid.
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace

namespace {

std::string file_text(const std::string& path) {
  std::stringstream text;
  // Binary mode keeps the bytes as they are for an exact comparison. A file that cannot be opened
  // gives an empty string and no error of its own.
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

bool file_exists(const std::string& path) { return static_cast<bool>(std::ifstream(path)); }

// The files in `directory`, hidden ones included: a failed run must leave no temporary behind.
std::vector<std::string> files_in(const std::string& directory) {
  // With -A the hidden names are listed but not "." and "..", so a name that starts with a dot is
  // a real file.
  const ToolRun listed = loomwire_shell("ls -A " + directory);
  std::vector<std::string> names;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  return names;
}

// -o FILE writes exactly what standard output would have carried, prints nothing there, and on a
// failure leaves neither the file nor a temporary.
TEST(CliTest, OutputFileHoldsTheResultOrNothing) {
  const std::string directory =
      ::testing::TempDir() + "loomwire_output_" + std::to_string(getpid());
  // The directory is emptied first, since an earlier process may have had the same number and left
  // files behind. The checks at the end look at everything in it.
  ASSERT_EQ(loomwire_shell("rm -rf " + directory + " && mkdir " + directory).status, 0);
  const std::string list = directory + "/a2a.json";
  const std::string pattern = "pattern all-to-all --tiles 0..5 --words 2";
  const struct {
    // This also names the output file. The part on check further down reads compile_json.out, so
    // that row cannot be renamed or removed on its own.
    const char* name;
    std::string args;  // the command; " -o FILE" is added
  } rows[] = {
      {"pattern", pattern},
      {"compile_json", "compile " + list + " --json"},
      {"compile_text", "compile " + list},
      {"compile_summary", "compile " + list + " --summary --json"},
      {"p2p", "p2p 0 1286 --count 3 --json"},
      {"multicast", "multicast 0 274 1286 --count 3"},
      {"host",
       "host-to-tile --physical-tile 0x104 --tile-address 0x50120 --host-offset 0x40 "
       "--bytes 64 --packet-address 0x50170 --xreq-packet-address 0x50120 --json"},
      {"command_read",
       "command-read --packet-address 0x50160 --destination-address 0x50180 "
       "--host-offset 0x1000 --json"},
  };
  // This has to come before the loop, because the compile rows read the list it writes. It also
  // tries the short form -o, while the loop uses --output.
  ASSERT_EQ(loomwire(pattern + " -o " + list).status, 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = directory + "/" + row.name + ".out";
    // Each command runs twice, once for each destination, and the results are compared byte for
    // byte. That works only because the same command line gives the same output every time.
    const ToolRun to_stdout = loomwire(row.args);
    const ToolRun to_file = loomwire(row.args + " --output " + file);
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(file_text(file), to_stdout.out);
  }

  // check writes its report whole even when the set does not hold; the status says so.
  const std::string compiled = directory + "/compile_json.out";
  const std::string report = directory + "/report.json";
  const ToolRun holds = loomwire("check " + compiled + " --json -o " + report);
  EXPECT_EQ(holds.status, 0);
  EXPECT_EQ(holds.out, "");
  EXPECT_EQ(file_text(report), loomwire("check " + compiled + " --json").out);
  const std::string other = directory + "/other.json";
  // A shift over the same six tiles asks for other transfers than the all-to-all that was
  // compiled, so the check below must fail on the content and not on missing tiles.
  ASSERT_EQ(loomwire("pattern shift --tiles 0..5 -o " + other).status, 0);
  // This writes over the JSON report from the successful check. A failed check is a result and not
  // a failure to produce one, so its report replaces the file even though the status is 1.
  const ToolRun fails = loomwire("check " + compiled + " --transfers " + other + " -o " + report);
  EXPECT_EQ(fails.status, 1);
  EXPECT_TRUE(contains(file_text(report), "the set does not hold")) << file_text(report);

  // Failures: nothing is written, an earlier file is kept as it was, no temporary is left.
  const std::string before = file_text(list);
  // The output file here is the existing list and the input is missing. Opening the output before
  // reading the input would already have emptied it.
  const ToolRun bad_input = loomwire("compile " + directory + "/missing.json -o " + list);
  EXPECT_EQ(bad_input.status, 1);
  EXPECT_EQ(file_text(list), before);
  // A count of 0 words is refused only after the document has been read, so this failure comes
  // later than the missing file above. It must still not create the output.
  const ToolRun bad_json =
      loomwire("compile - --json -o " + directory + "/new.json",
               R"({"transfers": [{"sender": 0, "words": 0, "receivers": [{"tile": 1}]}]})");
  EXPECT_EQ(bad_json.status, 1);
  EXPECT_TRUE(contains(bad_json.out, "\"error\"")) << "the error still goes to standard output";
  EXPECT_FALSE(file_exists(directory + "/new.json"));
  const ToolRun no_directory = loomwire(pattern + " -o " + directory + "/none/x.json");
  EXPECT_EQ(no_directory.status, 1);
  EXPECT_TRUE(contains(no_directory.err, "cannot write")) << no_directory.err;
  // Here the target exists but is a directory, so the result cannot take its place. This is the
  // case where a temporary written beside it could be left over.
  const ToolRun to_directory = loomwire(pattern + " -o " + directory);
  EXPECT_EQ(to_directory.status, 1);
  // A leading dot is taken as the sign of a temporary, since none of the files written by this
  // test has one.
  for (const std::string& name : files_in(directory))
    EXPECT_NE(name.front(), '.') << "temporary left behind: " << name;
  loomwire_shell("rm -rf " + directory);
}

// An option that does not apply to the collective asked for is a usage error that says who reads
// it; the same option where it applies is taken.
TEST(CliTest, CollectiveOptionsThatDoNotApplyAreRefused) {
  struct Case {
    const char* name;
    std::string args, message;  // message empty: taken
  };
  // Refused and accepted forms stand next to each other where they can. Gather takes --root and
  // all-gather does not; scatter takes --scratch under the default algorithm but not under direct.
  // So a check on the option alone, without the kind and the algorithm, would fail one of the two
  // rows.
  const Case cases[] = {
      {"all_gather_root", "collective all-gather --tiles 0..3 --root 3",
       "error: --root: all-gather has no root (broadcast, scatter and gather have one)"},
      {"gather_root", "collective gather --tiles 0..3 --root 3", ""},
      {"scatter_direct_scratch",
       "collective scatter --tiles 0..3 --algorithm direct --scratch 0x80000",
       "error: --scratch: scatter by direct has no scratch"},
      {"scatter_auto_scratch", "collective scatter --tiles 0..3 --scratch 0x80000", ""},
      {"shift_wrap", "collective shift --tiles 0..3 --wrap",
       "error: --wrap: shift has no edges (halo has one)"},
      {"broadcast_first", "collective broadcast --tiles 0..3 --first ring",
       "error: --first: broadcast is not a reduction"},
      {"misspelt_algorithm", "collective all-gather --tiles 0..3 --algorithm rign",
       "did you mean 'ring'?"},
      {"bidirectional_ring", "collective all-gather --tiles 0..5 --algorithm bidirectional-ring",
       ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const ToolRun run = loomwire(row.args, "");
    if (row.message.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
    } else {
      // The status is 2 and not 1, because the options contradict each other before any value is
      // looked at.
      EXPECT_EQ(run.status, 2);
      EXPECT_TRUE(contains(run.err, row.message)) << run.err;
      EXPECT_EQ(run.out, "");
    }
  }
}

}  // namespace
