// The rules every command follows, run through the built tool: a command line, its standard
// input, the exit status and the words a person needs to see.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "loomwire/loomwire.hpp"
#include "tool_run.hpp"

namespace {

using loomwire::tool_test::contains;
using loomwire::tool_test::loomwire;
using loomwire::tool_test::shell;
using loomwire::tool_test::ToolRun;

// A host command line with every option set to a value that works.
const std::string TO_TILE =
    "host-to-tile --physical-tile 0x104 --host-offset 0x40 --bytes 64 --xreq-packet-address "
    "0x50240 --tile-address 0x50120 --packet-address 0x50170";
// Every option in both commands is followed by one space and its value, the shape with() relies
// on. The packet words at 0x50200 lie clear of the 64 payload bytes at 0x50120..0x50160 and of the
// command address 0x50180, so a case built from this line fails only for the value it changes.
const std::string TO_HOST =
    "tile-to-host --physical-tile 0x104 --host-offset 0x40 --bytes 64 --xreq-packet-address "
    "0x50240 --tile-address 0x50120 --command-address 0x50180 --packet-address 0x50200";

// `command` with `option` given `value` instead.
std::string with(const std::string& command, const std::string& option, const std::string& value) {
  // The option must already be in the command, because with() replaces a value and does not add
  // one. The added space stops an option from matching a longer one that begins with it, and the
  // two leading dashes stop "--packet-address" from matching inside "--xreq-packet-address".
  const std::size_t at = command.find(option + " ");
  const std::size_t begin = at + option.size() + 1;
  // For the last option, as --packet-address is in both commands, there is no following space. End
  // is then npos and nothing is put back after the new value.
  const std::size_t end = command.find(' ', begin);
  // The tail starts at the space itself, so the separator survives: with(TO_TILE, "--bytes", "3")
  // turns "--bytes 64 --xreq-packet-address" into "--bytes 3 --xreq-packet-address". The result
  // has the same shape, so calls can be nested, as bytes_before_tile_address does to break two
  // rules at once.
  return command.substr(0, begin) + value + (end == std::string::npos ? "" : command.substr(end));
}

struct CliCase {
  // This becomes the last part of the test's name, so it must be unique in the table and use only
  // letters, digits and underscores. It also carries meaning: a passing row may warn on standard
  // error only if its name contains "overlap".
  const char* name;
  // A shell parses this text, so '' is an empty argument and $(printf ...) puts raw control bytes
  // into one.
  std::string args;
  // A std::string rather than a C string, because a row may need a NUL byte in the middle, as
  // trailing_after_nul does.
  std::string input;
  // 0 is success, 1 is a request that was understood but whose values or data are refused, and 2
  // is a command line that is itself wrong.
  int status;
  std::vector<std::string> words;  // each must appear on standard error (or output, for 0)
};

const CliCase CLI_CASES[] = {
    // Usage errors: one line and the command's help.
    {"unknown_command", "p2pp", "", 2, {"unknown command 'p2pp'", "did you mean 'p2p'?"}},
    {"help_as_command", "help", "", 2, {"unknown command 'help'", "'loomwire --help'"}},
    {"unknown_after_global",
     "--color never multicastt 0 1",
     "",
     2,
     {"unknown command 'multicastt'", "did you mean 'multicast'?"}},
    {"misspelt_option",
     "compile --jsn",
     "",
     2,
     {"not expected: --jsn; did you mean '--json'?", "see 'loomwire compile --help'"}},
    {"misspelt_global_option", "p2p 0 1 --count 1 --verbse", "", 2, {"did you mean '--verbose'?"}},
    {"misspelt_option_with_value",
     "p2p 0 1 --count 1 --sve=a.svg",
     "",
     2,
     {"did you mean '--svg'?"}},
    {"missing_option", "p2p 0 1286", "", 2, {"--count is required", "see 'loomwire p2p --help'"}},
    {"bad_number",
     "multicast 0 1 --count 1x",
     "",
     2,
     {"--count", "\"1x\"", "see 'loomwire multicast --help'"}},
    {"no_command", "", "", 2, {"see 'loomwire --help'"}},
    {"empty_svg", "p2p 0 1 --count 1 --svg ''", "", 2, {"--svg", "cannot be empty"}},
    {"empty_trace", "multicast 0 1 --count 1 --trace ''", "", 2, {"--trace", "cannot be empty"}},
    {"empty_timeline_input", "timeline ''", "", 2, {"file", "cannot be empty"}},
    {"empty_timeline_output", "timeline -o ''", "", 2, {"--output", "cannot be empty"}},
    {"physical_and_logical", "route --physical --logical 0 53", "", 2, {"see 'loomwire route"}},
    {"dash_with_words", "decode - 0x1", "", 2, {"stands alone"}},
    // The command line's words come back with their control bytes escaped, never raw.
    {"control_bytes_escaped",
     "collective \"$(printf '\\033[31m')\"",
     "",
     2,
     {"kind: \\x1b[31m not in"}},
    {"control_bytes_in_failure",
     "pattern \"$(printf '\\033[31m')\"",
     "",
     1,
     {"unknown pattern \"\\x1b[31m\""}},
    // Host errors name the option, its value and the rule, in the library's order.
    {"bytes_not_words",
     with(TO_TILE, "--bytes", "3"),
     "",
     1,
     {"HostPacket", "--bytes 3: must be a multiple of 4"}},
    {"bytes_zero",
     with(TO_TILE, "--bytes", "0"),
     "",
     1,
     {"HostPacket", "--bytes 0: must be at least 4"}},
    {"tile_address_outside",
     with(TO_TILE, "--tile-address", "0x60000"),
     "",
     1,
     {"--tile-address 0x60000: must be a multiple of 32 inside 0x50000..0x53fe0"}},
    {"tile_address_unaligned",
     with(TO_TILE, "--tile-address", "0x50124"),
     "",
     1,
     {"--tile-address 0x50124: must be a multiple of 32 inside 0x50000..0x53fe0"}},
    {"bytes_before_tile_address",
     with(with(TO_TILE, "--tile-address", "0x50124"), "--bytes", "3"),
     "",
     1,
     {"--bytes 3: must be a multiple of 4"}},
    {"packet_address_unaligned",
     with(TO_TILE, "--packet-address", "0x50174"),
     "",
     1,
     {"--packet-address 0x50174: must be a multiple of 8"}},
    {"physical_tile_too_large",
     with(TO_TILE, "--physical-tile", "4096"),
     "",
     1,
     {"--physical-tile 4096: must be 0 to 4095"}},
    {"host_offset_unaligned",
     with(TO_TILE, "--host-offset", "0x42"),
     "",
     1,
     {"--host-offset 0x42: must be a multiple of 4"}},
    {"xreq_unaligned",
     with(TO_TILE, "--xreq-packet-address", "0x50244"),
     "",
     1,
     {"--xreq-packet-address 0x50244: must be a multiple of 8"}},
    {"packet_past_send_reach",
     with(TO_TILE, "--packet-address", "0x100000"),
     "",
     1,
     {"Schedule(\"send instruction operand\")", "--packet-address 0x100000"}},
    {"command_address_outside",
     with(TO_HOST, "--command-address", "0x4000"),
     "",
     1,
     {"--command-address 0x4000: must be a multiple of 32 inside"}},
    {"tile_to_host_tile_address",
     with(TO_HOST, "--tile-address", "0x50122"),
     "",
     1,
     {"--tile-address 0x50122: must be a multiple of 4"}},
    {"command_read_destination",
     "command-read --packet-address 0x50160 --destination-address 0x50184 --host-offset 0x1000",
     "",
     1,
     {"--destination-address 0x50184: must be a multiple of 32 inside"}},
    {"command_read_host_offset",
     "command-read --packet-address 0x50160 --destination-address 0x50180 --host-offset 0x1002",
     "",
     1,
     {"--host-offset 0x1002: must be a multiple of 4"}},
    // Planner errors name the limit, the receiver or the option.
    {"largest_schedule_offset",
     "multicast 0 1 --count 3 --schedule-offset 4068",
     "",
     1,
     {"Schedule(\"multicast start cycle\")", "--schedule-offset 4068",
      "4067 is the largest offset"}},
    {"receiver_repeated",
     "multicast 0 274 1286 274 --count 3",
     "",
     1,
     {"ReceiverSet", "receiver 274: named more than once"}},
    {"receiver_is_sender", "multicast 5 274 5 --count 3", "", 1, {"receiver 5: it is the sender"}},
    {"receiver_outside",
     "multicast 0 274 1472 --count 3",
     "",
     1,
     {"receiver 1472: not a tile of the topology (logical tiles 0 to 1471)"}},
    {"sender_outside", "p2p 1472 0 --count 3", "", 1, {"Tile(1472)", "sender 1472"}},
    {"receiver_tile_outside", "p2p 0 1500 --count 3", "", 1, {"Tile(1500)", "receiver 1500"}},
    {"count_zero", "multicast 0 1 --count 0", "", 1, {"Count(0)", "--count 0: must be 1 to 4148"}},
    {"send_address_unaligned",
     "p2p 0 1 --count 3 --send-address 0x52041",
     "",
     1,
     {"Address(335937)", "--send-address 0x52041: must be a multiple of 4"}},
    {"receive_address_too_far",
     "multicast 0 1 --count 3 --receive-address 0x100000",
     "",
     1,
     {"--receive-address 0x100000: must be at most 0xffffc"}},
    {"offset_too_large",
     "p2p 0 1 --count 3 --offset 600000000",
     "",
     1,
     {"PlanOffsetRange", "--offset 600000000: at most 2621440 cycles"}},
    {"same_tiles", "p2p 5 5 --count 3", "", 1, {"DuplicateTile", "both tile 5"}},
    // route takes logical tiles like every other command.
    {"route_logical", "route 0 1286", "", 0, {"physical tile 0 to physical tile 53"}},
    {"route_physical", "route --physical 0 53", "", 0, {"physical tile 0 to physical tile 53"}},
    {"route_to_itself", "route 7 7", "", 1, {"DuplicateTile", "same tile"}},
    {"route_outside", "route 0 1472", "", 1, {"Tile(1472)", "destination 1472"}},
    {"route_physical_outside",
     "route --physical 5000 0",
     "",
     1,
     {"PhysicalTile(5000)", "source 5000"}},
    // decode reads words, comments and "-" from standard input; bad data is exit 1 with a line.
    {"decode_comments",
     "decode",
     "0x40a00086 # a delay\n# a line of its own\n0x43a00000\n",
     0,
     {"delay 135 cycles", "br $m10"}},
    {"decode_dash", "decode -", "0x40a00086", 0, {"delay 135 cycles"}},
    {"decode_bad_token",
     "decode",
     "0x1\n# two\n0x2 0xZZ\n",
     1,
     {"error: standard input line 3: \"0xZZ\" is not a 32-bit word"}},
    {"decode_escapes", "decode", "ok\x01\"\n", 1, {"\"ok\\x01\\x22\""}},
    {"decode_cuts_long_tokens",
     "decode",
     std::string(200, '7'),
     1,
     {"line 1", "\"" + std::string(32, '7') + "...\""}},
    // Plain words for people.
    {"one_tile", "multicast 0 1 --count 1", "", 0, {"1 word from tile 0 to 1 tile,"}},
    {"help_shows_kinds_and_defaults",
     "p2p --help",
     "",
     0,
     {"--count NUMBER", "--send-address ADDRESS=0x0", "--offset NUMBER=0", "Exit status"}},
    {"top_help_exit_rule", "--help", "", 0, {"Exit status: 0", "2 the", "\"message\""}},
    // pattern: a bad tile range is a wrong command line; --json is taken; --help shows defaults.
    {"pattern_backwards_range",
     "pattern shift --tiles 9..3",
     "",
     2,
     {"--tiles", "\"9..3\" is not a range A..B", "see 'loomwire pattern --help'"}},
    {"pattern_range_past_tiles", "pattern shift --tiles 0..1472", "", 2, {"\"0..1472\""}},
    {"pattern_json",
     "pattern shift --tiles 0..3 --json",
     "",
     0,
     {"{\"transfers\":[", "\"sender\""}},
    {"pattern_help_defaults",
     "pattern --help",
     "",
     0,
     {"--tiles A..B=0..1471", "--words NUMBER=16", "--transfers NUMBER=1000", "--seed NUMBER=1"}},
    {"collective_help_defaults",
     "collective --help",
     "",
     0,
     {"--algorithm NAME=auto", "--destination ADDRESS=0x40000", "--words NUMBER=1"}},
    {"collective_unknown_kind", "collective spiral", "", 2, {"spiral", "see 'loomwire collective"}},
    {"collective_unknown_algorithm",
     "collective gather --tiles 0..3 --algorithm magic",
     "",
     2,
     {"unknown algorithm \"magic\""}},
    {"collective_bad_grid", "collective halo --tiles 0..3 --grid 2by2", "", 2, {"--grid \"2by2\""}},
    {"collective_grid_mismatch",
     "collective halo --tiles 0..5 --grid 2x2",
     "",
     1,
     {"--grid 2x2: rows times columns must equal the number of tiles (6), not 4"}},
    {"collective_grid_as_given",
     "collective transpose --tiles 0..15 --grid 65536x65536",
     "",
     1,
     {"--grid 65536x65536: rows times columns must equal the number of tiles (16), not "
      "4294967296"}},
    {"pattern_random_past_document",
     "pattern random --transfers 360000000",
     "",
     1,
     {"--transfers 360000000: a random pattern writes at most 10000000 transfers",
      "the document limit of 1073741824 bytes"}},
    {"collective_algorithm_not_for_kind",
     "collective gather --tiles 0..3 --algorithm ring",
     "",
     1,
     {"--algorithm ring: does not apply to this collective"}},
    {"collective_root_outside",
     "collective gather --tiles 0..3 --root 4",
     "",
     1,
     {"--root 4: not an index of the tile list"}},
    {"collective_past_memory",
     "collective all-gather --tiles 0..63 --words 4000",
     "",
     1,
     {"--destination 0x40000: its buffer runs past the end of tile memory"}},
    {"collective_overlap",
     "collective shift --tiles 0..3 --destination 0x0",
     "",
     1,
     {"--destination 0x0: its buffer overlaps the source buffer"}},
    {"overlap_warned",
     with(TO_TILE, "--packet-address", "0x50130"),
     "",
     0,
     {"warning: the packet words at 0x50130..0x50138 and the payload at 0x50120..0x50160 share "
      "bytes of physical tile 260"}},
    // Transfer lists: the rule of the field, the place in one notation, hostile input refused.
    {"words_as_string",
     "compile -",
     R"({"transfers": [{"sender": 0, "words": "16", "receivers": [{"tile": 1}]}]})",
     1,
     {"transfers[0].words: must be an integer from 1 to 4148, not the string \"16\""}},
    {"sender_past_type",
     "compile -",
     R"({"transfers": [{"sender": 70000, "words": 4, "receivers": [{"tile": 1}]}]})",
     1,
     {"transfers[0].sender: must be an integer from 0 to 1471, not \"70000\""}},
    {"receiver_tile_past_type",
     "compile -",
     R"({"transfers": [{"sender": 0, "words": 4, "receivers": [{"tile": 1}, {"tile": -1}]}]})",
     1,
     {"transfers[0].receivers[1].tile: must be an integer from 0 to 1471, not \"-1\""}},
    {"number_past_double",
     "compile -",
     R"({"transfers": [{"sender": 0, "words": 1e999, "receivers": [{"tile": 1}]}]})",
     1,
     {"transfers[0].words: must be an integer from 1 to 4148, not \"1e999\""}},
    {"long_number_cut",
     "compile -",
     R"({"transfers": [{"sender": 0, "words": )" + std::string(5000, '9') +
         R"(, "receivers": []}]})",
     1,
     {"not \"" + std::string(40, '9') + "\"..."}},
    {"empty_input", "compile -", "", 1, {"standard input is empty"}},
    {"blank_input", "compile -", " \n\t", 1, {"standard input is empty"}},
    {"trailing_after_nul",
     "compile -",
     std::string(R"({"transfers":[]})") + '\0' + "garbage",
     1,
     {"at byte 16: unexpected content after the document"}},
    {"repeated_key",
     "compile -",
     R"({"transfers": [{"sender": 0, "sender": 1, "words": 4, "receivers": []}]})",
     1,
     {"transfers[0]: repeated key \"sender\""}},
    {"unknown_key_escaped",
     "compile -",
     "{\"transfers\": [{\"sender\": 0, \"a\\u001b[31m\": 1}]}",
     1,
     {"transfers[0]: unknown key \"a\\x1b[31m\""}},
    {"nested_too_deep",
     "compile -",
     std::string(100000, '['),
     1,
     {"standard input is not a transfer list: at byte 64: nested deeper than 64 levels"}},
    {"not_json_stream",
     "compile -",
     std::string(100000, 'y'),
     1,
     {"standard input is not JSON at byte 0"}},
    // Refused as soon as the bytes cannot be a document, whatever follows them.
    {"byte_order_mark",
     "compile -",
     "\xEF\xBB\xBF{\"transfers\": []}",
     1,
     {"standard input is not JSON at byte 0: the input starts with a UTF-8 byte-order mark"}},
    {"byte_not_json",
     "compile -",
     "{\"transfers\": [\x01" + std::string(100000, ' '),
     1,
     {"standard input is not JSON at byte 15: unexpected byte \"\\x01\""}},
    {"skipped_value_checked",
     "compile -",
     R"({"transfers": [{"sender": 0, "words": 4, "receivers": [{"tile": 1}]}], "layout": [tru]})",
     1,
     {"standard input is not a transfer list: layout[0]: not a JSON value: \"tru\""}},
    {"skipped_key_repeated",
     "compile -",
     R"({"transfers": [], "collective": {"kind": "a", "kind": "b"}})",
     1,
     {"collective: repeated key \"kind\""}},
    {"one_transfer_said_once",
     "compile -",
     R"({"transfers": [{"sender": 0, "words": 4, "receivers": [{"tile": 1, "address": 4096}]}]})",
     0,
     {"exchange: 1 transfer on 2 tiles, horizon "}},
    {"compile_json_keeps_warnings",
     "compile --json -",
     R"({"transfers": [{"sender": 0, "words": 4, "receivers": [{"tile": 2, "address": 4096}]},
                       {"sender": 1, "words": 4, "receivers": [{"tile": 2, "address": 4096}]}]})",
     0,
     {R"("warnings":[{"severity":"warning","kind":"overwritten_receive")"}},
    {"cut_off",
     "compile -",
     R"({"transfers": [{"sender": 0)",
     1,
     {"standard input is not JSON at byte 27: the input ends inside the document"}},
};

// GoogleTest finds this overload by its name and signature and uses it to show the parameter of a
// failing row. Without it the report would hold a dump of the struct's bytes instead of a command
// line that can be run again.
void PrintTo(const CliCase& row, std::ostream* out) { *out << "loomwire " << row.args; }

// The rows are registered under Table/CliRulesTest, so the plain TEST blocks below that use the
// name CliRulesTest belong to a separate suite and do not get this fixture.
class CliRulesTest : public ::testing::TestWithParam<CliCase> {};

// Each row runs the tool once, then goes through the row's own expectations and the general rules
// for its exit status. The checks are all EXPECT, so one run reports everything that is wrong with
// a row.
TEST_P(CliRulesTest, StatusAndMessage) {
  const CliCase& row = GetParam();
  const ToolRun run = loomwire(row.args, row.input);
  EXPECT_EQ(run.status, row.status) << run.out << run.err;
  // A successful command may put the expected words on either stream, for instance a warning on
  // standard error. For a failure only standard error counts, so a message printed to standard
  // output does not pass.
  const std::string shown = row.status == 0 ? run.out + run.err : run.err;
  for (const std::string& word : row.words)
    EXPECT_TRUE(contains(shown, word)) << word << "\n" << shown;
  // This holds for the table because no failing row asks for --json. With that option the failure
  // itself goes to standard output, which CliRulesJsonTest covers.
  if (row.status != 0) {
    EXPECT_TRUE(run.out.empty()) << "nothing partial: " << run.out;
  }
  if (row.status == 2) {
    // The two newlines end the error line and the line that points to --help, as in "did you mean
    // '--json'?" followed by "see 'loomwire compile --help'". Counting newlines also means that
    // the last line has to be ended.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << "one line and the help";
  }
  // Only standard error is searched, so compile_json_keeps_warnings passes although its document
  // on standard output has a "warnings" key.
  if (row.status == 0 && !contains(row.name, "overlap")) {
    EXPECT_FALSE(contains(run.err, "warning")) << run.err;
  }
}

// The generator names each test after its row, for example
// Table/CliRulesTest.StatusAndMessage/bytes_zero, so that a single row can be picked with
// --gtest_filter.
INSTANTIATE_TEST_SUITE_P(Table, CliRulesTest, ::testing::ValuesIn(CLI_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// With --json every failure is one object on standard output: the error's form and a sentence.
TEST(CliRulesJsonTest, FailuresAreOneObjectOnStandardOutput) {
  // There is no status or input column because every row here exits with 1 and gets the same
  // standard input.
  struct Row {
    const char* args;
    // The short form a program can match on. It is the library's error where the library refused
    // the value, and "Input" or "Output" where the tool itself failed to read or write.
    const char* error;
    const char* message;
  };
  const Row rows[] = {
      {"p2p 0 1 --count 0 --json", "Count(0)", "--count 0: must be 1 to 4148"},
      {"multicast 0 1 1 --count 3 --json", "ReceiverSet", "receiver 1: named more than once"},
      {"decode --json", "Input",
       "standard input line 1: \"zz\" is not a 32-bit word in decimal or 0x hex"},
      {"route 0 0 --json", "DuplicateTile",
       "source and destination are the same tile (physical 0); a route joins two tiles"},
      {"p2p 0 1 --count 1 --json --svg /nonexistent/dir/x.svg", "Output",
       "cannot write /nonexistent/dir/x.svg: No such file or directory"},
      // Bytes that are not UTF-8 in an argument still give a JSON answer.
      {"pattern \"$(printf '\\377\\376')\" --json", "Input",
       "unknown pattern \"\\xff\\xfe\"; use all-to-all, shift, transpose, broadcast, gather or "
       "random"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    // The text "zz" is there for the decode row, which has no words on its command line and so
    // reads this as its one bad word.
    const ToolRun run = loomwire(row.args, "zz");
    EXPECT_EQ(run.status, 1);
    // The whole object is compared, so an extra key fails as well as a wrong one, and parse throws
    // if anything but white space follows the object. The outer parentheses keep the commas inside
    // the braces from splitting the macro's arguments.
    EXPECT_EQ(nlohmann::json::parse(run.out),
              (nlohmann::json{{"error", row.error}, {"message", row.message}}));
    EXPECT_TRUE(run.err.empty()) << run.err;
  }
}

// Output that cannot be written and input that is a directory are failures with a message, never
// a silent status.
TEST(CliRulesTest, UnwritableOutputAndDirectoryInputAreReported) {
  struct Row {
    const char* args;
    // The rows with "/" or "/dev/zero" have standard input opened from that path. The others leave
    // it empty.
    const char* stdin_path;
    const char* words;
  };
  // Writing to /dev/full fails with "no space left", and >&- starts the tool with standard output
  // closed. /dev/zero has no end, so that row finishes only if decode gives up on an overlong word
  // instead of reading to the end first.
  const Row rows[] = {
      {"p2p 0 1 --count 1 >/dev/full", "", "cannot write standard output: No space left"},
      {"decode 0x1 --json >/dev/full", "", "cannot write standard output"},
      {"p2p 0 1 --count 0 --json >/dev/full", "", "cannot write standard output"},
      {"p2p --help >/dev/full", "", "cannot write standard output"},
      {"decode 0x1 >&-", "", "cannot write standard output"},
      {"decode", "/", "standard input is a directory"},
      {"timeline", "/", "standard input is a directory"},
      {"batch", "/", "standard input is a directory"},
      {"decode", "/dev/zero", "\"\\x00\\x00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const ToolRun run = loomwire(row.args, "", row.stdin_path);
    // The status must be 1 even for --help, which has nothing else to fail on, so a lost write is
    // enough to turn a success into a failure.
    EXPECT_EQ(run.status, 1);
    // The message is looked for on standard error even for the --json row, since the stream that
    // would carry the JSON error is the one that cannot be written.
    EXPECT_TRUE(contains(run.err, row.words)) << run.err;
  }
}

// A file larger than the document limit is refused by its size, before a byte of it is read: a
// sparse file, so the test writes nothing.
TEST(CliRulesTest, FilesPastTheDocumentLimitAreRefusedByTheirSize) {
  // The process number in the name keeps two runs of this test at the same time from resizing or
  // removing each other's file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("loomwire_past_limit_" + std::to_string(::getpid()) + ".json");
  {
    // resize_file needs a file that exists. The inner scope closes the stream before the size is
    // changed.
    std::ofstream create(path);
  }
  // The limit is 2 to the power 30, or 1073741824 bytes, and the file is one byte longer. That is
  // the smallest size that must be refused, and it gives the 1073741825 in the message.
  std::filesystem::resize_file(path, (std::uintmax_t{1} << 30) + 1);
  for (const std::string command : {"compile", "check", "timeline", "assemble"}) {
    SCOPED_TRACE(command);
    const ToolRun run = loomwire(command + " " + path.string());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err,
                         "is 1073741825 bytes, more than the document limit of "
                         "1073741824 bytes"))
        << run.err;
  }
  // The checks in the loop are EXPECT, so this line is reached after a failed one too and the file
  // does not stay behind.
  std::filesystem::remove(path);
}

// `collective --compile` writes the document `compile --json` prints for the same list, whether
// auto compiled it (its own programs) or an algorithm was named (compiled once by the command).
TEST(CliRulesTest, CollectiveCompileWritesWhatCompilePrints) {
  const std::string directory = ::testing::TempDir();
  const std::string tool = LOOMWIRE_TOOL;
  // All three passes write the same file names in the temporary directory, so each one replaces
  // what the pass before it left.
  for (const std::string algorithm : {"auto", "chain", "binomial"}) {
    SCOPED_TRACE(algorithm);
    // The steps are joined with &&, so status 0 means that both commands succeeded and cmp found
    // the two documents equal byte for byte. Standard output of the first command is the transfer
    // list, which the second one compiles. The root is an index into the tile list and not a tile
    // number: index 4 of tiles 5..30 is tile 9.
    const ToolRun run = shell(
        "cd " + directory + " && " + tool + " collective gather --tiles 5..30 --words 3 --root 4 " +
        "--algorithm " + algorithm + " --compile own.json > list.json && " + tool +
        " compile list.json --json > again.json && cmp own.json again.json");
    EXPECT_EQ(run.status, 0) << run.err << run.out;
  }
}

// Every example a command's help shows runs as shown, and none draws a warning.
TEST(CliRulesTest, HelpExamplesRunWithoutWarnings) {
  // The commands are read from the tool's own help, so a command added there is tested without a
  // change here.
  const ToolRun top = loomwire("--help");
  std::vector<std::string> commands;
  // The two leading spaces must be followed directly by a name, which leaves out wrapped text that
  // is indented further. The character class allows a dash, so an option line would match as well.
  // That is why matches count only once in_commands is set.
  const std::regex command_line(R"(^  ([a-z0-9-]+)\s)");
  std::istringstream lines(top.out);
  bool in_commands = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Subcommands:")) in_commands = true;
    std::smatch match;
    if (in_commands && std::regex_search(line, match, command_line)) commands.push_back(match[1]);
  }
  // If the layout of the help changed and the pattern stopped matching, the loop below would have
  // nothing to run and would pass. This minimum turns that into a failure.
  ASSERT_GE(commands.size(), 10U) << top.out;
  const std::string directory = ::testing::TempDir();
  for (const std::string& command : commands) {
    const ToolRun help = loomwire(command + " --help");
    std::istringstream help_lines(help.out);
    int examples = 0;
    for (std::string line; std::getline(help_lines, line);) {
      // "Example: loomwire ..." and the indented lines under it that start with the tool.
      std::string_view text = line;
      // For a blank line find_first_not_of gives npos, and remove_prefix must not be given more
      // than the length. Taking the smaller of the two empties the view instead.
      text.remove_prefix(std::min(text.size(), text.find_first_not_of(' ')));
      if (text.starts_with("Example: ")) text.remove_prefix(9);
      // A line counts as an example if it starts with the tool or with an echo that feeds it.
      // Everything else in the help is passed over as prose.
      if (!text.starts_with("loomwire ") && !text.starts_with("echo ")) continue;
      std::string example(text);
      // An example may carry a remark set off by three spaces and a bracket, which the shell could
      // not run. Where there is none, find gives npos and substr keeps the whole line.
      example = example.substr(0, example.find("   ("));
      SCOPED_TRACE(example);
      // Run in the temporary directory, with the built tool for every `loomwire` of the line.
      const std::string tool = LOOMWIRE_TOOL;
      // The pattern matches the tool's name only at the start or after a pipe, and $1 puts back
      // what stood before it. So "echo 0x1 | loomwire decode" keeps its echo and its pipe, and an
      // argument that contains the name is left alone. All examples share one directory, so files
      // written by one are still there for the next.
      const ToolRun run =
          shell("cd " + directory + " && " +
                std::regex_replace(example, std::regex("(^|\\| )loomwire "), "$1" + tool + " "));
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_FALSE(contains(run.err, "warning")) << run.err;
      ++examples;
    }
    // Without this a command whose help shows no example, or shows it in another form, would pass
    // with nothing run.
    EXPECT_GE(examples, 1) << command;
    // The exit-status rule is stated once, the command's own where it has one.
    std::size_t rules = 0;
    // Each search starts one character past the last match, so the loop moves on and ends when
    // find gives npos.
    for (std::size_t at = help.out.find("Exit status:"); at != std::string::npos;
         at = help.out.find("Exit status:", at + 1))
      ++rules;
    EXPECT_EQ(rules, 1U) << command;
  }
}

}  // namespace
