// `loomwire rebind` and the batch's `rebind`, run as a user would: the rebound document against a
// fresh compile of the rebound list, byte for byte, and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "loomwire/formats.hpp"
#include "loomwire/loomwire.hpp"
#include "tools/tool_run.hpp"

namespace {

using loomwire::tool_test::contains;
using loomwire::tool_test::loomwire;
using loomwire::tool_test::ToolRun;
using namespace loomwire;

// Compiles lists of transfers with the built tool, then changes their addresses and order and
// checks that rebinding the earlier document answers as a new compile does. Library generators and
// one hand-written chain supply the lists. They reach the command line tool as files and the batch
// as JSON lines on standard input. The first compile must succeed, since its output is the
// document being rebound. The refusal test pairs altered lists or documents with the cause each
// message must name.
std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "rebind_" + std::to_string(getpid()) + "_" + name;
}

// The process id that temp_path puts in the name keeps parallel test processes apart; within one
// process, a repeated name overwrites the earlier list.
std::string write_list(const std::string& name, const std::vector<Transfer>& transfers) {
  const std::string path = temp_path(name);
  std::string text;
  write_transfer_list(text, transfers);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the tool is started on the path.
  std::ofstream(path) << text;
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every address moved by the same step, up when the highest buffer leaves room and down
// otherwise: the buffers keep their places relative to each other.
std::vector<Transfer> moved(std::vector<Transfer> transfers) {
  std::uint64_t top = 0;
  for (const Transfer& t : transfers) {
    // A word takes four bytes, so `top` becomes the first address past the highest buffer: 16
    // words at 0x55000 end at 0x55040.
    top = std::max<std::uint64_t>(top, t.source_address + 4ULL * t.words);
    for (const TransferReceiver& r : t.receivers)
      top = std::max<std::uint64_t>(top, r.address + 4ULL * t.words);
  }
  const bool up = top + 0x40 <= TILE_MEMORY_BYTES;
  for (Transfer& t : transfers) {
    // Senders and receivers must take the same step: in a chain, a tile sends from the address it
    // received at, and moving one side only would break that link. Moving down relies on each
    // address being at least 0x40.
    t.source_address = up ? t.source_address + 0x40 : t.source_address - 0x40;
    for (TransferReceiver& r : t.receivers) r.address = up ? r.address + 0x40 : r.address - 0x40;
  }
  return transfers;
}

// The list in another order, its `after` entries renumbered.
std::vector<Transfer> shuffled(const std::vector<Transfer>& transfers, std::uint32_t seed) {
  std::vector<std::uint32_t> order(transfers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::mt19937 random(seed);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<std::uint32_t> position(order.size());
  // Inverts `order`: `order[k]` is the old index now at place k, and `position[i]` is the new
  // place of old transfer i. With order {2, 0, 1}, position is {1, 2, 0}, so an `after` of {0}
  // becomes {1}. Without this, `after` would name the wrong transfers.
  for (std::size_t k = 0; k < order.size(); ++k) position[order[k]] = static_cast<std::uint32_t>(k);
  std::vector<Transfer> out;
  for (const std::uint32_t i : order) {
    Transfer t = transfers[i];
    for (std::uint32_t& a : t.after) a = position[a];
    out.push_back(std::move(t));
  }
  return out;
}

// The name becomes part of file names pasted into shell commands, so it must be unique and free of
// characters special to the shell.
struct ListCase {
  const char* name;
  std::vector<Transfer> transfers;
};

std::vector<Transfer> pattern(PatternKind kind, std::uint16_t last, std::uint32_t words,
                              std::uint32_t count = 0) {
  return make_pattern(Topology::t1472(), PatternRequest{.kind = kind,
                                                        .first = 0,
                                                        .last = last,
                                                        .words = words,
                                                        .transfers = count,
                                                        .seed = 7})
      .value();
}

std::vector<Transfer> collective(CollectiveKind kind, CollectiveAlgorithm algorithm) {
  CollectiveRequest request{.kind = kind, .words = 2, .algorithm = algorithm};
  // The participants are tiles 0, 5, 10 and so on up to 75. Sixteen is a power of two, so
  // recursive doubling can pair all of them in each of four rounds.
  for (std::uint16_t t = 0; t < 16; ++t) request.tiles.push_back(static_cast<std::uint16_t>(t * 5));
  return plan_collective(Topology::t1472(), request).value().transfers;
}

std::vector<ListCase> list_cases() {
  // A chain: tile 5 sends from 0x53000, where transfer 0 delivers, so transfer 1 must wait for it,
  // and transfer 2 waits for transfer 1 in the same way.
  std::vector<Transfer> pipeline = {
      {.sender = 0,
       .source_address = 0x52000,
       .words = 16,
       .receivers = {{5, 0x53000}},
       .after = {}},
      {.sender = 5,
       .source_address = 0x53000,
       .words = 16,
       .receivers = {{7, 0x54000}},
       .after = {0}},
      {.sender = 7,
       .source_address = 0x54000,
       .words = 16,
       .receivers = {{9, 0x55000}, {11, 0x55000}},
       .after = {1}},
  };
  // Order matters here: RefusalsNameTheirCause picks the chain by its index, 3.
  return {
      {"random", pattern(PatternKind::Random, 63, 4, 300)},
      {"all_to_all", pattern(PatternKind::AllToAll, 7, 3)},
      {"broadcast", pattern(PatternKind::Broadcast, 15, 8)},
      {"after_pipeline", pipeline},
      {"all_gather_relays",
       collective(CollectiveKind::AllGather, CollectiveAlgorithm::RecursiveDoubling)},
      {"gather_tree", collective(CollectiveKind::Gather, CollectiveAlgorithm::BinomialTree)},
  };
}

// For every kind of list: compile it, then rebind the document to the list with other addresses
// (and in another order): the output is the compile of that list, byte for byte, as JSON and as
// text.
TEST(RebindCommandTest, RebindPrintsWhatCompilePrintsForTheReboundList) {
  for (const ListCase& c : list_cases()) {
    SCOPED_TRACE(c.name);
    const std::string original = write_list(std::string(c.name) + "_a.json", c.transfers);
    const std::string compiled = temp_path(std::string(c.name) + "_a_compiled.json");
    ASSERT_EQ(loomwire("compile " + original + " --json -o " + compiled).status, 0);
    // Unshuffled, only the addresses differ from the compiled list; shuffled, rebind must also
    // cope with transfers standing at other positions.
    for (const bool shuffle : {false, true}) {
      const std::vector<Transfer> next =
          shuffle ? shuffled(moved(c.transfers), 11) : moved(c.transfers);
      const std::string list = write_list(std::string(c.name) + "_b.json", next);
      for (const std::string flags : {" --json", "", " --summary"}) {
        const ToolRun fresh = loomwire("compile " + list + flags);
        const ToolRun rebound = loomwire("rebind " + compiled + " --transfers " + list + flags);
        ASSERT_EQ(fresh.status, 0) << fresh.err;
        ASSERT_EQ(rebound.status, 0) << rebound.err;
        // Comparing inside EXPECT_TRUE keeps a failure from printing two whole documents.
        EXPECT_TRUE(rebound.out == fresh.out) << "shuffled " << shuffle << ", flags" << flags;
        EXPECT_EQ(rebound.err, fresh.err);
      }
    }
  }
}

TEST(RebindCommandTest, RefusalsNameTheirCause) {
  const std::vector<Transfer> list = list_cases()[3].transfers;
  const std::string original = write_list("refuse_a.json", list);
  const std::string compiled = temp_path("refuse_compiled.json");
  ASSERT_EQ(loomwire("compile " + original + " --json -o " + compiled).status, 0);
  // A document written before compiled documents carried their relocation table.
  nlohmann::json old = nlohmann::json::parse(read_file(compiled));
  old.erase("relocations");
  const std::string old_path = temp_path("refuse_old.json");
  std::ofstream(old_path) << old.dump();
  // Without this check, the refusal by rebind could just as well come from a file that cannot be
  // read at all.
  ASSERT_EQ(loomwire("check " + old_path).status, 0) << "the older form still reads";

  std::vector<Transfer> other_words = list;
  other_words[1].words = 8;
  std::vector<Transfer> past_memory = list;
  // Sixteen words are 64 bytes, so a buffer starting 8 bytes before the end of memory runs 56
  // bytes past it. The shape stays as compiled, which leaves the address as the only cause.
  past_memory[2].receivers[1].address = TILE_MEMORY_BYTES - 8;
  std::vector<Transfer> overlap = list;  // tiles 9 and 11 get transfer 2; give 11 a second receive
  // The list now has four transfers against the compiled three, and the row below expects that
  // count to be reported, not the clash at 0x55000.
  overlap.push_back({.sender = 3,
                     .source_address = 0x60000,
                     .words = 16,
                     .receivers = {{11, 0x55000}},
                     .after = {}});

  struct Refusal {
    const char* name;
    std::string compiled;
    std::vector<Transfer> transfers;
    const char* expected;
  };
  const std::vector<Refusal> refusals = {
      {"old_document", old_path, list, "no \"relocations\""},
      {"other_words", compiled, other_words, "kind: Shape, transfer: 1, what: \"words\""},
      {"past_memory", compiled, past_memory, "BufferPastMemory"},
      {"more_transfers", compiled, overlap, "what: \"transfer count\""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const std::string path = write_list(std::string("refuse_") + r.name + ".json", r.transfers);
    const ToolRun run = loomwire("rebind " + r.compiled + " --transfers " + path);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty());
    EXPECT_TRUE(contains(run.err, r.expected)) << run.err;
  }
}

// The batch's rebind against its compile_exchange on the rebound list, and its refusals.
TEST(RebindCommandTest, BatchRebindAnswersWhatCompileExchangeAnswers) {
  for (const ListCase& c : list_cases()) {
    SCOPED_TRACE(c.name);
    std::string list, next;
    write_transfer_list(list, c.transfers);
    write_transfer_list(next, shuffled(moved(c.transfers), 3));
    // Takes the bare array out of the list document, because a request carries it as a member.
    // dump() keeps it on one line, as the newline ends a request.
    const auto array = [](const std::string& document) {
      return nlohmann::json::parse(document)["transfers"].dump();
    };
    const ToolRun first =
        loomwire("batch", R"({"op":"compile_exchange","transfers":)" + array(list) + "}\n");
    ASSERT_EQ(first.status, 0);
    const nlohmann::json answer = nlohmann::json::parse(first.out);
    ASSERT_TRUE(answer.contains("ok")) << first.out.substr(0, 300);
    ASSERT_TRUE(answer["ok"].contains("relocations"));
    // The compiled answer travels inside the request, so this second process needs nothing from
    // the first. Both requests go in together, giving two answers to compare.
    const std::string requests = R"({"op":"rebind","compiled":)" + answer["ok"].dump() +
                                 R"(,"transfers":)" + array(next) + "}\n" +
                                 R"({"op":"compile_exchange","transfers":)" + array(next) + "}\n";
    const ToolRun run = loomwire("batch", requests);
    ASSERT_EQ(run.status, 0);
    const std::size_t line = run.out.find('\n');
    ASSERT_NE(line, std::string::npos);
    // Both halves keep their newline. The first holds exactly one, so equality also proves that
    // there are two answer lines and nothing after them.
    EXPECT_TRUE(run.out.substr(0, line + 1) == run.out.substr(line + 1)) << run.out.substr(0, 300);
  }
  // This document has no relocations. The batch reports the refusal as an answer on standard
  // output, which is why `out` is searched and not `err`.
  const ToolRun refused =
      loomwire("batch", R"({"op":"rebind","compiled":{"programs":[]},"transfers":[]})"
                        "\n");
  EXPECT_TRUE(contains(refused.out, "\"invalid\"")) << refused.out;
}

}  // namespace
