// The formats library's writers checked against the general JSON library the tool printed with
// before (same text for the same value) and read back field by field, and the labels the tool
// gives a compiled exchange.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compile_commands.hpp"
#include "loomwire/formats.hpp"
#include "loomwire/loomwire.hpp"
#include "support/json_oracle.hpp"

namespace loomwire::tool {
namespace {

// Holds the formats writers to a second, general JSON library: where the two should agree their
// texts are compared, and elsewhere the written text is parsed back and compared by value.
// Transfer lists come from a seeded generator, go through the writer and return through the
// reader. Compiled exchanges take a longer path, from a pattern through compiling and labelling to
// the written document, which is then read by both the general parser and the strict program-set
// reader. Labelling has to come before writing, since the roles it sets are part of what is
// compared.
std::vector<Transfer> random_transfers(std::mt19937& random) {
  std::uniform_int_distribution<std::uint32_t> any;
  std::vector<Transfer> transfers(any(random) % 5);
  for (Transfer& t : transfers) {
    // The remainder keeps the sender from 0 to T1472_TILE_COUNT - 1.
    t.sender = static_cast<std::uint16_t>(any(random) % T1472_TILE_COUNT);
    t.source_address = any(random);
    // Adding 1 after the remainder gives 1 to MAX_EXCHANGE_WORDS, so a length of zero is not
    // drawn.
    t.words = 1 + (any(random) % MAX_EXCHANGE_WORDS);
    // Nothing keeps a receiver different from the sender, or from another receiver, and the
    // "after" entries below may point past the end of the list. These lists exercise the text form
    // and are not meant to be compiled.
    t.receivers.resize(any(random) % 4);
    for (TransferReceiver& r : t.receivers)
      r = {static_cast<std::uint16_t>(any(random) % T1472_TILE_COUNT), any(random)};
    t.after.resize(any(random) % 3);
    for (std::uint32_t& a : t.after) a = any(random);
  }
  return transfers;
}

TEST(TransfersJsonTest, WritesTheCanonicalFormAsTheFormatsWriterDoes) {
  const std::vector<Transfer> example = {{0, 335872, 16, {{5, 344064}, {9, 0}}, {}},
                                         {5, 344064, 16, {{7, 348160}}, {0, 2}}};
  // The literal anchors the form itself. The random trials below compare two writers with each
  // other, and that alone would not notice if both changed in the same way.
  EXPECT_EQ(transfers_json(example).dump(),
            R"({"transfers":[{"sender":0,"source_address":335872,"words":16,"receivers":[)"
            R"({"tile":5,"address":344064},{"tile":9,"address":0}]},{"sender":5,)"
            R"("source_address":344064,"words":16,"receivers":[{"tile":7,"address":348160}],)"
            R"("after":[0,2]}]})");

  std::mt19937 random(16);
  for (int trial = 0; trial < 200; ++trial) {
    const std::vector<Transfer> transfers = random_transfers(random);
    std::string written;
    write_transfer_list(written, transfers);
    // The writers must agree byte for byte, including key order and omitted keys. The next check
    // then reads the text back, so agreement on a form that loses data would still fail.
    EXPECT_EQ(transfers_json(transfers).dump(), written);
    EXPECT_EQ(read_transfer_list(written), transfers);
  }
}

// Every string is written as the general JSON library writes it (invalid UTF-8 replaced), so
// documents keep their exact text; doubles read back exactly.
TEST(JsonPiecesTest, AgreeWithTheGeneralJsonLibrary) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::uint32_t> any;
  // The table mixes plain characters, ones that need escaping, complete multi-byte sequences and
  // broken ones. Some entries are the beginning of another, such as the first two bytes of a
  // three-byte one, so joining pieces at random also puts cut sequences in front of unrelated
  // bytes. The zero byte is built with a count because the literal "\0" would convert to an empty
  // string.
  const std::string pieces[] = {"a",
                                "\"",
                                "\\",
                                "\n",
                                "\t",
                                "\b",
                                "\f",
                                "\r",
                                std::string(1, '\0'),
                                "\x01",
                                "\x1f",
                                "\x7f",
                                "\xc3\xa9",
                                "\xe2\x82\xac",
                                "\xf0\x9f\x98\x80",
                                "\xc3",
                                "\xe2\x82",
                                "\xf0\x9f\x98",
                                "\x80",
                                "\xbf",
                                "\xc0\xaf",
                                "\xe0\x80\x80",
                                "\xed\xa0\x80",
                                "\xf4\x90\x80\x80",
                                "\xf5",
                                "\xff",
                                " ",
                                "/",
                                "~"};
  for (int trial = 0; trial < 5000; ++trial) {
    std::string text;
    // Gives 0 to 7 parts, so the empty string is covered as well.
    const std::uint32_t parts = any(random) % 8;
    for (std::uint32_t p = 0; p < parts; ++p) {
      // About one part in three is an arbitrary byte from 0 to 255, which reaches sequences the
      // table does not list.
      if (any(random) % 3 == 0) {
        text += static_cast<char>(any(random) & 0xFFU);
      } else {
        text += pieces[any(random) % std::size(pieces)];
      }
    }
    std::string written;
    append_json_string(written, text);
    // The arguments ask for compact output, leave non-ASCII characters unescaped and replace
    // invalid UTF-8. With the library's default error handling an invalid string would throw
    // instead of giving a text to compare.
    EXPECT_EQ(written, Json(text).dump(-1, ' ', false, Json::error_handler_t::replace))
        << "text of " << text.size() << " bytes";
  }

  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                0.5,
                                1e15,
                                1e16,
                                1e-4,
                                1e-5,
                                123456789012345.0,
                                1234567890123456.0,
                                0.1,
                                1.0 / 3.0,
                                2.5e-300,
                                1.7e308,
                                std::numeric_limits<double>::denorm_min(),
                                1.0226244343891402};
  for (int trial = 0; trial < 20000; ++trial) {
    // The divisor runs from 1 to 100000, so it cannot be zero. Quotients of small integers often
    // need many digits, which makes them good tests of shortest output.
    const std::uint32_t a = any(random) % 100000, b = 1 + (any(random) % 100000);
    values.push_back(static_cast<double>(a) / static_cast<double>(b));
    // Two 32-bit draws form one 64-bit pattern, which reaches magnitudes that quotients do not.
    // The first operand is widened before the shift because shifting a 32-bit value by 32 is
    // undefined.
    const double bits = std::bit_cast<double>((std::uint64_t{any(random)} << 32U) | any(random));
    // Random patterns include infinities and NaN. They have no JSON number form, and NaN is
    // unequal even to itself, so the comparison by value below could not hold for it.
    if (std::isfinite(bits)) values.push_back(bits);
  }
  // Doubles are written in their shortest exact form. The general library's digit generation
  // is not always shortest (a few values in ten thousand take a 17th digit, or end on another
  // digit of the same length); those texts differ, but every text reads back to the same value.
  for (const double value : values) {
    std::string written;
    append_json_number(written, value);
    const std::string general = Json(value).dump();
    // Equal texts need no further check. Where they differ, the written one may not be longer than
    // the general library's, and both must parse to exactly the same double.
    if (written == general) continue;
    EXPECT_LE(written.size(), general.size()) << written << " " << general;
    EXPECT_EQ(Json::parse(written).get<double>(), value) << written;
    EXPECT_EQ(Json::parse(general).get<double>(), value) << general;
  }
  std::string written;
  append_json_number(written, std::numeric_limits<double>::infinity());
  // JSON cannot express infinity, so null stands in its place and the document stays parseable.
  EXPECT_EQ(written, "null");
}

TEST(CheckReportJsonTest, LeavesOutWhatIsUnknown) {
  const Finding full{Severity::Error, FindingKind::TransferNotCarriedOut, 53, 1286, 0, 113, 2, "m"};
  // The newline in the message checks escaping inside a finding: the expected raw literal holds a
  // backslash and the letter n, not a line break.
  const Finding bare{Severity::Warning, FindingKind::PlaceholderAddress, 9, {}, {}, {}, {}, "w\n"};
  std::string written;
  write_check_report(written, CheckReport{.findings = {full, bare},
                                          .errors_left_out = 0,
                                          .warnings_left_out = 0,
                                          .left_out_by_kind = {}});
  EXPECT_EQ(written,
            R"({"holds":false,"errors":1,"warnings":1,"findings":[)"
            R"({"severity":"error","kind":"transfer_not_carried_out","physical":53,)"
            R"("logical":1286,"word":0,"cycle":113,"transfer":2,"message":"m"},)"
            R"({"severity":"warning","kind":"placeholder_address","physical":9,"message":"w\n"}],)"
            R"("findings_left_out":0})");
  written.clear();
  // A report without findings holds, and its zero counts and empty array are still written, so a
  // reader can rely on those keys being there.
  write_check_report(written, CheckReport{});
  EXPECT_EQ(written,
            R"({"holds":true,"errors":0,"warnings":0,"findings":[],"findings_left_out":0})");
  // Findings past the cap count in "errors" and "warnings" and in "findings_left_out".
  written.clear();
  write_check_report(written, CheckReport{.findings = {bare},
                                          .errors_left_out = 3,
                                          .warnings_left_out = 2,
                                          .left_out_by_kind = {}});
  // The totals add listed and left-out findings: errors are 0 + 3 = 3, warnings are 1 + 2 = 3, and
  // 3 + 2 = 5 are left out. The report does not hold although the one listed finding is a warning,
  // so the verdict has to include errors that were cut.
  EXPECT_EQ(written, R"({"holds":false,"errors":3,"warnings":3,"findings":[)"
                     R"({"severity":"warning","kind":"placeholder_address","physical":9,)"
                     R"("message":"w\n"}],"findings_left_out":5})");
}

// A compiled exchange of many shapes: its document reads back field by field, and its programs
// read back with the strict program-set reader.
TEST(CompiledExchangeJsonTest, EveryFieldReadsBack) {
  const Topology topology = Topology::t1472();
  std::mt19937 random(3);
  std::uniform_int_distribution<std::uint32_t> any;
  for (int trial = 0; trial < 12; ++trial) {
    // Picks one of the enumerators with values 0 to 5; a further kind would need a larger divisor
    // to be drawn.
    const auto kind = static_cast<PatternKind>(any(random) % 6);
    const auto first = static_cast<std::uint16_t>(any(random) % 100);
    // The last tile is 2 to 13 above the first, so with the first at most 99 it reaches 112 at
    // most and the 16-bit cast loses nothing. Initialisers in braces are evaluated from left to
    // right, which keeps the sequence of random draws fixed.
    const auto pattern = make_pattern(
        topology, PatternRequest{.kind = kind,
                                 .first = first,
                                 .last = static_cast<std::uint16_t>(first + 2 + any(random) % 12),
                                 .words = 1 + any(random) % 9,
                                 .transfers = 1 + any(random) % 40,
                                 .seed = any(random)});
    // A drawn combination may be refused by the pattern maker; that trial is passed over, since
    // the document format is the subject here.
    if (!pattern) continue;
    auto compiled = compile_exchange(topology, *pattern);
    ASSERT_TRUE(compiled);
    // Sets the roles before the document is written. They stay in the program set expected at the
    // end, so the reader has to bring them back.
    label_compiled_exchange(*compiled, pattern->size());
    const Finding warning{Severity::Warning, FindingKind::PlaceholderAddress, 9, 3, 1, 2, {}, "w"};
    // Holds either no warning or one copy, so both shapes of the document can occur.
    const std::vector<Finding> warnings(any(random) % 2, warning);
    std::string written;
    write_compiled_exchange(written, *compiled, warnings);

    const Json json = Json::parse(written);
    // An exchange without a horizon is expected to be written as 0, not left out.
    EXPECT_EQ(json["horizon"], compiled->programs.horizon.value_or(0));
    // The sizes must match before the loop indexes both lists with the same counter.
    ASSERT_EQ(json["placements"].size(), compiled->placements.size());
    for (std::size_t i = 0; i < compiled->placements.size(); ++i) {
      const TransferPlacement& p = compiled->placements[i];
      // Comparing the whole object, not one key at a time, also catches a key added beyond these
      // four.
      EXPECT_EQ(json["placements"][i], (Json{{"offset", p.offset},
                                             {"send_start", p.send_start},
                                             {"send_end", p.send_end},
                                             {"receiver_ends", p.receiver_ends}}));
    }
    const ExchangeFigures& f = compiled->figures;
    // The ratio is compared exactly, which works because doubles are written so that they read
    // back to the same value.
    EXPECT_EQ(json["figures"], (Json{{"lower_bound", f.lower_bound},
                                     {"ratio", f.ratio},
                                     {"total_words", f.total_words},
                                     {"largest_program_words", f.largest_program_words},
                                     {"largest_program_tile", f.largest_program_tile},
                                     {"optimal", f.optimal},
                                     {"bottleneck_tile", f.bottleneck_tile},
                                     {"bottleneck_busy", f.bottleneck_busy},
                                     {"binding_chain", f.binding_chain}}));
    // An empty list of warnings leaves the key out altogether.
    EXPECT_EQ(json.contains("warnings"), !warnings.empty());

    // The strict reader gets the complete document, so it has to accept the placements, figures
    // and warnings beside the programs.
    FormatResult<loomwire::ProgramSet> programs = read_program_set(written);
    ASSERT_TRUE(programs) << to_string(programs.error());
    loomwire::ProgramSet want = compiled->programs;
    want.title.clear();  // for pictures; not written
    EXPECT_EQ(*programs, want);
  }
}

TEST(LabelCompiledExchangeTest, NamesEveryProgramAndTitlesTheFigures) {
  const Topology topology = Topology::t1472();
  // The transfers go from tile 0 to 3 and from 3 to 9. Tile 3 both receives and sends but counts
  // once, which gives the "2 transfers on 3 tiles" in the title.
  const std::vector<Transfer> transfers = {{0, 0x10000, 5, {{3, 0x20000}}, {}},
                                           {3, 0x10000, 7, {{9, 0x30000}}, {}}};
  auto compiled = compile_exchange(topology, transfers);
  ASSERT_TRUE(compiled);
  label_compiled_exchange(*compiled, transfers.size());
  for (const TileProgram& program : compiled->programs.programs)
    EXPECT_EQ(program.role, "exchange");
  // The comparison stops before the horizon's value, so a change in the compiled schedule does not
  // break this test.
  EXPECT_TRUE(compiled->programs.title.starts_with("exchange: 2 transfers on 3 tiles, horizon "))
      << compiled->programs.title;
}

}  // namespace
}  // namespace loomwire::tool
