// The staged documents' JSON form: what the writers write reads back, trees written out read as
// the shared forest, and malformed documents are refused with their path.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "loomwire/formats.hpp"

namespace loomwire {
namespace {

// Plans a reduce-scatter over five tiles, neither a power of two in number nor listed in ascending
// order, for the round-trip test below. The result holds both the uncompiled plan and its compiled
// stages, so one call supplies both document forms.
Reduction small_reduction() {
  ReductionRequest request;
  request.kind = ReductionKind::ReduceScatter;
  request.tiles = {3, 9, 4, 60, 12};
  request.words = 2;
  request.algorithm = ReductionAlgorithm::RecursiveHalving;
  const auto reduction = plan_reduction(
      Topology::t1472(), request,
      {.scheduler = Scheduler::Greedy, .improvement_budget = 0, .max_program_words = 0});
  EXPECT_TRUE(reduction.has_value());
  return *reduction;
}

TEST(StagedFormatsTest, PlansAndCompiledPlansReadBack) {
  const Reduction reduction = small_reduction();
  std::ostringstream plan_text;
  // The kind is passed beside the reduction, so it has to repeat the one small_reduction requests.
  write_reduction(plan_text, reduction, ReductionKind::ReduceScatter);
  ASSERT_TRUE(is_staged_document(plan_text.str()));
  const auto plan = read_staged_document(plan_text.str());
  // Stops the test before the result is dereferenced; the streamed error is evaluated only when
  // the assertion fails.
  ASSERT_TRUE(plan.has_value()) << to_string(plan.error());
  // One reader serves both forms: this flag tells whether `plan` or `programs` holds the stages.
  EXPECT_FALSE(plan->compiled);
  EXPECT_EQ(plan->plan, reduction.plan);
  EXPECT_EQ(plan->expected, reduction.expected);

  std::ostringstream compiled_text;
  write_compiled_staged(compiled_text, reduction.compiled, &reduction.expected);
  const auto compiled = read_staged_document(compiled_text.str());
  ASSERT_TRUE(compiled.has_value()) << to_string(compiled.error());
  EXPECT_TRUE(compiled->compiled);
  // The loop indexes both lists with the same s, so unequal lengths must end the test here.
  ASSERT_EQ(compiled->programs.stages.size(), reduction.compiled.stages.size());
  for (std::size_t s = 0; s < compiled->programs.stages.size(); ++s) {
    EXPECT_EQ(compiled->programs.stages[s].kind, reduction.compiled.stages[s].kind);
    EXPECT_EQ(compiled->programs.stages[s].exchange.programs,
              reduction.compiled.stages[s].exchange.programs);
    EXPECT_EQ(compiled->programs.stages[s].combines, reduction.compiled.stages[s].combines);
  }
  // Checks the stages that were read against the expectation that was read, so the two halves of
  // the document must also fit each other.
  EXPECT_TRUE(check_staged(Topology::t1472(), compiled->programs, compiled->expected).holds());
}

TEST(StagedFormatsTest, TreesWrittenOutReadAsTheForest) {
  // The inner 0s refer to folds[0], the leaf at tile 1, address 16, while the other nodes are
  // written in place. The shift of 8 applies to the whole inner pair.
  const std::string nested =
      R"({"stages": [], "folds": [{"origin_tile": 1, "origin_address": 16}],
          "expected": [{"tile": 1, "address": 16, "words": 1,
                        "fold": [0, {"fold": [{"origin_tile": 2, "origin_address": 0}, 0],
                                     "shift": 8}]}]})";
  const auto document = read_staged_document(nested);
  ASSERT_TRUE(document.has_value()) << to_string(document.error());
  const FoldLayout& e = document->expected;
  ASSERT_EQ(e.entries.size(), 1U);
  const auto leaves = fold_leaves(e.folds, e.entries[0].fold);
  ASSERT_TRUE(leaves.has_value());
  // Leaves come left to right: folds[0] as it stands gives {1, 16}, then the shifted pair gives 0
  // + 8 = 8 on tile 2 and 16 + 8 = 24 on tile 1.
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> want{{1, 16}, {2, 8}, {1, 24}};
  EXPECT_EQ(*leaves, want);
}

TEST(StagedFormatsTest, MalformedDocumentsNameThePlace) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;
  };
  // Paths count from zero. In "mixed" the first stage is valid by itself, so the error falls on
  // stages[1], where the second form appears.
  const Case cases[] = {
      {"both_kinds", R"({"stages": [{"exchange": {"transfers": []}, "combine": []}]})",
       "stages[0]: a stage is an exchange or a combine stage, not both"},
      {"neither", R"({"stages": [{}]})", "stages[0]: missing key \"exchange\" or \"combine\""},
      {"mixed", R"({"stages": [{"exchange": {"transfers": []}}, {"exchange": {"programs": []}}]})",
       "stages[1].exchange: the document mixes compiled and uncompiled exchange stages"},
      {"three_in_a_pair", R"({"stages": [], "folds": [[0, 0, 0]]})",
       "folds[0]: a pair must have two elements"},
      {"leaf_and_shift", R"({"stages": [], "folds": [{"origin_tile": 0, "fold": 0}]})",
       "folds[0]: must be a leaf {\"origin_tile\", \"origin_address\"}, a pair [left, right] or a "
       "shifted reference {\"fold\", \"shift\"}"},
      {"combine_key", R"({"stages": [{"combine": [{"tile": 0, "words": 1, "left": 0}]}]})",
       "stages[0].combine[0]: missing key \"right\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = read_staged_document(c.json);
    ASSERT_FALSE(document.has_value());
    // The whole message is compared, path included, so rewording an error means updating its row.
    EXPECT_EQ(to_string(document.error()), c.error);
  }
  // The word "stages" must be a key of the top-level object: as another key's value, or as an
  // array element, it does not count.
  EXPECT_FALSE(is_staged_document(R"({"transfers": [], "note": "stages"})"));
  EXPECT_FALSE(is_staged_document("[\"stages\"]"));
}

}  // namespace
}  // namespace loomwire
