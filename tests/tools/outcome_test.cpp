// How failures are shaped and echoed (the JSON and text forms and the cut, escaped tokens), and
// how files are written: whole or not at all, on failure and on an interrupt.
#include "outcome.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace loomwire::tool {
namespace {

// Covers how the tool ends a run: a failure value becomes text on one of two streams together with
// an exit status, and a file write either replaces its target or leaves it as it was. The stream
// tests use string streams and need no set-up. The file tests share a fixture that plants an
// earlier target, then check both its content and the directory listing, because a forgotten
// temporary would show up only in the listing.
TEST(EchoTokenTest, CutsAndEscapes) {
  struct Row {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // The dots come on top of the limit, so "abcdef" cut at 4 becomes seven characters, while "abcd"
  // fits exactly and gets none. The text with a zero byte is given its length, since the literal
  // alone would end at that byte.
  const Row rows[] = {
      {"0x12", 32, "0x12"},
      {std::string("a\0b", 3), 32, "a\\x00b"},
      {"\"q\"\\", 32, "\\x22q\\x22\\x5c"},
      {"\xff\x7f\n", 32, "\\xff\\x7f\\x0a"},
      {"abcdef", 4, "abcd..."},
      {"abcd", 4, "abcd"},
      {"", 4, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(echo_token(row.text, row.limit), row.want);
  }
}

TEST(ReportFailureTest, JsonOnStandardOutputTextOnStandardError) {
  struct Row {
    Failure failure;
    bool json;
    std::string out, err;
  };
  // The JSON form leaves standard error empty and the text form leaves standard output empty. The
  // duplicate-tile row passes no message, yet an explanation is still expected on its second line.
  // The input row has a single line because it has no library error to name.
  const Row rows[] = {
      {library_failure(ExchangeError::count(0), "--count 0: must be 1 to 4148"), true,
       "{\"error\":\"Count(0)\",\"message\":\"--count 0: must be 1 to 4148\"}\n", ""},
      {library_failure(ExchangeError::count(0), "--count 0: must be 1 to 4148"), false, "",
       "error: Count(0)\n  --count 0: must be 1 to 4148\n"},
      {library_failure(ExchangeError::duplicate_tile()), false, "",
       "error: DuplicateTile\n  the sender and the receiver are the same tile\n"},
      {input_failure("standard input line 2: bad"), false, "",
       "error: standard input line 2: bad\n"},
      {output_failure("cannot write x"), true,
       "{\"error\":\"Output\",\"message\":\"cannot write x\"}\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failure.message);
    std::ostringstream out, err;
    const Output output{out, err, row.json, false, "", ""};
    EXPECT_EQ(report_failure(row.failure, output), STATUS_FAILED);
    EXPECT_EQ(out.str(), row.out);
    EXPECT_EQ(err.str(), row.err);
  }
}

TEST(FinishOutputTest, AnUnwritableStreamTurnsIntoFailure) {
  std::ostringstream good, err;
  // A healthy stream passes the given status through unchanged, even one that already reports a
  // usage mistake.
  EXPECT_EQ(finish_output(good, err, STATUS_USAGE), STATUS_USAGE);
  EXPECT_TRUE(err.str().empty());
  std::ostringstream bad;
  // Setting the bad bit stands in for a write that failed, such as on a full disk. The status must
  // then change from done to failed.
  bad.setstate(std::ios::badbit);
  EXPECT_EQ(finish_output(bad, err, STATUS_DONE), STATUS_FAILED);
  EXPECT_EQ(err.str().rfind("error: cannot write standard output", 0), 0U) << err.str();
}

// A scratch directory holding one earlier target file; removed with everything in it.
class WriteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and test name keep tests that run at the same time out of each other's
    // directories.
    directory_ = std::filesystem::temp_directory_path() /
                 ("loomwire_write_" + std::to_string(getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process numbers are reused, so a run that ended early may have left a directory of this name
    // behind.
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    target_ = (directory_ / "out.txt").string();
    // The unnamed stream closes at the end of the statement, so the text is in the file before the
    // test body starts.
    std::ofstream(target_) << "earlier";
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory_))
      found.push_back(entry.path().filename().string());
    return found;
  }
  [[nodiscard]] std::string target_text() const {
    std::ifstream in(target_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path directory_;
  std::string target_;
};

TEST_F(WriteFileTest, ReplacesTheTargetOnlyWhenWhole) {
  // The callback writes something and then reports failure, so the partial text must reach neither
  // the target nor a leftover file.
  const auto failed = write_file(target_, [](std::ostream& out) {
    out << "half of it";
    return false;
  });
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->form, OUTPUT_FORM);
  EXPECT_EQ(target_text(), "earlier");
  EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});

  EXPECT_EQ(write_text_file(target_, "whole"), std::nullopt);
  EXPECT_EQ(target_text(), "whole");
  EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
}

// An interrupt in the middle of a write ends the process as the signal would, leaves the earlier
// target untouched and removes the temporary.
TEST_F(WriteFileTest, AnInterruptLeavesNoTemporary) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    // The signal is meant to end the process, so it is raised in a child and the test runner
    // survives to look at the result.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      remove_temporaries_on_interrupt();
      static_cast<void>(write_file(target_, [signal_number](std::ostream& out) {
        // Writing 1048576 characters and flushing makes sure that data has left the stream's
        // buffer before the signal arrives.
        out << std::string(1 << 20, 'x') << std::flush;
        static_cast<void>(std::raise(signal_number));
        return true;
      }));
      // If the child did get here, it would exit normally and the signal check in the parent would
      // fail. Unlike exit, _exit runs no exit handlers inherited from the test runner.
      _exit(0);  // not reached: the signal ends the child
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The signal number has a meaning only when a signal ended the child, hence the guard.
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), signal_number);
    }
    // The target must be untouched for the next round as well, since both signals use the same
    // directory.
    EXPECT_EQ(target_text(), "earlier");
    EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
  }
}

}  // namespace
}  // namespace loomwire::tool
