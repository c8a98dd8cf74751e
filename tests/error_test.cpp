#include "loomwire/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/printers.hpp"

namespace loomwire {
namespace {

TEST(ExchangeErrorTest, DebugFormMatchesEachVariant) {
  const struct {
    ExchangeError error;
    const char* want;
  } rows[] = {
      {ExchangeError::tile(1472), "Tile(1472)"},
      {ExchangeError::duplicate_tile(), "DuplicateTile"},
      {ExchangeError::count(4149), "Count(4149)"},
      {ExchangeError::receiver_set(), "ReceiverSet"},
      {ExchangeError::schedule(schedule_message::SENDER_DELAY), "Schedule(\"sender delay\")"},
      {ExchangeError::plan_offset_range(524289, 524288),
       "PlanOffsetRange { cycles: 524289, maximum: 524288 }"},
      {ExchangeError::address(1048576), "Address(1048576)"},
      {ExchangeError::host_packet(), "HostPacket"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(to_string(row.error), row.want);
    std::ostringstream out;
    out << row.error;
    EXPECT_EQ(out.str(), row.want);
    EXPECT_FALSE(describe(row.error).empty());
  }
}

TEST(ExchangeErrorTest, ScheduleComparesTextNotStorage) {
  const std::string copy = "sender delay";  // a different buffer with the same text
  EXPECT_EQ(ExchangeError::schedule(schedule_message::SENDER_DELAY), ExchangeError::schedule(copy));
  EXPECT_NE(ExchangeError::schedule(schedule_message::SENDER_DELAY),
            ExchangeError::schedule(schedule_message::SEND_INSTRUCTION_OPERAND));
}

TEST(ExchangeErrorTest, VariantsWithEqualPayloadsDiffer) {
  EXPECT_NE(ExchangeError::tile(3), ExchangeError::count(3));
  EXPECT_NE(ExchangeError::count(3), ExchangeError::address(3));
  EXPECT_NE(ExchangeError::tile(3), ExchangeError::address(3));
  EXPECT_NE(ExchangeError::plan_offset_range(1, 2), ExchangeError::plan_offset_range(1, 3));
  EXPECT_EQ(ExchangeError::host_packet(), ExchangeError::host_packet());
  EXPECT_NE(ExchangeError::receiver_set(), ExchangeError::duplicate_tile());
}

// The constant a Schedule message is named by: its text in capitals, spaces and dashes as '_'.
std::string constant_name(std::string_view text) {
  std::string name;
  for (const char c : text) {
    name +=
        c == ' ' || c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

// The table of docs/errors.md lists every message once, as `CONSTANT` "text", and no other.
TEST(ScheduleMessageTest, DocsTableListsEveryMessageByItsConstant) {
  std::ifstream file(LOOMWIRE_ERRORS_DOC);
  ASSERT_TRUE(file.is_open()) << LOOMWIRE_ERRORS_DOC;
  const std::string doc{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const std::size_t section = doc.find("## Schedule messages");
  ASSERT_NE(section, std::string::npos);
  const std::regex entry("`([A-Z0-9_]+)` \"([^\"]+)\"");
  std::set<std::string> documented;
  for (auto it = std::sregex_iterator(doc.begin() + static_cast<std::ptrdiff_t>(section), doc.end(),
                                      entry);
       it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    const std::string text = (*it)[2];
    EXPECT_EQ(name, constant_name(text));
    EXPECT_TRUE(documented.insert(text).second) << text << " is listed twice";
  }
  std::set<std::string> defined;
  for (const std::string_view message : schedule_message::ALL) {
    EXPECT_TRUE(defined.insert(std::string(message)).second) << message << " is defined twice";
  }
  EXPECT_EQ(documented, defined);
}

// Outside input quoted in a message: cut where asked, and never a byte a terminal acts on.
TEST(EchoTextTest, CutsAndEscapesWhatAMessageMustNotCarry) {
  const struct {
    std::string_view text;
    std::size_t limit;
    std::string_view also;
    const char* want;
  } rows[] = {
      {"send_of", 32, "'\\", "send_of"},
      {"it's\\", 32, "'\\", "it\\x27s\\x5c"},
      {"\x1b[2J\x7f\xff", std::string_view::npos, "", "\\x1b[2J\\x7f\\xff"},
      {"abcdef", 3, "", "abc..."},
      {"abc", 3, "", "abc"},
      {"", 0, "", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(echo_text(row.text, row.limit, row.also), row.want) << row.text;
  }
  // Every byte: printable ASCII outside `also` stays, every other byte becomes \xNN.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string text(1, static_cast<char>(byte));
    const std::string out = echo_text(text, std::string_view::npos, "\"");
    const bool kept = byte >= 0x20 && byte < 0x7F && byte != '"';
    EXPECT_EQ(out.size(), kept ? 1U : 4U) << byte;
    for (const char c : out) EXPECT_TRUE(c >= 0x20 && c < 0x7F && c != '"') << byte;
  }
}

// The nearest of all names, then judged: a nearer name that is too far stops a suggestion.
TEST(NearestNameTest, SuggestsTheNearestNameWhenItIsCloseEnough) {
  const std::vector<std::string_view> mnemonics{"delay", "delay_pic", "send", "send_off", "br"};
  const std::vector<std::string_view> tied{"ab", "xyzwvuts"};
  const struct {
    std::string_view text;
    const std::vector<std::string_view>* names;
    std::optional<std::string_view> want;
  } rows[] = {
      {"send_of", &mnemonics, "send_off"},
      {"dealy", &mnemonics, "delay"},
      {"sned", &mnemonics, "send"},
      {"b", &mnemonics, "br"},
      {"completely_different", &mnemonics, std::nullopt},
      {"", &mnemonics, "br"},
      {"xyzw", &tied,
       std::nullopt},  // "ab" ties with "xyzwvuts" at 4 edits, comes first, and is too far
      {"anything", nullptr, std::nullopt},
  };
  for (const auto& row : rows) {
    const std::span<const std::string_view> names =
        row.names == nullptr ? std::span<const std::string_view>{} : *row.names;
    EXPECT_EQ(nearest_name(row.text, names), row.want) << row.text;
  }
}

// Against every name measured in full: skipping names by their length never changes the answer.
TEST(NearestNameTest, AgreesWithMeasuringEveryName) {
  const auto distance = [](std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      for (std::size_t j = 1; j <= b.size(); ++j) {
        d[i][j] = std::min(
            {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      }
    }
    return d[a.size()][b.size()];
  };
  std::mt19937 random(21);
  const auto word = [&](std::size_t longest) {
    std::string text(random() % (longest + 1), 'a');
    for (char& c : text) c = static_cast<char>('a' + random() % 3);
    return text;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> owned;
    for (std::size_t n = random() % 6; n > 0; --n) owned.push_back(word(8));
    const std::vector<std::string_view> names(owned.begin(), owned.end());
    const std::string text = word(12);
    std::optional<std::string_view> want;
    std::size_t best = 0;
    for (const std::string_view name : names) {
      if (!want || distance(text, name) < best) {
        want = name;
        best = distance(text, name);
      }
    }
    if (want && best > std::max<std::size_t>(2, want->size() / 2)) want.reset();
    const std::optional<std::string_view> got = nearest_name(text, names);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    // Equal names may sit at different places; the text is what matters.
    if (got) {
      EXPECT_EQ(*got, *want) << text;
    }
  }
}

}  // namespace
}  // namespace loomwire
