// Progress and cancellation across the long calls: every report is well formed, a watched call
// gives what an unwatched one gives, and a cancel flag raised after any report stops the call
// with Cancelled and nothing made.
#include "loomwire/progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "loomwire/checker.hpp"
#include "loomwire/collectives.hpp"
#include "loomwire/compiler.hpp"
#include "loomwire/formats.hpp"
#include "support/printers.hpp"

namespace loomwire {
namespace {

const Topology T1472 = Topology::t1472();

struct Report {
  std::string stage;
  double done;
};

// A Progress that records every report and raises its flag at the `cancel_at`-th (1-based; 0:
// never).
class Recorder {
 public:
  explicit Recorder(std::size_t cancel_at = 0) : cancel_at_(cancel_at) {}
  // Copying and moving are off because progress() hands out `this` and the address of `flag`; a
  // moved Recorder would leave both pointing at the old object.
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  Recorder(Recorder&&) = delete;
  Recorder& operator=(Recorder&&) = delete;
  ~Recorder() = default;

  // The result borrows this Recorder, which must outlive the calls made with it. The lambda only
  // records and raises the flag; stopping is left to the watched call, which reads the flag
  // through `cancel`.
  [[nodiscard]] Progress progress() {
    return Progress{.report =
                        [this](std::string_view stage, double done) {
                          reports.push_back({std::string(stage), done});
                          // Compared after the push, so the size is the 1-based number of the
                          // report in hand: with cancel_at_ 3 the flag goes up inside the third
                          // callback. The size is at least 1 here, so a cancel_at_ of 0 never
                          // matches.
                          if (reports.size() == cancel_at_) flag.store(true);
                        },
                    .cancel = &flag};
  }
  // Reports made after the flag was raised.
  [[nodiscard]] std::size_t after_cancel() const {
    // The guards come first because the subtraction is unsigned and would wrap if fewer than
    // cancel_at_ reports had come. With cancel_at_ 3, five reports give 2 and three give 0.
    return cancel_at_ == 0 || reports.size() < cancel_at_ ? 0 : reports.size() - cancel_at_;
  }

  std::vector<Report> reports;
  // Never lowered again, so a Recorder that has cancelled one call would stop the next one too;
  // the tests make a new one for each cancel point.
  std::atomic<bool> flag{false};

 private:
  std::size_t cancel_at_;
};

// Every k from 1 to `reports`, or about a dozen spread over them and the last.
std::vector<std::size_t> cancel_points(std::size_t reports) {
  std::vector<std::size_t> out;
  // Up to 24 reports the step is 1 and each is tried. Above that it is a twelfth, rounded down:
  // 100 reports give step 8, so 1, 9 and on to 97, and the line after the loop adds 100.
  const std::size_t step = reports <= 24 ? 1 : reports / 12;
  for (std::size_t k = 1; k <= reports; k += step) out.push_back(k);
  // Zero reports leave `out` empty and yield {0}, which Recorder reads as never cancel, so a test
  // that expects a cancellation fails instead of passing over an empty loop.
  if (out.empty() || out.back() != reports) out.push_back(reports);
  return out;
}

// Each stage opens at 0, closes at 1 (unless it is the one cancelled) and never goes back.
void expect_well_formed(const std::vector<Report>& reports) {
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(reports[i].stage + " report " + std::to_string(i));
    EXPECT_GE(reports[i].done, 0.0);
    EXPECT_LE(reports[i].done, 1.0);
    // A change of name marks a new stage: after "preparing" at 1 comes "bounding" at 0, and both
    // ends are compared exactly. The last stage has no successor, so its closing value is not
    // looked at.
    if (i == 0 || reports[i - 1].stage != reports[i].stage) {
      EXPECT_EQ(reports[i].done, 0.0);
      if (i > 0) {
        EXPECT_EQ(reports[i - 1].done, 1.0);
      }
    } else {
      EXPECT_GE(reports[i].done, reports[i - 1].done);
    }
  }
}

// Uses EXPECT because a fatal ASSERT_* returns without a value and does not compile in a function
// that returns one. After a failure the test goes on with an empty list.
std::vector<Transfer> random_list(std::uint32_t transfers) {
  auto list = make_pattern(
      T1472,
      {.kind = PatternKind::Random, .first = 0, .last = 255, .words = 4, .transfers = transfers});
  EXPECT_TRUE(list.has_value());
  return list.value_or(std::vector<Transfer>{});
}

// A budget small enough for a Debug build, large enough for several polls in every pass.
const CompileOptions SMALL_BUDGET{.scheduler = Scheduler::Optimized, .improvement_budget = 20'000};

// Checks the name both ways, kind to text and text back to kind. A cancellation belongs to no
// transfer, so the CompileError prints its kind alone and its error path is empty.
TEST(ProgressTest, CancelledHasItsNameInTheTables) {
  EXPECT_EQ(kind_name(ErrorKind::Cancelled), "Cancelled");
  EXPECT_EQ(parse_enum<ErrorKind>("Cancelled"), ErrorKind::Cancelled);
  EXPECT_EQ(kind_name(CompileErrorKind::Cancelled), "Cancelled");
  EXPECT_EQ(to_string(ExchangeError::cancelled()), "Cancelled");
  const CompileError compile{.kind = CompileErrorKind::Cancelled,
                             .error = ExchangeError::cancelled()};
  EXPECT_EQ(to_string(compile), "CompileError { kind: Cancelled }");
  EXPECT_EQ(error_path(T1472, compile, {}), "");
}

// With nothing set in the Progress, advance must keep returning true however often it is called.
// ASSERT ends the loop at the first failure instead of logging up to 100,000 of them.
TEST(ProgressTest, IdleStageNeverReportsOrStops) {
  const Progress idle;
  ProgressStage stage(idle, "placing", 10);
  for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(stage.advance());
  EXPECT_TRUE(stage.finish());
  EXPECT_FALSE(stage.stopped());
}

TEST(ProgressTest, CompileWatchedGivesTheSameResultAndWellFormedReports) {
  const std::vector<Transfer> list = random_list(6000);
  for (const Scheduler scheduler : {Scheduler::Greedy, Scheduler::Optimized}) {
    SCOPED_TRACE(std::string(scheduler_name(scheduler)));
    CompileOptions options = SMALL_BUDGET;
    options.scheduler = scheduler;
    const auto plain = compile_exchange(T1472, list, options);
    ASSERT_TRUE(plain.has_value());
    Recorder recorder;
    options.progress = recorder.progress();
    EXPECT_EQ(compile_exchange(T1472, list, options), plain);
    expect_well_formed(recorder.reports);
    std::vector<std::string> stages;
    for (const Report& r : recorder.reports) {
      // Folds a run of one name into a single entry. Comparing the whole list then pins the order
      // and also that no stage is entered twice, since a return to an earlier one would add a
      // fifth entry.
      if (stages.empty() || stages.back() != r.stage) stages.push_back(r.stage);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"preparing", "bounding", "placing", "building"}));
    // Placing is polled between placements, not only at its ends.
    EXPECT_TRUE(std::any_of(recorder.reports.begin(), recorder.reports.end(), [](const Report& r) {
      return r.stage == "placing" && r.done > 0 && r.done < 1;
    }));
  }
}

// The uncancelled run counts the reports, and each k then cancels a new compile at that report.
// This leans on the compile reporting alike from run to run: if a later run made fewer than k
// reports, the flag would stay down and the has_value() check would fail.
TEST(ProgressTest, CompileCancelledAfterAnyReportReturnsCancelledOnly) {
  const std::vector<Transfer> list = random_list(6000);
  Recorder whole;
  CompileOptions options = SMALL_BUDGET;
  options.progress = whole.progress();
  ASSERT_TRUE(compile_exchange(T1472, list, options).has_value());
  const CompileError cancelled{.kind = CompileErrorKind::Cancelled,
                               .error = ExchangeError::cancelled()};
  for (const std::size_t k : cancel_points(whole.reports.size())) {
    SCOPED_TRACE("cancelled at report " + std::to_string(k) + " of " +
                 std::to_string(whole.reports.size()));
    Recorder recorder(k);
    options.progress = recorder.progress();
    const auto result = compile_exchange(T1472, list, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), cancelled);
    // The call stops at the poll that sees the flag: at most the stage's closing report follows.
    EXPECT_LE(recorder.after_cancel(), 1U);
  }
}

TEST(ProgressTest, FlagRaisedBeforeTheCallStopsEveryCallAtOnce) {
  const std::vector<Transfer> list = random_list(200);
  const auto compiled = compile_exchange(T1472, list, SMALL_BUDGET);
  ASSERT_TRUE(compiled.has_value());
  // `cancel` accepts a pointer to a const atomic, so a call can read the flag but not lower it.
  // With no callback set, the flag alone has to stop each call.
  const std::atomic<bool> raised{true};
  const Progress progress{.report = nullptr, .cancel = &raised};
  CompileOptions options = SMALL_BUDGET;
  options.progress = progress;
  EXPECT_EQ(compile_exchange(T1472, list, options).error().kind, CompileErrorKind::Cancelled);
  EXPECT_EQ(check_exchange_cancellable(T1472, compiled->programs,
                                       {.transfers = {}, .layout = {}, .progress = progress})
                .error(),
            ExchangeError::cancelled());
  // Text already in the string shows whether a cancelled writer leaves it as it was.
  std::string out = "kept";
  EXPECT_EQ(write_compiled_exchange(out, *compiled, {}, {.progress = progress}).error(),
            ExchangeError::cancelled());
  EXPECT_EQ(out, "kept");
  // Without the flag's form, check never stops.
  EXPECT_EQ(check_exchange(T1472, compiled->programs,
                           CheckInputs{.transfers = {}, .layout = {}, .progress = progress}),
            check_exchange(T1472, compiled->programs));
}

TEST(ProgressTest, CheckCancelledAfterAnyReportReturnsNoReport) {
  const std::vector<Transfer> list = random_list(2000);
  const auto compiled = compile_exchange(T1472, list, SMALL_BUDGET);
  ASSERT_TRUE(compiled.has_value());
  const CheckReport plain = check_exchange(T1472, compiled->programs, list);
  Recorder whole;
  const auto watched = check_exchange_cancellable(
      T1472, compiled->programs, {.transfers = list, .layout = {}, .progress = whole.progress()});
  ASSERT_TRUE(watched.has_value());
  EXPECT_EQ(*watched, plain);
  expect_well_formed(whole.reports);
  ASSERT_GE(whole.reports.size(), 9U);  // one report a pass at least
  for (const std::size_t k : cancel_points(whole.reports.size())) {
    SCOPED_TRACE("cancelled at report " + std::to_string(k));
    Recorder recorder(k);
    const auto result = check_exchange_cancellable(
        T1472, compiled->programs,
        {.transfers = list, .layout = {}, .progress = recorder.progress()});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ExchangeError::cancelled());
    EXPECT_LE(recorder.after_cancel(), 1U);
  }
}

TEST(ProgressTest, CollectiveCancelledInAnyCandidateReturnsNothing) {
  std::vector<std::uint16_t> tiles(64);
  for (std::size_t i = 0; i < tiles.size(); ++i) tiles[i] = static_cast<std::uint16_t>(i);
  const CollectiveRequest request{.kind = CollectiveKind::AllGather, .tiles = tiles, .words = 2};
  const auto plain = plan_collective(T1472, request, SMALL_BUDGET);
  ASSERT_TRUE(plain.has_value());
  Recorder whole;
  CompileOptions options = SMALL_BUDGET;
  options.progress = whole.progress();
  EXPECT_EQ(plan_collective(T1472, request, options), plain);
  // cancel_points would turn zero reports into {0}, and the trace below indexes reports[k - 1], so
  // an empty record has to end the test here.
  ASSERT_FALSE(whole.reports.empty());
  for (const Report& r : whole.reports) {
    // rfind with position 0 can match only at the very start, so this is a starts-with test: 0 if
    // the name begins with "candidate ", npos otherwise.
    EXPECT_EQ(r.stage.rfind("candidate ", 0), 0U) << r.stage;
  }
  for (const std::size_t k : cancel_points(whole.reports.size())) {
    SCOPED_TRACE("cancelled at report " + std::to_string(k) + ": " + whole.reports[k - 1].stage);
    Recorder recorder(k);
    options.progress = recorder.progress();
    const auto result = plan_collective(T1472, request, options);
    ASSERT_FALSE(result.has_value());
    // The cancellation arrives wrapped: the collective error carries the compile error in its
    // optional `compile`, which must hold a value before the next line reads through it.
    ASSERT_TRUE(result.error().compile.has_value());
    EXPECT_EQ(result.error().compile->kind, CompileErrorKind::Cancelled);
    EXPECT_EQ(result.error().parameter, "algorithm");
    EXPECT_LE(recorder.after_cancel(), 1U);
  }
}

TEST(ProgressTest, WritersCancelledAfterAnyReportLeaveNoDocument) {
  const std::vector<Transfer> list = random_list(10'000);
  const auto compiled = compile_exchange(T1472, list, {.scheduler = Scheduler::Greedy});
  ASSERT_TRUE(compiled.has_value());
  // The string starts non-empty, so the later comparisons show both that the writer appends and
  // that a cancelled one leaves the earlier text alone and nothing of its own behind it.
  std::string plain = "prefix";
  write_compiled_exchange(plain, *compiled);
  Recorder whole;
  std::string watched = "prefix";
  ASSERT_TRUE(write_compiled_exchange(watched, *compiled, {}, {.progress = whole.progress()}));
  EXPECT_EQ(watched, plain);
  expect_well_formed(whole.reports);
  ASSERT_GE(whole.reports.size(), 3U);
  for (const std::size_t k : cancel_points(whole.reports.size())) {
    SCOPED_TRACE("cancelled at report " + std::to_string(k));
    Recorder text_recorder(k);
    std::string text = "prefix";
    EXPECT_EQ(write_compiled_exchange(text, *compiled, {}, {.progress = text_recorder.progress()}),
              std::unexpected(ExchangeError::cancelled()));
    EXPECT_EQ(text, "prefix");
    // A stream keeps what it was handed before the flag, never more, and never the whole.
    Recorder stream_recorder(k);
    std::ostringstream stream;
    EXPECT_EQ(
        write_compiled_exchange(stream, *compiled, {}, {.progress = stream_recorder.progress()}),
        std::unexpected(ExchangeError::cancelled()));
    const std::string partial = stream.str();
    // The stream never held "prefix", so its 6 characters come off both comparisons: the size must
    // be less than that of the document alone, and the text must match the document's start, found
    // at offset 6. An empty stream passes both.
    EXPECT_LT(partial.size(), plain.size() - 6);
    EXPECT_EQ(plain.compare(6, partial.size(), partial), 0);
  }
}

TEST(ProgressTest, CollectiveAndProgramSetWritersCancelled) {
  std::vector<std::uint16_t> tiles(128);
  for (std::size_t i = 0; i < tiles.size(); ++i) tiles[i] = static_cast<std::uint16_t>(i);
  const auto collective = plan_collective(T1472, {.kind = CollectiveKind::AllToAll,
                                                  .tiles = tiles,
                                                  .words = 1,
                                                  .algorithm = CollectiveAlgorithm::Direct});
  ASSERT_TRUE(collective.has_value());
  std::string plain;
  write_collective(plain, *collective, CollectiveKind::AllToAll);
  Recorder whole;
  std::string watched;
  ASSERT_TRUE(write_collective(watched, *collective, CollectiveKind::AllToAll,
                               {.progress = whole.progress()}));
  EXPECT_EQ(watched, plain);
  expect_well_formed(whole.reports);
  for (const std::size_t k : cancel_points(whole.reports.size())) {
    SCOPED_TRACE("cancelled at report " + std::to_string(k));
    Recorder recorder(k);
    std::string text = "prefix";
    EXPECT_EQ(write_collective(text, *collective, CollectiveKind::AllToAll,
                               {.progress = recorder.progress()}),
              std::unexpected(ExchangeError::cancelled()));
    EXPECT_EQ(text, "prefix");
  }
  const auto compiled =
      compile_exchange(T1472, collective->transfers, {.scheduler = Scheduler::Greedy});
  ASSERT_TRUE(compiled.has_value());
  Recorder set_whole;
  std::ostringstream set_stream;
  ASSERT_TRUE(
      write_program_set(set_stream, compiled->programs, {.progress = set_whole.progress()}));
  std::string set_plain;
  write_program_set(set_plain, compiled->programs);
  EXPECT_EQ(set_stream.str(), set_plain);
  const std::atomic<bool> raised{true};
  std::ostringstream stopped;
  EXPECT_EQ(write_program_set(stopped, compiled->programs,
                              {.progress = {.report = nullptr, .cancel = &raised}}),
            std::unexpected(ExchangeError::cancelled()));
  // Text handed to a stream is not taken back, so the bound allows some output before the stop but
  // not the whole set.
  EXPECT_LT(stopped.str().size(), set_plain.size());
}

}  // namespace
}  // namespace loomwire
