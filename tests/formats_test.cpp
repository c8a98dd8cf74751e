// The JSON forms: what is written reads back the same, over many generated lists and sets, and
// each way a document can be wrong is refused with the place and the rule.
#include "loomwire/formats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "loomwire/fields.hpp"

namespace loomwire {
namespace {

// Builds transfers whose fields are each in range for the reader, but which need not make sense
// together: a sender may be its own receiver, a tile may repeat, and entries of after may point
// beyond the list. Reading these back therefore also shows that the format checks single values
// and leaves relations between transfers alone.
std::vector<Transfer> random_transfers(std::mt19937& random, std::size_t count) {
  std::uniform_int_distribution<std::uint32_t> any;
  std::uniform_int_distribution<std::uint32_t> tile(0, 1471), small(0, 4);
  std::vector<Transfer> transfers(count);
  for (std::size_t i = 0; i < count; ++i) {
    Transfer& t = transfers[i];
    t.sender = static_cast<std::uint16_t>(tile(random));
    t.source_address = any(random);
    // The remainder is 0 to 4147, so adding one gives 1 to 4148, the range the reader accepts for
    // words.
    t.words = any(random) % 4148 + 1;
    // The count, 0 to 4, is drawn once in the loop's first clause, so lists without receivers
    // occur too. The loop for after works the same way and also covers the case where that key is
    // left out.
    for (std::uint32_t r = small(random); r > 0; --r)
      t.receivers.push_back({static_cast<std::uint16_t>(tile(random)), any(random)});
    for (std::uint32_t a = small(random); a > 0; --a) t.after.push_back(any(random));
  }
  return transfers;
}

TEST(Formats, TransferListsReadBackAsWritten) {
  std::mt19937 random(7);
  // A count of 0 covers the empty list, and 300 gives a document with many elements. The generator
  // is shared by all rounds, so changing one count changes the data of those after it.
  for (const std::size_t count : std::vector<std::size_t>{0, 1, 2, 17, 300}) {
    const std::vector<Transfer> transfers = random_transfers(random, count);
    std::string json;
    write_transfer_list(json, transfers);
    const auto read = read_transfer_list(json);
    ASSERT_TRUE(read.has_value()) << to_string(read.error());
    EXPECT_EQ(*read, transfers);
  }
}

// The bare array of a transfer list or layout (a request's argument) reads as the document's, its
// places named under the key it stands under.
TEST(Formats, BareArraysReadAsTheDocumentsList) {
  std::mt19937 random(19);
  for (const std::size_t count : std::vector<std::size_t>{0, 1, 5, 40}) {
    const std::vector<Transfer> transfers = random_transfers(random, count);
    std::string json;
    write_transfer_list(json, transfers);
    // Cuts the array out of the document by starting at the first bracket and dropping the final
    // brace. For {"transfers":[]} that is position 13 and length 16 - 13 - 1 = 2, giving "[]". It
    // relies on the list being the only member of the object.
    const std::string_view array =
        std::string_view(json).substr(json.find('['), json.size() - json.find('[') - 1);
    const auto read = read_transfer_array(array, "transfers");
    ASSERT_TRUE(read.has_value()) << to_string(read.error());
    EXPECT_EQ(*read, transfers);
    std::vector<LayoutEntry> layout;
    for (const Transfer& t : transfers) {
      // Each layout entry reuses its transfer's sender and address as the origin as well, which is
      // enough here since just the written form matters.
      layout.push_back({t.sender, t.source_address, t.words, t.sender, t.source_address});
    }
    std::string layout_json;
    write_layout(layout_json, layout);
    const std::size_t open = layout_json.find('[');
    // The second argument is the name that starts the places in error messages. It need not be the
    // key used in the document, as "expected" shows here.
    const auto read_layout = read_layout_array(
        std::string_view(layout_json).substr(open, layout_json.size() - open - 1), "expected");
    ASSERT_TRUE(read_layout.has_value()) << to_string(read_layout.error());
    EXPECT_EQ(*read_layout, layout);
  }
  const struct {
    const char* name;
    const char* json;
    const char* error;
  } rows[] = {
      {"element_field", R"([{"sender": 0, "words": 4294967296, "receivers": []}])",
       "transfers[0].words: must be an integer from 1 to 4148, not \"4294967296\""},
      {"receiver", R"([{"sender": 0, "words": 1, "receivers": [{"tile": 99999}]}])",
       "transfers[0].receivers[0].tile: must be an integer from 0 to 1471, not \"99999\""},
      {"repeated_key", R"([{"sender": 0, "sender": 1}])", "transfers[0]: repeated key \"sender\""},
      {"number", "7", "transfers: must be an array of transfer objects, not \"7\""},
      {"string", R"("list")",
       "transfers: must be an array of transfer objects, not the string \"list\""},
      {"object", "{}", "transfers: must be an array of transfer objects, not an object"},
      {"not_json", "[{]", "transfers: not JSON: "},
      {"empty", "", "transfers: the input is empty"},
      {"after", "[] []", "transfers: unexpected content after the document"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = read_transfer_array(row.json, "transfers");
    ASSERT_FALSE(read.has_value());
    // The parser's own words follow "not JSON: ".
    const std::string message = to_string(read.error());
    // Only as much of the message as the row spells out is compared, because the words after "not
    // JSON: " belong to the parser. For the other rows this means that extra text at the end would
    // go unnoticed.
    EXPECT_EQ(message.substr(0, std::string_view(row.error).size()), row.error);
  }
}

// The scanner tells a document refused for its nesting from one refused for anything else.
TEST(Formats, ScannerSaysWhenNestingIsTheFault) {
  // Each text gets a fresh scanner, and the result of the scan itself is dropped: the question is
  // just which reason the scanner gives for stopping.
  const auto too_deep = [](const std::string& text) {
    DocumentScanner scanner;
    (void)scanner.scan(text);
    return scanner.too_deep();
  };
  // The boundary is exact: MAX_NESTING open brackets are accepted and one more is refused.
  EXPECT_FALSE(too_deep(std::string(MAX_NESTING, '[') + std::string(MAX_NESTING, ']')));
  EXPECT_TRUE(too_deep(std::string(MAX_NESTING + 1, '[')));
  // The outer brace counts as a level, so MAX_NESTING further braces go one too deep. A brace
  // straight after a brace is not JSON either, yet nesting is what gets reported, so the scanner
  // judges depth before the grammar of objects.
  EXPECT_TRUE(too_deep("{\"a\": " + std::string(MAX_NESTING, '{')));
  EXPECT_FALSE(too_deep("[\"" + std::string(MAX_NESTING + 1, '[') + "\"]"));  // inside a string
  // The byte # stops the scan at position 1, before the run of brackets is reached, so the refusal
  // must not be put down to nesting.
  EXPECT_FALSE(too_deep("[#" + std::string(MAX_NESTING + 1, '[')));  // stopped before the depth
}

// The first transfer has an empty after and its key is left out, while the second has no receivers
// and still writes "receivers":[]. The reader demands receivers and does without after, so the two
// empty lists cannot be treated alike.
TEST(Formats, WrittenFormIsCompactAndLeavesOutEmptyAfter) {
  const std::vector<Transfer> transfers{
      {.sender = 0, .source_address = 335872, .words = 16, .receivers = {{5, 344064}}, .after = {}},
      {.sender = 5, .source_address = 1, .words = 2, .receivers = {}, .after = {0, 3}}};
  std::string json;
  write_transfer_list(json, transfers);
  EXPECT_EQ(
      json,
      R"({"transfers":[{"sender":0,"source_address":335872,"words":16,"receivers":[{"tile":5,)"
      R"("address":344064}]},{"sender":5,"source_address":1,"words":2,"receivers":[],)"
      R"("after":[0,3]}]})");
}

// Both source_address and a receiver's address may be left out and then read as 0. The spaces
// around the document show that blanks before and after it are accepted.
TEST(Formats, MissingAddressesAreByteZero) {
  const auto read = read_transfer_list(
      R"( {"transfers": [{"sender": 3, "words": 4, "receivers": [{"tile": 9}]}]} )");
  ASSERT_TRUE(read.has_value()) << to_string(read.error());
  EXPECT_EQ(
      *read,
      (std::vector<Transfer>{
          {.sender = 3, .source_address = 0, .words = 4, .receivers = {{9, 0}}, .after = {}}}));
}

TEST(Formats, BadTransferListsNameThePlaceAndTheRule) {
  // Each row holds one kind of fault with the full message expected. Faults in the text itself
  // give a byte position, and faults in a value give a path such as transfers[0].receivers[1]. In
  // "cut_off" the text is 15 bytes long, so byte 15 is its end; in "deep" the 65th bracket stands
  // at byte 64.
  const struct {
    const char* name;
    // These are std::string and not const char* because one row carries a zero byte inside the
    // document, which a C string would cut off, and others are put together from repeated
    // characters.
    std::string json, error;
  } rows[] = {
      {"empty", "", "the input is empty"},
      {"blank", " \n\t\r ", "the input is empty"},
      {"not_object", "[]", "the document must be a JSON object"},
      {"scalar", "12", "the document must be a JSON object"},
      {"cut_off", R"({"transfers": [)", "at byte 15: not JSON: the input ends inside the document"},
      {"trailing", R"({"transfers": []} x)", "at byte 18: unexpected content after the document"},
      {"trailing_nul", std::string(R"({"transfers":[]})") + '\0' + "garbage",
       "at byte 16: unexpected content after the document"},
      {"deep", std::string(65, '[') + std::string(65, ']'),
       "at byte 64: nested deeper than 64 levels"},
      {"missing_list", "{}", "missing key \"transfers\""},
      {"unknown_top", R"({"transfers": [], "x": 1})", "unknown key \"x\""},
      {"misspelt_top", R"({"transfer": []})",
       "unknown key \"transfer\"; did you mean \"transfers\"?"},
      {"misspelt_field", R"({"transfers": [{"sender": 0, "word": 1, "receivers": []}]})",
       "transfers[0]: unknown key \"word\"; did you mean \"words\"?"},
      {"repeated_top", R"({"transfers": [], "transfers": []})", "repeated key \"transfers\""},
      {"list_not_array", R"({"transfers": {}})",
       "transfers: must be an array of transfer objects, not an object"},
      {"transfer_not_object", R"({"transfers": [[]]})",
       "transfers[0]: must be an object, not an array"},
      {"missing_sender", R"({"transfers": [{"words": 1, "receivers": []}]})",
       "transfers[0]: missing key \"sender\""},
      {"missing_receivers", R"({"transfers": [{"sender": 1, "words": 1}]})",
       "transfers[0]: missing key \"receivers\""},
      {"sender_fraction", R"({"transfers": [{"sender": 1.5, "words": 1, "receivers": []}]})",
       "transfers[0].sender: must be an integer from 0 to 1471, not \"1.5\""},
      {"sender_past_field", R"({"transfers": [{"sender": 65536, "words": 1, "receivers": []}]})",
       "transfers[0].sender: must be an integer from 0 to 1471, not \"65536\""},
      {"words_string", R"({"transfers": [{"sender": 1, "words": "16", "receivers": []}]})",
       "transfers[0].words: must be an integer from 1 to 4148, not the string \"16\""},
      {"words_negative", R"({"transfers": [{"sender": 1, "words": -1, "receivers": []}]})",
       "transfers[0].words: must be an integer from 1 to 4148, not \"-1\""},
      {"words_huge", R"({"transfers": [{"sender": 1, "words": 1e999, "receivers": []}]})",
       "transfers[0].words: must be an integer from 1 to 4148, not \"1e999\""},
      {"words_null", R"({"transfers": [{"sender": 1, "words": null, "receivers": []}]})",
       "transfers[0].words: must be an integer from 1 to 4148, not null"},
      {"receiver_tile",
       R"({"transfers": [{"sender": 1, "words": 1, "receivers": [{}, {"tile": true}]}]})",
       "transfers[0].receivers[0]: missing key \"tile\""},
      {"receiver_repeated",
       R"({"transfers": [{"sender": 1, "words": 1, "receivers": [{"tile": 2, "tile": 3}]}]})",
       "transfers[0].receivers[0]: repeated key \"tile\""},
      {"address_past_field",
       R"({"transfers": [{"sender": 1, "words": 1, "receivers": [{"tile": 2, "address": 4294967296}]}]})",
       "transfers[0].receivers[0].address: must be an integer from 0 to 4294967295, not "
       "\"4294967296\""},
      {"after_entry",
       R"({"transfers": [{"sender": 1, "words": 1, "receivers": [], "after": [0, "x"]}]})",
       "transfers[0].after[1]: must be an integer from 0 to 4294967295, not the string \"x\""},
      {"key_escaped", "{\"transfers\": [{\"\\u001b]0;x\\u0007\": 1}]}",
       "transfers[0]: unknown key \"\\x1b]0;x\\x07\""},
      {"key_cut", "{\"transfers\": [{\"" + std::string(100, 'k') + "\": 1}]}",
       "transfers[0]: unknown key \"" + std::string(40, 'k') + "\"..."},
      {"raw_control", "{\"transfers\": [{\"a\tb\": 1}]}",
       "at byte 18: not JSON: a control character inside a string"},
      // Bytes that cannot be a document are refused before parsing, with their place.
      {"byte_order_mark", "\xEF\xBB\xBF{\"transfers\": []}",
       "at byte 0: not JSON: the input starts with a UTF-8 byte-order mark (the bytes EF BB BF), "
       "which JSON text does not have"},
      {"half_a_mark", "\xEF\xBB{\"transfers\": []}",
       "at byte 0: not JSON: unexpected byte \"\\xef\""},
      {"byte_outside_strings", "{\"transfers\": [] @}",
       "at byte 17: not JSON: unexpected byte \"@\""},
      {"stray_high_byte", "{\"transfers\": \x80[]}",
       "at byte 14: not JSON: unexpected byte \"\\x80\""},
      // Values beside the list are read whole: JSON, with no key repeated at any depth.
      {"layout_cut_object", R"({"transfers": [], "layout": [{]}})",
       "at byte 30: not JSON: The JSON document has an improper structure: missing or superfluous "
       "commas, braces, missing keys, etc."},
      {"layout_bad_atom", R"({"transfers": [], "layout": [tru, 1.2.3]})",
       "layout[0]: not a JSON value: \"tru\""},
      {"layout_bad_number", R"({"transfers": [], "layout": [true, 1.2.3]})",
       "layout[1]: not a JSON value: \"1.2.3\""},
      {"layout_leading_zero", R"({"transfers": [], "layout": [01]})",
       "layout[0]: not a JSON value: \"01\""},
      {"layout_repeated_key",
       R"({"transfers": [], "layout": [{"tile": 1, "words": 2, "tile": 3}]})",
       "layout[0]: repeated key \"tile\""},
      {"collective_repeated_key",
       R"({"transfers": [], "collective": {"kind": "shift", "x": {"a": [], "a": 1}}})",
       "collective.x: repeated key \"a\""},
      {"lone_high_surrogate", R"({"transfers": [], "collective": {"kind": "\ud800"}})",
       "at byte 49: not JSON: a string with an escape JSON does not have or a lone surrogate "
       "(\\ud800 to \\udfff unpaired)"},
      {"lone_low_surrogate", R"({"transfers": [], "collective": {"\udc00": 1}})",
       "at byte 43: not JSON: a string with an escape JSON does not have or a lone surrogate "
       "(\\ud800 to \\udfff unpaired)"},
  };
  // Ranges are judged on the written number and not after narrowing: 65536 as a sender would
  // become tile 0 in 16 bits, and 4294967296 as an address would become 0 in 32 bits. When a
  // document has several faults, the first one met is reported, as in "receiver_tile", where the
  // empty first receiver comes before the wrong type in the second.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = read_transfer_list(row.json);
    ASSERT_FALSE(read.has_value());
    // The whole message is compared, including how outside text is quoted: control bytes of a key
    // appear as \x1b, and a key of 100 characters is cut to 40 with dots after the closing quote.
    // Values are quoted as written, so 1e999 is shown as it stands.
    EXPECT_EQ(to_string(read.error()), row.error);
  }
}

// A key repeated among thousands is found at once, whatever its place: the reader keeps one bit
// per known key, so an object's keys cost the same however many there are.
TEST(Formats, RepeatedKeysAmongManyAreRefused) {
  std::string json = R"({"transfers": [{"sender": 1, "words": 1, "receivers": [)";
  // Each of these receivers ends with a comma, so the text is valid only with the object added
  // below. That object has index 5000, the place the error must name.
  for (int i = 0; i < 5000; ++i) json += R"({"tile": 2},)";
  json += R"({"tile": 2, "address": 0, "address": 4}]}]})";
  // The same key "tile" stands in each receiver without being a repeat, so the record of keys seen
  // has to start afresh for each object.
  const auto read = read_transfer_list(json);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(to_string(read.error()), "transfers[0].receivers[5000]: repeated key \"address\"");
}

// Covers the looser forms the reader takes. Words may be integers or hexadecimal strings, with
// either case for the x and the digits, and an older descriptive role is split in two: "exchange
// request" becomes role "xreq" with the old text as its description. The placements and figures
// leave no trace in the result.
TEST(Formats, ProgramSetsReadWordsAsIntegersOrHexStrings) {
  const auto read = read_program_set(R"({"horizon": 12, "programs": [
      {"role": "exchange request", "physical": 4, "instructions": [1, "0x43A00000", "0Xff"]},
      {"role": "sender", "description": "sends", "logical": 0, "physical": 1409,
       "instructions": []}],
      "packet_words": [{"what": "packet words", "physical": 4, "address": 328000, "words": [7]}],
      "placements": [{"offset": 0}], "figures": {"ratio": 1.0}})");
  ASSERT_TRUE(read.has_value()) << to_string(read.error());
  ProgramSet expected;
  expected.horizon = 12;
  // The first program has no "logical" key and must read as an empty optional, while the second
  // has 0, which is a real tile. Treating 0 as absent would mix the two up.
  expected.programs = {
      {.physical = 4,
       .logical = {},
       .words = {1, 0x43A00000, 0xFF},
       .role = "xreq",
       .description = "exchange request"},
      {.physical = 1409, .logical = 0, .words = {}, .role = "sender", .description = "sends"}};
  // The member stored is written under the key "packet_words", so the names in code and document
  // differ here.
  expected.stored = {{.what = "packet words", .physical = 4, .address = 328000, .words = {7}}};
  EXPECT_EQ(*read, expected);
}

// Placements and figures are not kept by this reader, but they are still checked as JSON: a
// repeated key or a number such as 1.0.0 in them refuses the document. A hexadecimal word may have
// up to eight digits, so the nine digits of 0x123456789 are too many for 32 bits.
TEST(Formats, BadProgramSetsNameThePlace) {
  const struct {
    const char* name;
    std::string json, error;
  } rows[] = {
      {"missing_programs", R"({"horizon": 1})", "missing key \"programs\""},
      {"missing_physical", R"({"programs": [{"instructions": []}]})",
       "programs[0]: missing key \"physical\""},
      {"word_too_large", R"({"programs": [{"physical": 0, "instructions": [4294967296]}]})",
       "programs[0].instructions[0]: must be a word: an integer from 0 to 4294967295 or \"0x\" "
       "and one to eight hexadecimal digits, not \"4294967296\""},
      {"word_hex_too_long", R"({"programs": [{"physical": 0, "instructions": ["0x123456789"]}]})",
       "programs[0].instructions[0]: must be a word: an integer from 0 to 4294967295 or \"0x\" "
       "and one to eight hexadecimal digits, not the string \"0x123456789\""},
      {"word_hex_bad", R"({"programs": [{"physical": 0, "instructions": ["0x12g"]}]})",
       "programs[0].instructions[0]: must be a word: an integer from 0 to 4294967295 or \"0x\" "
       "and one to eight hexadecimal digits, not the string \"0x12g\""},
      {"role_not_string", R"({"programs": [{"physical": 0, "role": 3, "instructions": []}]})",
       "programs[0].role: must be a string, not \"3\""},
      {"unknown_program_key", R"({"programs": [{"physical": 0, "instructions": [], "x": 0}]})",
       "programs[0]: unknown key \"x\""},
      {"stored_missing_words", R"({"programs": [], "packet_words": [{"physical": 0}]})",
       "packet_words[0]: missing key \"words\""},
      {"placements_repeated_key", R"({"programs": [], "placements": [{"offset": 0, "offset": 1}]})",
       "placements[0]: repeated key \"offset\""},
      {"figures_repeated_key", R"({"programs": [], "figures": {"ratio": 1.0, "ratio": 2.0}})",
       "figures: repeated key \"ratio\""},
      {"figures_not_json", R"({"programs": [], "figures": {"ratio": 1.0.0}})",
       "figures.ratio: not a JSON value: \"1.0.0\""},
      {"role_lone_surrogate", R"({"programs": [{"physical": 0, "role": "\ud800x"}]})",
       "at byte 47: not JSON: a string with an escape JSON does not have or a lone surrogate "
       "(\\ud800 to \\udfff unpaired)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = read_program_set(row.json);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(to_string(read.error()), row.error);
  }
}

// A document scanned in pieces, however it is cut, stops where the whole is refused, and the
// readers refuse a text cut there with the same error: so a reader of a stream may stop early.
TEST(Formats, ScanningInPiecesStopsWhereTheWholeIsRefused) {
  // The documents cover each moment at which a scan can end: accepted in full, stopped at a byte
  // in the middle, or refused at the end because the text is cut off or blank. The marks at the
  // start matter because their bytes may arrive in different pieces.
  const std::string documents[] = {
      R"({"transfers": [{"sender": 1, "words": 1, "receivers": []}]})",
      std::string(200, '['),
      "\xEF\xBB\xBF{}",
      "\xEF{}",
      R"({"transfers": []} {})",
      "{\"a\": \"b\x01\"}",
      R"({"transfers": [] # })",
      R"({"transfers": [)",
      "   ",
  };
  std::mt19937 random(11);
  for (const std::string& document : documents) {
    SCOPED_TRACE(document.substr(0, 20));
    DocumentScanner whole;
    (void)whole.scan(document);
    // Some faults show up only when the input is over, such as an unclosed bracket or a blank
    // text, so the verdict has to be taken from finish and not from scan alone. It is empty for an
    // accepted document.
    const std::optional<FormatError> expected = whole.finish();
    for (int round = 0; round < 50; ++round) {
      DocumentScanner pieces;
      std::size_t at = 0;
      while (at < document.size() && !pieces.failed()) {
        // Pieces are 1 to 5 bytes long, and the minimum keeps the last one within the document.
        const std::size_t length = std::min<std::size_t>(document.size() - at, random() % 5 + 1);
        (void)pieces.scan(std::string_view(document).substr(at, length));
        at += length;
      }
      // The complete error is compared, its place included, so positions must count from the start
      // of the document and not from the start of a piece.
      EXPECT_EQ(pieces.finish(), expected);
      // What a stream reader holds when it stops is refused as the whole document is.
      const auto read = read_transfer_list(std::string_view(document).substr(0, at));
      // Only scans that stopped early are compared with the reader. The text up to at then
      // includes the offending byte and the rest of its piece, and that much has to be enough for
      // the reader to give the same error.
      if (pieces.failed()) {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), *expected);
      }
    }
  }
}

// Formats - Writing collectives

// A collective's document, however it is cut into pieces, reads back as its transfers and
// layout, and its layout alone reads back too.
TEST(CollectiveDocumentTest, PiecesReadBackAsTheCollective) {
  const Topology topology = Topology::t1472();
  struct Row {
    const char* name;
    CollectiveRequest request;
  };
  // Tile numbers 0 to 1471 in order, of which the first 300 make up the large case: an all-gather
  // among 300 tiles has 300 times 300 layout entries.
  std::vector<std::uint16_t> all(1472);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i);
  std::vector<std::uint16_t> some(all.begin(), all.begin() + 300);
  const Row rows[] = {
      {"relayed_gather",
       {.kind = CollectiveKind::Gather,
        .tiles = {5, 9, 2, 40},
        .words = 3,
        .algorithm = CollectiveAlgorithm::BinomialTree}},
      // 90,000 layout entries: several pieces.
      {"all_gather_300",
       {.kind = CollectiveKind::AllGather,
        .tiles = some,
        .algorithm = CollectiveAlgorithm::RecursiveDoubling}},
      {"broadcast_one_tile", {.kind = CollectiveKind::Broadcast, .tiles = {7}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto collective = plan_collective(topology, row.request);
    ASSERT_TRUE(collective.has_value());
    std::string document;
    std::vector<std::size_t> pieces;
    // The callback copies each piece into document, since a string_view does not own its bytes.
    // The sizes are kept separately because the joined text no longer shows where it was cut.
    write_collective(*collective, row.request.kind, [&](std::string_view piece) {
      document += piece;
      pieces.push_back(piece.size());
    });
    // Every piece but the last is whole; a piece is never held much longer than that.
    ASSERT_FALSE(pieces.empty());
    // Written as i + 1 < size so that the last piece is left out without subtracting from an
    // unsigned size. The last piece may be short, so it has no lower bound here.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      EXPECT_GE(pieces[i], DOCUMENT_PIECE_BYTES);
      // The allowance of 4096 bytes is for the element that carries a piece over the threshold, so
      // a piece may overshoot by less than that.
      EXPECT_LT(pieces[i], DOCUMENT_PIECE_BYTES + 4096);
    }
    // Bounds the last piece too, which the loop skips. If n pieces are each shorter than the
    // limit, the document is shorter than n times the limit, so n is at least the rounded-down
    // quotient plus one. An oversized last piece makes the count too small.
    EXPECT_GE(pieces.size(), document.size() / (DOCUMENT_PIECE_BYTES + 4096) + 1);
    // The same document goes through both readers, each of which takes its own list and passes
    // over the other.
    const auto transfers = read_transfer_list(document);
    ASSERT_TRUE(transfers.has_value()) << to_string(transfers.error());
    EXPECT_EQ(*transfers, collective->transfers);
    const auto layout = read_layout(document);
    ASSERT_TRUE(layout.has_value()) << to_string(layout.error());
    EXPECT_EQ(*layout, collective->layout);
    // The algorithm is taken from the planned collective and not from the request, because a
    // request may leave it unset, as the broadcast row does.
    const std::string about =
        "\"collective\":{\"kind\":\"" + std::string(collective_kind_name(row.request.kind)) +
        "\",\"algorithm\":\"" + std::string(collective_algorithm_name(collective->algorithm)) +
        "\",\"lower_bound\":" + std::to_string(collective->lower_bound);
    EXPECT_NE(document.find(about), std::string::npos) << document.substr(document.size() - 200);
    // A layout can also be written as a document of its own, without transfers, and the same
    // reader has to accept both forms.
    std::string alone;
    write_layout(alone, collective->layout);
    const auto layout_alone = read_layout(alone);
    ASSERT_TRUE(layout_alone.has_value());
    EXPECT_EQ(*layout_alone, collective->layout);
  }
}

// The exact bytes, which the `collective` command writes with a newline after them.
TEST(CollectiveDocumentTest, WritesTheDocumentCompactly) {
  // The collective is filled in by hand, not planned, so the expected bytes depend on the writer
  // alone and stay the same when planning changes.
  Collective collective;
  collective.algorithm = CollectiveAlgorithm::Ring;
  collective.transfers = {{.sender = 1,
                           .source_address = 8,
                           .words = 2,
                           .receivers = {{.tile = 2, .address = 16}},
                           .after = {0}}};
  collective.layout = {
      {.tile = 2, .address = 16, .words = 2, .origin_tile = 1, .origin_address = 8}};
  collective.lower_bound = 70;
  collective.horizon = 90;
  std::string document;
  write_collective(collective, CollectiveKind::AllGather,
                   [&](std::string_view piece) { document += piece; });
  EXPECT_EQ(document,
            R"({"transfers":[{"sender":1,"source_address":8,"words":2,"receivers":[{"tile":2,)"
            R"("address":16}],"after":[0]}],"layout":[{"tile":2,"address":16,"words":2,)"
            R"("origin_tile":1,"origin_address":8}],"collective":{"kind":"all-gather",)"
            R"("algorithm":"ring","lower_bound":70,"horizon":90}})");
  // An absent horizon drops its key entirely, whereas the emptied lists are still written as [].
  // The lower bound and algorithm keep their earlier values, which is why 70 and "ring" appear
  // again.
  collective.horizon.reset();
  collective.transfers.clear();
  collective.layout.clear();
  // Needed because the callback appends to the same string as before.
  document.clear();
  write_collective(collective, CollectiveKind::Shift,
                   [&](std::string_view piece) { document += piece; });
  EXPECT_EQ(document,
            R"({"transfers":[],"layout":[],"collective":{"kind":"shift","algorithm":"ring",)"
            R"("lower_bound":70}})");
}

// Formats - Writing

TEST(FormatsWriting, RolesReadInOldAndNewFormsAndWriteBackTheSame) {
  // A role in an old document could be a descriptive phrase. Reading maps the known phrases to a
  // short role and keeps the phrase as the description, so "command reader" gives role "combined".
  // An unknown role such as "router" passes through unchanged with an empty description.
  struct Row {
    const char* name;
    const char* document_role;         // the "role" member as written
    const char* document_description;  // nullptr: no "description" member
    const char* role;
    const char* description;
  };
  const Row rows[] = {
      {"new_sender", "sender", nullptr, "sender", ""},
      {"new_xreq", "xreq", "exchange request", "xreq", "exchange request"},
      {"old_xreq", "exchange request", nullptr, "xreq", "exchange request"},
      {"old_combined", "target issuing its own exchange request", nullptr, "combined",
       "target issuing its own exchange request"},
      {"old_command_reader", "command reader", nullptr, "combined", "command reader"},
      {"unknown_kept", "router", nullptr, "router", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string json = std::string(R"({"programs": [{"role": ")") + row.document_role + "\"";
    // A null description leaves the member out, which is a different input from an empty string.
    if (row.document_description != nullptr)
      json += std::string(R"(, "description": ")") + row.document_description + "\"";
    json += R"(, "physical": 4, "instructions": [1]}]})";
    const auto set = read_program_set(json);
    ASSERT_TRUE(set.has_value()) << to_string(set.error());
    EXPECT_EQ(set->programs[0].role, row.role);
    EXPECT_EQ(set->programs[0].description, row.description);
    std::string written;
    write_program_set(written, *set);
    // After one read the set is in the new form, and writing and reading it again must change
    // nothing. The two results are compared as a whole, so a failed second read also fails the
    // test.
    EXPECT_EQ(read_program_set(written), set);
  }
}

// Pins which members are left out: the title, an absent logical tile and an empty description. A
// logical tile of 0 and an empty instruction list are written. Words come out as decimal integers
// even if they were read from hexadecimal, so 0x43A00000 appears as 1134559232.
TEST(FormatsWriting, ProgramSetsWriteTheCanonicalForm) {
  ProgramSet set;
  set.title = "not written";
  set.horizon = 12;
  set.programs = {
      {.physical = 4,
       .logical = {},
       .words = {1, 0x43A00000},
       .role = "xreq",
       .description = "exchange \"request\""},
      {.physical = 1409, .logical = 0, .words = {}, .role = "sender", .description = ""}};
  set.stored = {{.what = "packet words", .physical = 4, .address = 328000, .words = {7}}};
  std::string written;
  write_program_set(written, set);
  EXPECT_EQ(written,
            R"({"horizon":12,"programs":[{"role":"xreq","description":"exchange \"request\"",)"
            R"("physical":4,"instructions":[1,1134559232]},{"role":"sender","logical":0,)"
            R"("physical":1409,"instructions":[]}],"packet_words":[{"what":"packet words",)"
            R"("physical":4,"address":328000,"words":[7]}]})");
  written.clear();
  // With nothing set, "programs" remains as the one key the reader insists on, so even this
  // smallest document can be read back.
  write_program_set(written, ProgramSet{});
  EXPECT_EQ(written, R"({"programs":[]})");
}

// Builds a set that survives a round trip: horizon and logical tile are each present about half
// the time, lists may be empty, and the title stays empty because the writers leave it out.
ProgramSet random_program_set(std::mt19937& random) {
  std::uniform_int_distribution<std::uint32_t> any;
  const auto text = [&] {
    std::string out;
    const std::uint32_t length = any(random) % 6;
    for (std::uint32_t i = 0; i < length; ++i) {
      // The characters are chosen to strain escaping: a quote, a backslash, line and tab controls,
      // another control byte and a slash. The last two bytes form one UTF-8 character but are
      // drawn singly, so the raw text may hold either half alone.
      constexpr std::string_view CHARS = "ab \"\\\n\t\x01/\xc3\xa9";
      out += CHARS[any(random) % CHARS.size()];
    }
    // Whole UTF-8 only: the readers take no other text.
    if (!out.empty() && static_cast<unsigned char>(out.back()) == 0xC3) out.pop_back();
    std::string whole;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto byte = static_cast<unsigned char>(out[i]);
      // Keeps the two bytes when they stand together and steps over the second. A half on its own
      // matches neither branch and is dropped, so the result may be shorter than the length drawn.
      if (byte == 0xC3 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) == 0xA9) {
        whole += "\xc3\xa9";
        ++i;
      } else if (byte < 0x80) {
        whole += out[i];
      }
    }
    return whole;
  };
  ProgramSet set;
  if (any(random) % 2 == 0) set.horizon = any(random);
  set.programs.resize(any(random) % 5);
  for (TileProgram& program : set.programs) {
    program.physical = static_cast<std::uint16_t>(any(random) % T1472_TILE_COUNT);
    if (any(random) % 2 == 0)
      program.logical = static_cast<std::uint16_t>(any(random) % T1472_TILE_COUNT);
    program.words.resize(any(random) % 7);
    for (Word& word : program.words) word = any(random);
    // Roles written as older descriptions read differently, by design; leave them out here.
    program.role = "r" + text();
    program.description = text();
  }
  set.stored.resize(any(random) % 3);
  for (StoredWords& stored : set.stored) {
    stored.what = text();
    stored.physical = static_cast<std::uint16_t>(any(random) % T1472_TILE_COUNT);
    stored.address = any(random);
    stored.words.resize(any(random) % 4);
    for (Word& word : stored.words) word = any(random);
  }
  return set;
}

// Whatever is written reads back to the same set, and the stream writer writes the same text
// as the string writer.
TEST(FormatsWriting, AnyProgramSetReadsBack) {
  // The fixed seed makes the 500 sets the same on each run, and the message on a failed read
  // includes the document, so a failure can be reproduced from the output.
  std::mt19937 random(11);
  for (int trial = 0; trial < 500; ++trial) {
    const ProgramSet set = random_program_set(random);
    std::string written;
    write_program_set(written, set);
    const auto read = read_program_set(written);
    ASSERT_TRUE(read.has_value()) << to_string(read.error()) << "\n" << written;
    EXPECT_EQ(*read, set);
    std::ostringstream stream;
    write_program_set(stream, set);
    // The stream writer is compared byte for byte instead of being read back, so the round trip
    // proved above covers it as well.
    EXPECT_EQ(stream.str(), written);
  }
}

// A compiled exchange's document reads back whole (warnings passed over) and as its program set
// (placements, figures and warnings passed over), and writing in pieces to a stream gives the
// same text, however large.
TEST(FormatsWriting, CompiledExchangesReadBackWholeAndAsTheirProgramSet) {
  std::mt19937 random(5);
  std::uniform_int_distribution<std::uint32_t> any;
  for (int trial = 0; trial < 100; ++trial) {
    CompiledExchange compiled;
    compiled.programs = random_program_set(random);
    compiled.programs.title.clear();
    compiled.programs.stored.clear();
    // The first trial may draw up to 19,999 placements to get a document long enough for writing
    // in pieces; the others have at most 3, which keeps the run short.
    compiled.placements.resize(any(random) % (trial == 0 ? 20000 : 4));
    for (TransferPlacement& placement : compiled.placements) {
      placement = {any(random), any(random), any(random), {any(random), any(random)}};
    }
    compiled.figures =
        ExchangeFigures(any(random), 1.0 / (1 + any(random) % 100), any(random), any(random));
    compiled.figures.binding_chain = {any(random), any(random)};
    // Reciprocals such as 1/3 have no exact short decimal form. The comparison of the whole
    // exchange below is exact, so the writer must give enough digits for the same double to come
    // back.
    compiled.figures.bottleneck_busy = 1.0 / (1 + any(random) % 1000);
    compiled.figures.optimal = any(random) % 2 == 0;
    Relocations& relocations = compiled.relocations;
    relocations.scheduler = any(random) % 2 == 0 ? Scheduler::Greedy : Scheduler::Optimized;
    for (std::uint32_t p = 0; p < compiled.programs.programs.size(); ++p) {
      const auto tile = compiled.programs.programs[p].logical;
      // Programs without a logical tile cannot have a relocation, since the reader refuses a site
      // whose program has none. Of the others, about half are taken, so tables of different
      // lengths occur.
      if (!tile || any(random) % 2 == 0) continue;
      relocations.order.push_back(any(random));
      relocations.words.push_back(any(random));
      relocations.sites.push_back({p, any(random)});
      // The tile is taken from the program and not drawn at random because the document does not
      // carry it: the reader works it out from the program that the site points to.
      relocations.tiles.push_back(*tile);
      // Pushed after the site itself, so it holds the number of sites so far: 1 after the first
      // entry, 2 after the second. first_after follows the same pattern for after, and the order
      // of these pushes must stay as it is.
      relocations.first_site.push_back(static_cast<std::uint32_t>(relocations.sites.size()));
      relocations.after.push_back(any(random));
      relocations.first_after.push_back(static_cast<std::uint32_t>(relocations.after.size()));
    }
    // The message contains double quotes, so writing it without escaping would break the document
    // for both readers below.
    const Finding warning{Severity::Warning, FindingKind::PlaceholderAddress, 3, {}, 1, {}, {},
                          "at \"0x0\""};
    const std::vector<Finding> warnings(any(random) % 3, warning);
    std::string written;
    write_compiled_exchange(written, compiled, warnings);
    const auto read = read_program_set(written);
    ASSERT_TRUE(read.has_value()) << to_string(read.error());
    ProgramSet named = compiled.programs;  // a program without a role is an exchange's
    for (TileProgram& program : named.programs) {
      if (program.role.empty()) program.role = "exchange";
    }
    EXPECT_EQ(*read, named);
    const auto whole = read_compiled_exchange(written);
    ASSERT_TRUE(whole.has_value()) << to_string(whole.error());
    // The expected value carries no warnings, since neither reader returns them. Just the programs
    // are replaced by the adjusted copy, while placements, figures and relocations must come back
    // exactly.
    CompiledExchange expected = compiled;
    expected.programs = named;
    EXPECT_EQ(*whole, expected);
    std::ostringstream stream;
    write_compiled_exchange(stream, compiled, warnings);
    EXPECT_EQ(stream.str(), written);
  }
}

// What a compiled exchange's reader refuses beyond a program set's faults, with the place.
TEST(FormatsReading, CompiledExchangeFaults) {
  const std::string programs = R"("programs":[{"physical":0,"logical":0,"instructions":[]}])";
  const std::string placements =
      R"("placements":[{"offset":0,"send_start":1,"send_end":2,"receiver_ends":[3]}])";
  const std::string figures =
      R"("figures":{"lower_bound":1,"ratio":1.5,"total_words":2,"largest_program_words":2,)"
      R"("largest_program_tile":0,"optimal":false,"bottleneck_tile":0,"bottleneck_busy":0.5,)"
      R"("binding_chain":[]})";
  // Only the sites vary between cases. They are one flat list of program and word index pairs, so
  // [0,0] is a single site in program 0 at word 0, and a list of odd length cannot be split.
  const auto relocations = [](const std::string& sites) {
    return R"("relocations":{"scheduler":"optimized","order":[0],"words":[1],"first_site":[0,1],)"
           R"("sites":)" +
           sites + R"(,"first_after":[0,0],"after":[]})";
  };
  // The cases are joined from the valid parts above, so that each differs from the whole document
  // in one respect or stops at the part under test. In "site_past_programs" the second pair starts
  // at flat index 2 and names program 1, while the document has just program 0, so the place given
  // is sites[2].
  const struct {
    const char* name;
    std::string json;
    std::string error;
  } cases[] = {
      {"whole",
       "{" + programs + "," + placements + "," + figures + "," + relocations("[0,0]") + "}", ""},
      {"no_placements", "{" + programs + "," + figures + "," + relocations("[0,0]") + "}",
       "a program set without \"placements\" and \"figures\" is not a compiled exchange (what "
       "compile --json writes)"},
      {"no_relocations", "{" + programs + "," + placements + "," + figures + "}",
       "the compiled exchange has no \"relocations\" (it was written before compiled documents "
       "carried their relocation table); compile its list again"},
      {"odd_sites",
       "{" + programs + "," + placements + "," + figures + "," + relocations("[0]") + "}",
       "relocations.sites: must hold pairs of a program and a word index"},
      {"site_past_programs",
       "{" + programs + "," + placements + "," + figures + "," + relocations("[0,0,1,0]") + "}",
       "relocations.sites[2]: must be the index of a program with a logical tile"},
      {"bad_scheduler",
       "{" + programs + "," + placements + "," + figures + "," +
           R"("relocations":{"scheduler":"fast","order":[],"words":[],"first_site":[0],"sites":[],)"
           R"("first_after":[0],"after":[]}})",
       "relocations.scheduler: must be \"greedy\" or \"optimized\""},
      {"ratio_not_number",
       "{" + programs + "," + placements + R"(,"figures":{"lower_bound":1,"ratio":"x"}})",
       "figures.ratio: must be a number, not the string \"x\""},
      {"placement_key_missing", "{" + programs + R"(,"placements":[{"offset":0}]})",
       "placements[0]: missing key \"send_start\""},
  };
  for (const auto& c : cases) {
    const auto read = read_compiled_exchange(c.json);
    // An empty error text marks the one valid document. It shows that the shared parts are
    // accepted together, without which the refusals below could come from a slip in those parts.
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << c.name << ": " << to_string(read.error());
      // No "tiles" key stands in the document: the 0 comes from the logical tile of the program
      // named by the site.
      EXPECT_EQ(read->relocations.tiles, std::vector<std::uint16_t>{0}) << c.name;
      EXPECT_EQ(read->placements.at(0).receiver_ends, std::vector<std::uint32_t>{3}) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      // Some of these documents also lack figures or relocations, and still the bad value is what
      // gets reported. Faults inside a member therefore come ahead of the check that all the
      // members are there.
      EXPECT_EQ(to_string(read.error()), c.error) << c.name;
    }
  }
}

TEST(FormatsWriting, TransferListsWrittenToAStreamMatchAndReadBack) {
  std::mt19937 random(9);
  std::uniform_int_distribution<std::uint32_t> any;
  // The list is long so that the stream writer has much more than one short document to pass on;
  // its output must still match the string writer's byte for byte.
  std::vector<Transfer> transfers(30000);
  for (Transfer& t : transfers) {
    t.sender = static_cast<std::uint16_t>(any(random) % T1472_TILE_COUNT);
    // The remainder starts at 0, so one is added to give 1 up to and including MAX_EXCHANGE_WORDS.
    t.words = 1 + any(random) % MAX_EXCHANGE_WORDS;
    t.receivers = {{static_cast<std::uint16_t>(any(random) % T1472_TILE_COUNT), any(random)}};
    if (any(random) % 4 == 0) t.after = {any(random)};
  }
  std::string written;
  write_transfer_list(written, transfers);
  std::ostringstream stream;
  write_transfer_list(stream, transfers);
  EXPECT_EQ(stream.str(), written);
  // Comparing the reader's result directly with the list requires both a successful read and equal
  // contents.
  EXPECT_EQ(read_transfer_list(written), transfers);
}

// The top-level keys of one compact JSON object, in order (values skipped by bracket depth).
std::vector<std::string> object_keys(std::string_view json) {
  // For {"a":[1,{"b":2}],"c":"d"} the result is a and c: b stands at a deeper level, and d is a
  // string in the place of a value.
  std::vector<std::string> keys;
  int depth = 0;
  bool in_string = false, escaped = false, key_next = false;
  std::string current;
  for (const char c : json) {
    if (in_string) {
      // A character after a backslash is skipped, so an escaped quote does not end the string and
      // brackets inside strings never reach the depth count.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (key_next) keys.push_back(current);
        // Cleared once a key has been read, so that a string value after the colon is not taken
        // for another key. The next comma at depth 1 sets it again.
        key_next = false;
      } else if (key_next) {
        current += c;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      current.clear();
    } else if (c == '{' || c == '[') {
      // A key may follow only when this bracket opens the outermost object. Any deeper bracket
      // clears the flag, and so does an outermost array.
      key_next = ++depth == 1 && c == '{';
    } else if (c == '}' || c == ']') {
      // Callers may pass text that runs on after the object. The closing brackets left over take
      // the depth below zero without adding keys, but a further object after a comma would have
      // its keys added, so the lists passed in hold a single element.
      --depth;
    } else if (c == ',' && depth == 1) {
      key_next = true;
    }
  }
  return keys;
}

template <DescribedType T>
std::vector<std::string> described_keys(const T& value) {
  // Walks the description in JSON order and leaves out fields never written and optionals without
  // a value. It does not look at lists that are left out when empty, so the value passed in must
  // have those filled.
  std::vector<std::string> keys;
  for (const std::size_t index : Described<T>::json_order) {
    visit_field<T>(index, [&](const auto& info) {
      if (info.presence == Presence::Never) return;
      // The test is made at compile time for each field, since only optional members have
      // has_value and the call would not compile for the rest.
      if constexpr (requires { info.of(value).has_value(); }) {
        if (!info.of(value).has_value()) return;
      }
      keys.emplace_back(info.key);
    });
  }
  return keys;
}

// What the writers write and what the value descriptions say agree on the keys and their order.
TEST(FormatsWriting, KeysComeInTheDescribedOrder) {
  ExchangeFigures figures;
  figures.binding_chain = {1, 2};
  std::string figures_text;
  write_figures(figures_text, figures);
  EXPECT_EQ(object_keys(figures_text), described_keys(figures));

  // The after list must not be empty here: the writer would drop its key, while described_keys
  // would still report it.
  const std::vector<Transfer> transfers = {{3, 16, 5, {{9, 32}}, {0}}};
  std::string transfer_text;
  write_transfer_list(transfer_text, transfers);
  const std::string_view list(transfer_text);
  // Starting one past the bracket puts the element's own brace first, which makes the transfer the
  // outermost object for object_keys. The text after the element is just closing brackets.
  EXPECT_EQ(object_keys(list.substr(list.find("[{") + 1)), described_keys(transfers[0]));

  const std::vector<LayoutEntry> layout = {{9, 32, 5, 3, 16}};
  std::string layout_text;
  write_layout(layout_text, layout);
  const std::string_view entries(layout_text);
  EXPECT_EQ(object_keys(entries.substr(entries.find("[{") + 1)), described_keys(layout[0]));
}

// A decoded word's form over many seeded words: the operands are exactly its kind's, each equal to
// the decoded field, and the word, advance and text are those of the word.
TEST(FormatsWriting, DecodedWordsWriteTheirKindsOperands) {
  std::mt19937 random(31);
  // The fixed words come first so that the extremes and a few known instructions are covered
  // whatever the generator gives. One of them has a negative immediate, -1545, to check the sign
  // in the written operand.
  std::vector<Word> words = {0,
                             0xFFFFFFFFU,
                             delay(134),
                             delay_pic(48, 1, 81920),
                             *encode_ld32_m_immediate(3, 11, 15, 7),
                             *encode_add_m_immediate(8, 2, -1545)};
  for (int i = 0; i < 2000; ++i) words.push_back(static_cast<Word>(random()));
  for (const Word word : words) {
    const DecodedInstruction d = decode(word);
    std::string text;
    write_decoded(text, d);
    SCOPED_TRACE(text);
    EXPECT_EQ(object_keys(text), (std::vector<std::string>{"word", "kind", "mnemonic", "operands",
                                                           "advance", "text"}));
    EXPECT_TRUE(text.starts_with("{\"word\":" + std::to_string(word) + ",\"kind\":\"" +
                                 std::string(kind_id(d.kind)) + "\""));
    EXPECT_EQ(instruction_kind_from_id(kind_id(d.kind)), d.kind);
    // The 11 is the length of "operands": with its quotes and colon, so the position lands on the
    // opening brace. The first closing brace after it ends the operands, because they are plain
    // numbers with nothing nested.
    const std::size_t from = text.find("\"operands\":") + 11;
    const std::string operands = text.substr(from, text.find('}', from) - from + 1);
    std::string expected = "{";
    // Builds the expected object from the kind's operand keys, looking each one up among the
    // described fields. The order follows operand_keys, and a key with no matching field would be
    // absent here and show up as a difference.
    for (const std::string_view key : operand_keys(d.kind)) {
      for_each_field<DecodedInstruction>([&](const auto& info) {
        if (info.key != key) return;
        // A length above 1 means that something follows the opening brace, so a comma is needed; a
        // kind without operands stays as {}.
        if (expected.size() > 1) expected += ',';
        // Widening to 64 signed bits lets one expression print negative immediates and large
        // unsigned values alike, as both fit.
        expected +=
            "\"" + std::string(key) + "\":" + std::to_string(static_cast<std::int64_t>(info.of(d)));
      });
    }
    EXPECT_EQ(operands, expected + "}");
    // The commas on both sides make the match exact; without the second one, an advance of 1 would
    // also be found in 13.
    EXPECT_NE(text.find(",\"advance\":" + std::to_string(instruction_advance(word)) + ","),
              std::string::npos);
  }
  // The lookup takes the written id and not the enumerator's own spelling, so the CamelCase form
  // is refused.
  EXPECT_EQ(instruction_kind_from_id("PlainDelay"), std::nullopt);
  EXPECT_EQ(instruction_kind_from_id("plain_delay"), InstructionKind::PlainDelay);
}

// The whole-string collective is the streamed one, piece for piece.
TEST(CollectiveDocumentTest, WholeStringIsThePiecesJoined) {
  const Topology topology = Topology::t1472();
  const auto collective = plan_collective(
      topology, CollectiveRequest{.kind = CollectiveKind::Gather, .tiles = {4, 9, 17}, .words = 3});
  ASSERT_TRUE(collective);
  std::string pieces;
  write_collective(*collective, CollectiveKind::Gather,
                   [&pieces](std::string_view piece) { pieces += piece; });
  std::string whole;
  // This overload takes the output string first, where the other takes a callback last. The
  // comparison covers the joined bytes and says nothing about where the pieces were cut.
  write_collective(whole, *collective, CollectiveKind::Gather);
  EXPECT_EQ(whole, pieces);
}

}  // namespace
}  // namespace loomwire
