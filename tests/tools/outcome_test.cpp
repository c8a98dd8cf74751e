// How failures are shaped and echoed: the JSON and text forms and the cut, escaped tokens.
#include "outcome.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace loomwire::tool {
namespace {

TEST(EchoTokenTest, CutsAndEscapes) {
  struct Row {
    std::string text;
    std::size_t limit;
    std::string want;
  };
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
  EXPECT_EQ(finish_output(good, err, STATUS_USAGE), STATUS_USAGE);
  EXPECT_TRUE(err.str().empty());
  std::ostringstream bad;
  bad.setstate(std::ios::badbit);
  EXPECT_EQ(finish_output(bad, err, STATUS_DONE), STATUS_FAILED);
  EXPECT_EQ(err.str().rfind("error: cannot write standard output", 0), 0U) << err.str();
}

}  // namespace
}  // namespace loomwire::tool
