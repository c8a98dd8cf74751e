// Traces written by the built tool: loaded as JSON, each tile's slices must follow one another
// exactly as the running sums of the words' advances say, with one flow per send and receive.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "loomwire/loomwire.hpp"
#include "tool_run.hpp"

namespace {

using loomwire::tool_test::loomwire;
using loomwire::tool_test::ToolRun;

nlohmann::json load(const std::string& path) {
  std::ifstream file(path);
  return nlohmann::json::parse(file);
}

// Checks `trace` against the programs of `set` (the --json form of the same run).
void expect_trace_matches(const nlohmann::json& trace, const nlohmann::json& set) {
  std::map<int, std::string> names;
  std::map<int, std::vector<nlohmann::json>> slices;
  for (const auto& event : trace["traceEvents"]) {
    if (event["ph"] == "M" && event["name"] == "thread_name") {
      names[event["tid"].get<int>()] = event["args"]["name"];
    } else if (event["ph"] == "X") {
      slices[event["tid"].get<int>()].push_back(event);
    }
  }
  const auto& programs = set["programs"];
  ASSERT_EQ(names.size(), programs.size());
  // Every receiver of a plan receives once from its sender: one flow each.
  std::size_t starts = 0, finishes = 0, receivers = 0;
  for (const auto& event : trace["traceEvents"]) {
    starts += event["ph"] == "s" ? 1U : 0U;
    finishes += event["ph"] == "f" ? 1U : 0U;
  }
  for (const auto& program : programs) receivers += program["role"] == "receiver" ? 1U : 0U;
  EXPECT_EQ(starts, receivers);
  EXPECT_EQ(finishes, receivers);
  EXPECT_FALSE(trace.contains("displayTimeUnit")) << "one cycle is one microsecond";
  for (std::size_t lane = 0; lane < programs.size(); ++lane) {
    const int tid = static_cast<int>(lane) + 1;
    const auto& program = programs[lane];
    SCOPED_TRACE(names[tid]);
    // The track is named by the role and the tile.
    EXPECT_NE(names[tid].find(program.value("description", program["role"].get<std::string>())),
              std::string::npos);
    EXPECT_NE(names[tid].find(std::to_string(program["physical"].get<int>())), std::string::npos);
    std::uint64_t cycle = 0;
    std::size_t next = 0;
    const auto words = program["instructions"].get<std::vector<loomwire::Word>>();
    for (std::size_t index = 0; index < words.size(); ++index) {
      const std::uint32_t advance = loomwire::instruction_advance(words[index]);
      if (advance == 0) continue;
      // One slice, or two where a plain delay closes a data stage and then idles.
      std::uint64_t at = cycle;
      while (at < cycle + advance) {
        ASSERT_LT(next, slices[tid].size());
        const auto& slice = slices[tid][next++];
        EXPECT_EQ(slice["ts"], at);
        EXPECT_EQ(slice["args"]["index"], index);
        EXPECT_EQ(slice["args"]["text"], loomwire::disassemble(words[index]));
        at += slice["dur"].get<std::uint64_t>();
      }
      EXPECT_EQ(at, cycle + advance);
      cycle += advance;
    }
    EXPECT_EQ(next, slices[tid].size()) << "slices cover the timed words, no more";
    if (set.contains("horizon")) {
      EXPECT_EQ(cycle, set["horizon"]);
    }
  }
}

TEST(TraceTest, SlicesFollowTheRunningSumsOfAdvances) {
  const std::string directory = ::testing::TempDir();
  const char* const commands[] = {
      "p2p 0 1286 --count 3 --offset 1000",
      "multicast 0 274 1286 5 736 --count 4148 --schedule-offset 9",
      "host-to-tile --physical-tile 0x104 --tile-address 0x50120 --host-offset 0x40 --bytes 64 "
      "--packet-address 0x50170 --xreq-packet-address 0x50240",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    const std::string trace_path = directory + "loomwire_trace_" + std::to_string(getpid());
    const ToolRun run = loomwire(std::string(command) + " --json");
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json set = nlohmann::json::parse(run.out);
    // From the planning command itself where it offers --trace, and from `timeline` always.
    if (!std::string(command).starts_with("host")) {
      const ToolRun direct = loomwire(std::string(command) + " --trace " + trace_path);
      ASSERT_EQ(direct.status, 0) << direct.err;
      expect_trace_matches(load(trace_path), set);
    }
    const ToolRun timeline = loomwire("timeline --trace " + trace_path, run.out);
    ASSERT_EQ(timeline.status, 0) << timeline.err;
    EXPECT_TRUE(timeline.out.empty()) << "only the trace was asked for";
    expect_trace_matches(load(trace_path), set);
    std::remove(trace_path.c_str());
  }
}

// The trace of a window keeps only what lies inside it, aggregation gives tracks of counts, and
// options that cannot apply are refused before anything is written.
TEST(TraceTest, WindowsAndAggregationFromTheCommandLine) {
  const std::string stem =
      ::testing::TempDir() + "loomwire_trace_window_" + std::to_string(getpid());
  const std::string list = stem + "_list.json", trace = stem + "_trace.json";
  ASSERT_EQ(loomwire("pattern all-to-all --tiles 0..7 --words 2 -o " + list).status, 0);
  const ToolRun compiled = loomwire("compile " + list + " --json");
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  const nlohmann::json set = nlohmann::json::parse(compiled.out);

  // compile --trace with a window: slices inside it, on tiles 2..5 only, flows wholly inside.
  const ToolRun windowed = loomwire("compile " + list + " --summary --trace " + trace +
                                    " --tiles 2..5 --cycles 100..900");
  ASSERT_EQ(windowed.status, 0) << windowed.err;
  std::map<std::uint64_t, int> flow_ends;
  const nlohmann::json window = load(trace);
  for (const auto& event : window["traceEvents"]) {
    if (event["ph"] == "M") continue;
    const auto& program = set["programs"][event["tid"].get<std::size_t>() - 1];
    EXPECT_GE(program["logical"].get<int>(), 2);
    EXPECT_LE(program["logical"].get<int>(), 5);
    EXPECT_GE(event["ts"].get<std::uint64_t>(), 100U);
    EXPECT_LE(event["ts"].get<std::uint64_t>() + event.value("dur", std::uint64_t{1}), 901U);
    if (event["ph"] == "s" || event["ph"] == "f") ++flow_ends[event["id"].get<std::uint64_t>()];
  }
  EXPECT_FALSE(flow_ends.empty());
  for (const auto& [id, ends] : flow_ends) EXPECT_EQ(ends, 2) << "flow " << id;

  // timeline --trace aggregated: tracks of two tiles, 100-cycle slices of counts, no flows.
  const ToolRun aggregated =
      loomwire("timeline --trace " + trace + " --trace-group 2 --trace-bucket 100", compiled.out);
  ASSERT_EQ(aggregated.status, 0) << aggregated.err;
  const nlohmann::json counts = load(trace);
  EXPECT_EQ(counts["otherData"]["tiles_per_track"], 2);
  EXPECT_EQ(counts["otherData"]["cycles_per_bucket"], 100);
  std::set<std::int64_t> tracks;
  for (const auto& event : counts["traceEvents"]) {
    EXPECT_NE(event["ph"], "s");
    if (event["ph"] != "X") continue;
    tracks.insert(event["tid"].get<std::int64_t>());
    EXPECT_EQ(event["cat"], "aggregate");
    EXPECT_EQ(event["ts"].get<std::uint64_t>() % 100, 0U);
  }
  EXPECT_EQ(tracks.size(), 4U);
  std::remove(trace.c_str());

  struct Refused {
    std::string args;
    int status;
    std::string says;
  };
  const std::vector<Refused> refused = {
      {"compile " + list + " --tiles 0..3", 2, "give --svg FILE or --trace FILE"},
      {"compile " + list + " --trace-group 4", 2, "--trace"},
      {"timeline - --trace " + trace + " --trace-group 0", 2, "a track holds at least one tile"},
      {"timeline - --trace " + trace + " --trace-bucket 0", 2, "a bucket holds at least one cycle"},
      {"timeline - --trace " + trace + " --cycles 99999999..99999999", 1,
       "cycles 99999999..99999999: the window starts after the set ends"},
      {"compile " + list + " --trace " + trace + " --tiles 900..901", 1,
       "tiles 900..901: no program of the set is on these tiles"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.args);
    const ToolRun run = loomwire(r.args, compiled.out);
    EXPECT_EQ(run.status, r.status) << run.err;
    EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
    EXPECT_FALSE(std::ifstream(trace).good()) << "nothing written";
  }
  std::remove(list.c_str());
}

}  // namespace
