#include "exchange_json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace loomwire::tool {
namespace {

std::optional<std::vector<Transfer>> read_transfers(const std::string& text, std::string& problem) {
  const std::optional<nlohmann::json> document = parse_json_strictly(text, problem);
  if (!document) return std::nullopt;
  return transfers_from_json(*document, problem);
}

TEST(TransfersFromJsonTest, ReadsTheDocumentedFormWithItsDefaults) {
  const struct {
    const char* name;
    std::string text;
    std::vector<Transfer> want;
  } rows[] = {
      {"documented_example",
       R"({"transfers": [
            {"sender": 0, "source_address": 335872, "words": 16,
             "receivers": [{"tile": 5, "address": 344064}, {"tile": 9, "address": 344064}]},
            {"sender": 5, "source_address": 344064, "words": 16,
             "receivers": [{"tile": 7, "address": 348160}], "after": [0]}]})",
       {{0, 335872, 16, {{5, 344064}, {9, 344064}}, {}}, {5, 344064, 16, {{7, 348160}}, {0}}}},
      {"defaults",
       R"({"transfers": [{"sender": 3, "words": 1, "receivers": [{"tile": 4}]}]})",
       {{3, 0, 1, {{4, 0}}, {}}}},
      {"largest_numbers",
       R"({"transfers": [{"sender": 65535, "source_address": 4294967295, "words": 4294967295,
            "receivers": [{"tile": 65535, "address": 4294967295}], "after": [4294967295]}]})",
       {{65535, 4294967295U, 4294967295U, {{65535, 4294967295U}}, {4294967295U}}}},
      {"no_transfers", R"({"transfers": []})", {}},
      {"no_receivers_left_to_the_compiler",
       R"({"transfers": [{"sender": 1, "words": 2, "receivers": []}]})",
       {{1, 0, 2, {}, {}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string problem;
    const std::optional<std::vector<Transfer>> got = read_transfers(row.text, problem);
    ASSERT_TRUE(got.has_value()) << problem;
    EXPECT_EQ(*got, row.want);
    EXPECT_EQ(problem, "");
  }
}

TEST(TransfersFromJsonTest, RefusesEveryMalformedDocumentNamingThePlaceAndKey) {
  const std::string u32 = "expected an integer from 0 to 4294967295";
  const std::string u16 = "expected an integer from 0 to 65535";
  const std::string one = R"("sender": 0, "words": 1, "receivers": [{"tile": 1}])";
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } rows[] = {
      {"not_an_object", "[]", "expected an object"},
      {"no_transfers", "{}", "transfers: missing"},
      {"unknown_top_key", R"({"transfers": [], "programs": []})", "unknown key \"programs\""},
      {"transfers_not_an_array", R"({"transfers": {}})", "transfers: expected an array"},
      {"transfer_not_an_object", R"({"transfers": [7]})", "transfers[0]: expected an object"},
      {"unknown_key", "{\"transfers\": [{" + one + "}, {" + one + ", \"word\": 3}]}",
       "transfers[1]: unknown key \"word\""},
      {"missing_sender", R"({"transfers": [{"words": 1, "receivers": []}]})",
       "transfers[0].sender: missing"},
      {"missing_words", R"({"transfers": [{"sender": 1, "receivers": []}]})",
       "transfers[0].words: missing"},
      {"missing_receivers", R"({"transfers": [{"sender": 1, "words": 1}]})",
       "transfers[0].receivers: missing"},
      {"sender_past_16_bits", R"({"transfers": [{"sender": 65536, "words": 1, "receivers": []}]})",
       "transfers[0].sender: " + u16},
      {"fraction", R"({"transfers": [{"sender": 1, "words": 3.5, "receivers": []}]})",
       "transfers[0].words: " + u32},
      {"whole_fraction", R"({"transfers": [{"sender": 1, "words": 3.0, "receivers": []}]})",
       "transfers[0].words: " + u32},
      {"words_past_32_bits",
       R"({"transfers": [{"sender": 1, "words": 4294967296, "receivers": []}]})",
       "transfers[0].words: " + u32},
      {"negative_address",
       R"({"transfers": [{"sender": 1, "words": 1, "source_address": -4, "receivers": []}]})",
       "transfers[0].source_address: " + u32},
      {"number_as_text", R"({"transfers": [{"sender": "1", "words": 1, "receivers": []}]})",
       "transfers[0].sender: " + u16},
      {"receivers_not_an_array", R"({"transfers": [{"sender": 1, "words": 1, "receivers": 4}]})",
       "transfers[0].receivers: expected an array"},
      {"receiver_unknown_key",
       R"({"transfers": [{"sender": 1, "words": 1, "receivers": [{"tile": 2}, {"tiles": 3}]}]})",
       "transfers[0].receivers[1]: unknown key \"tiles\""},
      {"receiver_without_tile",
       R"({"transfers": [{"sender": 1, "words": 1, "receivers": [{"address": 0}]}]})",
       "transfers[0].receivers[0].tile: missing"},
      {"receiver_address_true",
       R"({"transfers": [{"sender": 1, "words": 1, "receivers": [{"tile": 2, "address": true}]}]})",
       "transfers[0].receivers[0].address: " + u32},
      {"after_not_an_array", "{\"transfers\": [{" + one + ", \"after\": 0}]}",
       "transfers[0].after: expected an array"},
      {"after_negative", "{\"transfers\": [{" + one + ", \"after\": [1, -1]}]}",
       "transfers[0].after[1]: " + u32},
      {"repeated_key",
       R"({"transfers": [{"sender": 1, "sender": 2, "words": 1, "receivers": []}]})",
       "transfers[0]: repeated key \"sender\""},
      {"repeated_receiver_key",
       "{\"transfers\": [{" + one +
           R"(}, {"sender": 1, "words": 1, "receivers": [{"tile": 2}, {"tile": 2, "tile": 3}]}]})",
       "transfers[1].receivers[1]: repeated key \"tile\""},
      {"repeated_top_key", R"({"transfers": [], "transfers": []})", "repeated key \"transfers\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string problem;
    EXPECT_EQ(read_transfers(row.text, problem), std::nullopt);
    EXPECT_EQ(problem, row.want);
  }
}

TEST(ParseJsonStrictlyTest, KeysMayRepeatAcrossObjectsButNotWithinOne) {
  std::string problem;
  EXPECT_TRUE(parse_json_strictly(R"([{"a": 1}, {"a": 2}, {"b": {"a": 3}, "a": 4}])", problem));
  EXPECT_EQ(problem, "");
  EXPECT_FALSE(parse_json_strictly(R"({"x": {"a": [1, {"c": 1, "c": 2}]}})", problem));
  EXPECT_EQ(problem, "x.a[1]: repeated key \"c\"");
}

TEST(ParseJsonStrictlyTest, RefusesTextThatIsNotJsonAndNestingTooDeep) {
  std::string problem;
  EXPECT_FALSE(parse_json_strictly("{\"a\": ", problem));
  EXPECT_EQ(problem.rfind("not JSON: ", 0), 0U) << problem;
  for (const std::size_t depth : {65U, 200000U}) {
    problem.clear();
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_FALSE(parse_json_strictly(deep, problem));
    EXPECT_TRUE(problem.ends_with("nested deeper than 64 levels")) << problem.substr(0, 100);
  }
  problem.clear();
  const std::string deepest = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(parse_json_strictly(deepest, problem)) << problem;
}

TEST(TransfersJsonTest, WritesTheCanonicalFormAndReadsItBack) {
  const std::vector<Transfer> example = {{0, 335872, 16, {{5, 344064}, {9, 0}}, {}},
                                         {5, 344064, 16, {{7, 348160}}, {0, 2}}};
  EXPECT_EQ(transfers_json(example).dump(),
            R"({"transfers":[{"sender":0,"source_address":335872,"words":16,"receivers":[)"
            R"({"tile":5,"address":344064},{"tile":9,"address":0}]},{"sender":5,)"
            R"("source_address":344064,"words":16,"receivers":[{"tile":7,"address":348160}],)"
            R"("after":[0,2]}]})");

  std::mt19937 random(16);
  std::uniform_int_distribution<std::uint32_t> any;
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<Transfer> transfers(any(random) % 5);
    for (Transfer& t : transfers) {
      t.sender = static_cast<std::uint16_t>(any(random));
      t.source_address = any(random);
      t.words = any(random);
      t.receivers.resize(any(random) % 4);
      for (TransferReceiver& r : t.receivers)
        r = {static_cast<std::uint16_t>(any(random)), any(random)};
      t.after.resize(any(random) % 3);
      for (std::uint32_t& a : t.after) a = any(random);
    }
    std::string problem;
    EXPECT_EQ(read_transfers(transfers_json(transfers).dump(), problem), transfers) << problem;
  }
}

TEST(FindingJsonTest, LeavesOutWhatIsUnknown) {
  const Finding full{Severity::Error, FindingKind::TransferNotCarriedOut, 53, 1286, 0, 113, 2, "m"};
  EXPECT_EQ(finding_json(full).dump(),
            R"({"severity":"error","kind":"transfer_not_carried_out","physical":53,)"
            R"("logical":1286,"word":0,"cycle":113,"transfer":2,"message":"m"})");
  const Finding bare{Severity::Warning, FindingKind::PlaceholderAddress, 9, {}, {}, {}, {}, "w"};
  EXPECT_EQ(finding_json(bare).dump(),
            R"({"severity":"warning","kind":"placeholder_address","physical":9,"message":"w"})");
  const CheckReport report{{full, bare}};
  const Json json = check_report_json(report);
  EXPECT_EQ(json["holds"], false);
  EXPECT_EQ(json["errors"], 1);
  EXPECT_EQ(json["warnings"], 1);
  EXPECT_EQ(json["findings"].size(), 2U);
}

TEST(LibraryProgramSetTest, KeepsTilesWordsAndHorizonAndDropsTheToolsOwnFields) {
  const ProgramSet tool_set{"title",
                            173U,
                            {{"sender", 0, 0, {1, 2}}, {"target", std::nullopt, 260, {3}}},
                            {{"packet words", 260, 0x50170, {4}}}};
  const loomwire::ProgramSet want{173U, {{0, 0, {1, 2}}, {260, std::nullopt, {3}}}};
  EXPECT_EQ(library_program_set(tool_set), want);
}

}  // namespace
}  // namespace loomwire::tool
