/*
 * Pins the text and lookup behaviour that users of the library see: how error values print and
 * compare, how outside text is quoted, how a misspelt name gets a suggestion, and how enumerators
 * map to names and back. Most tests walk a table of inputs and expected results, while the
 * generated cases compare the library with a slow reference written here or with a rule checked on
 * each byte. One test also reads a documentation file and holds it equal to the messages defined
 * in code. The enumeration checks share one template, so a table is covered once its type is
 * listed there.
 */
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

#include "loomwire/loomwire.hpp"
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
  // The string form and the stream form are held to the same text. For describe only a non-empty
  // result is asked, so its wording can change without touching this table.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(to_string(row.error), row.want);
    std::ostringstream out;
    out << row.error;
    EXPECT_EQ(out.str(), row.want);
    EXPECT_FALSE(describe(row.error).empty());
  }
}

// Equality of Schedule errors has to look at the characters. A comparison of pointers would pass
// for two uses of the same constant and fail for the copy made here.
TEST(ExchangeErrorTest, ScheduleComparesTextNotStorage) {
  const std::string copy = "sender delay";  // a different buffer with the same text
  EXPECT_EQ(ExchangeError::schedule(schedule_message::SENDER_DELAY), ExchangeError::schedule(copy));
  EXPECT_NE(ExchangeError::schedule(schedule_message::SENDER_DELAY),
            ExchangeError::schedule(schedule_message::SEND_INSTRUCTION_OPERAND));
}

// Both the variant and its whole payload take part in comparison: tile(3) and count(3) carry the
// same number yet differ, and two plan_offset_range values that differ just in the maximum differ
// too.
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
  // For example, "sender delay" becomes "SENDER_DELAY". The cast to unsigned char comes before
  // toupper because that function is undefined for negative values, which a plain char may hold.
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
  // Matching starts at this heading, so entries higher up in the document do not count. It runs to
  // the end of the file, so a later section using the same notation would be taken as part of the
  // table.
  const std::size_t section = doc.find("## Schedule messages");
  ASSERT_NE(section, std::string::npos);
  // Capture 1 is the constant and capture 2 the text, with exactly one space between them. The
  // text ends at the first double quote, so a message containing one could not be listed in this
  // form.
  const std::regex entry("`([A-Z0-9_]+)` \"([^\"]+)\"");
  std::set<std::string> documented;
  for (auto it = std::sregex_iterator(doc.begin() + static_cast<std::ptrdiff_t>(section), doc.end(),
                                      entry);
       it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    const std::string text = (*it)[2];
    EXPECT_EQ(name, constant_name(text));
    // A set would silently swallow a second entry, so the result of insert is checked here and in
    // the loop below; the final comparison of the two sets could not show a duplicate.
    EXPECT_TRUE(documented.insert(text).second) << text << " is listed twice";
  }
  std::set<std::string> defined;
  for (const std::string_view message : schedule_message::ALL) {
    EXPECT_TRUE(defined.insert(std::string(message)).second) << message << " is defined twice";
  }
  // Equality works in both directions: a message defined but not documented fails, and so does one
  // documented but no longer defined.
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
  // The rows with limit 3 mark the boundary: "abcdef" is cut to "abc...", while "abc" just fits
  // and gets no dots.
  for (const auto& row : rows) {
    EXPECT_EQ(echo_text(row.text, row.limit, row.also), row.want) << row.text;
  }
  // Every byte: printable ASCII outside `also` stays, every other byte becomes \xNN.
  for (int byte = 0; byte < 256; ++byte) {
    // The count-and-character constructor gives a string of length one even for byte 0, which a C
    // string would turn into an empty text.
    const std::string text(1, static_cast<char>(byte));
    const std::string out = echo_text(text, std::string_view::npos, "\"");
    const bool kept = byte >= 0x20 && byte < 0x7F && byte != '"';
    EXPECT_EQ(out.size(), kept ? 1U : 4U) << byte;
    // This holds whether char is signed or not: a byte from 0x80 up left unescaped would be
    // negative and fail the first test, or be above 0x7E and fail the second.
    for (const char c : out) EXPECT_TRUE(c >= 0x20 && c < 0x7F && c != '"') << byte;
  }
}

// The nearest of all names, then judged: a nearer name that is too far stops a suggestion.
TEST(NearestNameTest, SuggestsTheNearestNameWhenItIsCloseEnough) {
  // With an empty text the distance to a name is the name's length, so "br" wins at 2 edits, which
  // is still close enough. The swapped letters in "dealy" also cost 2, as two substitutions.
  const std::vector<std::string_view> mnemonics{"delay", "delay_pic", "send", "send_off", "br"};
  // Order matters in this list: both names are 4 edits from "xyzw", and the first one is judged.
  // "ab" allows 2 edits, so nothing is suggested, although "xyzwvuts" with its 8 letters would
  // allow 4.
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
  // Classic edit distance: d[i][j] is the cost of turning the first i characters of a into the
  // first j of b, by the cheapest of a removal, an insertion or a substitution. The first row and
  // column are the costs against an empty text.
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
  // Lengths run from 0 to longest and the alphabet has just three letters, so ties, equal names
  // and near matches turn up often. The fixed seed makes a failing round repeatable.
  const auto word = [&](std::size_t longest) {
    std::string text(random() % (longest + 1), 'a');
    for (char& c : text) c = static_cast<char>('a' + random() % 3);
    return text;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> owned;
    for (std::size_t n = random() % 6; n > 0; --n) owned.push_back(word(8));
    // The views are taken once owned is complete. Taken earlier, they could dangle when the vector
    // grows and moves its strings.
    const std::vector<std::string_view> names(owned.begin(), owned.end());
    const std::string text = word(12);
    std::optional<std::string_view> want;
    std::size_t best = 0;
    for (const std::string_view name : names) {
      // The strict comparison keeps the first of several equally near names, which is the tie rule
      // the library is held to.
      if (!want || distance(text, name) < best) {
        want = name;
        best = distance(text, name);
      }
    }
    // The nearest name is judged by its own length: up to 5 characters it may be 2 edits away, and
    // one of 8 may be 4 away. A farther name gives no suggestion, and the runner-up is not tried.
    if (want && best > std::max<std::size_t>(2, want->size() / 2)) want.reset();
    const std::optional<std::string_view> got = nearest_name(text, names);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    // Equal names may sit at different places; the text is what matters.
    if (got) {
      EXPECT_EQ(*got, *want) << text;
    }
  }
}

TEST(ExplainReceiverSetTest, NamesTheReceiverAtFaultAtItsPlace) {
  struct Row {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    // An empty place gives the short form "receiver 7", while a path such as "receivers" gives the
    // indexed form "receivers[1] 7".
    const char* place;
    const char* want;
  };
  const Row rows[] = {
      {0, {}, "", "a multicast needs at least one receiver"},
      {0, {5, 1472}, "", "receiver 1472: not a tile of the topology (logical tiles 0 to 1471)"},
      {7, {5, 7}, "", "receiver 7: it is the sender"},
      {0, {5, 6, 5}, "", "receiver 5: named more than once"},
      {0, {5, 5, 1472}, "", "receiver 5: named more than once"},
      {0, {}, "receivers", "receivers: a multicast needs at least one receiver"},
      {7, {5, 7}, "receivers", "receivers[1] 7: it is the sender"},
      {0,
       {5, 1472},
       "transfers[2].receivers",
       "transfers[2].receivers[1] 1472: not a tile of the topology (logical tiles 0 to 1471)"},
  };
  const Topology topology = Topology::t1472();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    // Each row must also be refused by multicast, which ties the explanation to the rule it
    // explains. With several faults the first in list order is named: {5, 5, 1472} reports the
    // repeated 5.
    EXPECT_EQ(topology.multicast(row.sender, row.receivers, 1, 0).error(),
              ExchangeError::receiver_set());
    EXPECT_EQ(explain_receiver_set(row.place, row.sender, row.receivers, topology.tile_count()),
              row.want);
  }
}

// Every name table: one row per enumerator in the enumeration's order (so nothing counts to a
// last member by hand), names and identifiers unique, and each name and identifier read back.
template <class E>
void expect_sound_table() {
  // The argument's value does not matter, just its type, which picks the table.
  const std::span<const EnumName<E>> table = enum_names(E{});
  ASSERT_FALSE(table.empty());
  std::set<std::string_view> names;
  std::set<std::string_view> identifiers;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const EnumName<E>& row = table[i];
    SCOPED_TRACE(std::string(row.identifier));
    // The index must equal the enumerator's value, so an enumeration checked here has to count up
    // from 0 without gaps.
    EXPECT_EQ(static_cast<std::size_t>(row.value), i);
    EXPECT_FALSE(row.name.empty());
    EXPECT_TRUE(names.insert(row.name).second) << "name given twice";
    EXPECT_TRUE(identifiers.insert(row.identifier).second) << "identifier given twice";
    EXPECT_EQ(enum_name(row.value), row.name);
    EXPECT_EQ(enum_identifier(row.value), row.identifier);
    EXPECT_EQ(parse_enum<E>(row.name), row.value);
    EXPECT_EQ(parse_enum_or_identifier<E>(row.name), row.value);
    EXPECT_EQ(parse_enum_or_identifier<E>(row.identifier), row.value);
  }
  // The first value with no row: lookups must answer "?" for it instead of reading beyond the
  // table.
  const auto past = static_cast<E>(table.size());
  EXPECT_EQ(enum_name(past), "?");
  EXPECT_EQ(enum_identifier(past), "?");
  EXPECT_EQ(parse_enum<E>(""), std::nullopt);
}

// A new enumeration with a name table needs a line here to get these checks.
TEST(EnumTablesTest, EveryTableHasOneRowPerEnumeratorInOrder) {
  expect_sound_table<ErrorKind>();
  expect_sound_table<Scheduler>();
  expect_sound_table<CompileErrorKind>();
  expect_sound_table<Level>();
  expect_sound_table<Severity>();
  expect_sound_table<FindingKind>();
  expect_sound_table<InstructionKind>();
  expect_sound_table<WordKind>();
  expect_sound_table<HostPacketSize>();
  expect_sound_table<RebindErrorKind>();
  expect_sound_table<StagedFindingKind>();
  expect_sound_table<ProgramRole>();
  expect_sound_table<PatternKind>();
  expect_sound_table<PatternErrorKind>();
  expect_sound_table<CollectiveKind>();
  expect_sound_table<CollectiveAlgorithm>();
  expect_sound_table<GridEdges>();
  expect_sound_table<ReductionKind>();
  expect_sound_table<ReductionAlgorithm>();
  expect_sound_table<StageKind>();
  expect_sound_table<FoldKind>();
}

// The names users read in tool output, JSON, batch and Python, as they were written before
// the tables: they must not drift.
TEST(EnumTablesTest, NamesUsersReadStayAsTheyWere) {
  EXPECT_EQ(names_in(enum_names(Scheduler{})), "greedy, optimized");
  EXPECT_EQ(scheduler_name(Scheduler::Optimized), "optimized");
  EXPECT_EQ(parse_scheduler("greedy"), Scheduler::Greedy);
  // Parsing is case-sensitive, so the capitalised spelling is refused even though it is close to
  // the enumerator's own name.
  EXPECT_EQ(parse_scheduler("Greedy"), std::nullopt);
  EXPECT_EQ(names_in(enum_names(Level{})), "error, warn, info, debug, trace");
  EXPECT_EQ(level_name(Level::Warn), "warn");
  EXPECT_EQ(names_in(enum_names(Severity{})), "error, warning");
  EXPECT_EQ(severity_name(Severity::Warning), "warning");
  EXPECT_EQ(names_in(enum_names(InstructionKind{})),
            "plain_delay, pic_delay, xpic_delay, send, send_continuation, sync, branch_register, "
            "set_immediate, put_special, call, branch_if_zero, load32, store32, add_immediate, "
            "and_immediate, shift_left_immediate, data");
  std::string identifiers;
  for (const auto& row : enum_names(InstructionKind{}))
    identifiers += std::string(row.identifier) + " ";
  EXPECT_EQ(identifiers,
            "PlainDelay PicDelay XpicDelay Send SendContinuation Sync BranchRegister SetImmediate "
            "PutSpecial Call BranchIfZero Load32 Store32 AddImmediate AndImmediate "
            "ShiftLeftImmediate Data ");
  EXPECT_EQ(kind_id(InstructionKind::Load32), "load32");
  EXPECT_EQ(enum_identifier(WordKind::SendContinuation), "SendContinuation");
  EXPECT_EQ(enum_identifier(HostPacketSize::Long), "Long");
  EXPECT_EQ(kind_name(CompileErrorKind::AfterCycle), "AfterCycle");
  EXPECT_EQ(finding_kind_name(FindingKind::SendRacesReceive), "send_races_receive");
  EXPECT_EQ(enum_identifier(FindingKind::SendRacesReceive), "SendRacesReceive");
  EXPECT_EQ(staged_finding_kind_name(StagedFindingKind::CombineUnwritten), "combine_unwritten");
  EXPECT_EQ(names_in(enum_names(ProgramRole{})),
            "sender, receiver, xreq, target, combined, exchange");
  EXPECT_EQ(to_string(RebindError{.kind = RebindErrorKind::DataFlow}),
            "RebindError { kind: DataFlow, findings: 0 }");
}

// Finding kinds' identifiers are their names in CamelCase, as Python's members always were.
TEST(EnumTablesTest, FindingKindIdentifiersAreTheNamesInCamelCase) {
  for (const auto& row : enum_names(FindingKind{})) {
    std::string camel;
    // Starts true so that the first letter is raised as well; each underscore is dropped and
    // raises the letter after it. So "send_races_receive" becomes "SendRacesReceive".
    bool upper = true;
    for (const char c : row.name) {
      if (c == '_') {
        upper = true;
      } else {
        camel += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
      }
    }
    EXPECT_EQ(camel, row.identifier);
  }
}

}  // namespace
}  // namespace loomwire
