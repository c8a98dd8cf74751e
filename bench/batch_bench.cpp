// Where a point_to_point request to `loomwire batch` spends its time: reading the request line,
// planning, and writing the response, each alone, then the whole answer and a whole batch run.
// The floor of every case is copying a finished response line.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "batch.hpp"
#include "batch_binding.hpp"
#include "bench_support.hpp"

namespace loomwire::bench {
namespace {

struct Request {
  std::uint16_t sender, receiver;
  std::uint32_t count;
  std::string line;
};

const std::vector<Request>& requests() {
  static const std::vector<Request> all = [] {
    std::vector<Request> out;
    Sequence sequence(14);
    while (out.size() < INPUT_COUNT) {
      const auto sender = static_cast<std::uint16_t>(sequence.below(tile_count()));
      const auto receiver = static_cast<std::uint16_t>(sequence.below(tile_count()));
      if (sender == receiver) continue;
      const std::uint32_t count = 1 + sequence.below(MAX_EXCHANGE_WORDS);
      out.push_back({sender, receiver, count,
                     "{\"op\": \"point_to_point\", \"sender_logical\": " + std::to_string(sender) +
                         ", \"receiver_logical\": " + std::to_string(receiver) +
                         ", \"count\": " + std::to_string(count) + "}"});
    }
    return out;
  }();
  return all;
}

// Parsing the line and reading its three arguments.
void BM_BatchPointToPoint_Read(benchmark::State& state) {
  simdjson::dom::parser parser;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& line = requests()[i++ & INPUT_MASK].line;
    simdjson::dom::object object;
    if (parser.parse(line).get_object().get(object) != simdjson::SUCCESS)
      state.SkipWithError("parse");
    tool::batch::ArgReader reader(object);
    std::uint16_t sender = 0, receiver = 0;
    std::uint32_t count = 0;
    for (const auto& [key, into] :
         {std::pair{"sender_logical", &sender}, {"receiver_logical", &receiver}}) {
      if (const auto value = reader.find(key)) tool::batch::read_json(reader, *value, key, *into);
    }
    if (const auto value = reader.find("count"))
      tool::batch::read_json(reader, *value, "count", count);
    benchmark::DoNotOptimize(sender);
    benchmark::DoNotOptimize(receiver);
    benchmark::DoNotOptimize(count);
  }
}

// The library call alone.
void BM_BatchPointToPoint_Plan(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    const Request& request = requests()[i++ & INPUT_MASK];
    auto plan = t1472().point_to_point(request.sender, request.receiver, request.count);
    benchmark::DoNotOptimize(plan);
  }
}

// Writing the response line of a finished plan.
void BM_BatchPointToPoint_Write(benchmark::State& state) {
  std::vector<Plan> plans;
  for (const Request& request : requests())
    plans.push_back(*t1472().point_to_point(request.sender, request.receiver, request.count));
  std::string response;
  std::size_t i = 0;
  for (auto _ : state) {
    response.clear();
    tool::batch::JsonWriter out(response);
    out.begin_object();
    out.key("ok");
    write_json(out, plans[i++ & INPUT_MASK]);
    out.end_object();
    benchmark::DoNotOptimize(response.data());
  }
}

// The whole answer to one line.
void BM_BatchPointToPoint_Answer(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    std::string response = tool::answer_request(requests()[i++ & INPUT_MASK].line, {});
    benchmark::DoNotOptimize(response.data());
  }
}

// A batch of every request, lines in and lines out, per request.
void BM_BatchPointToPoint_Run(benchmark::State& state) {
  std::string input;
  for (const Request& request : requests()) input += request.line + "\n";
  for (auto _ : state) {
    std::istringstream in(input);
    std::ostringstream out;
    benchmark::DoNotOptimize(tool::run_batch(in, out, {}));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(INPUT_COUNT));
}

void BM_BatchPointToPoint_Floor(benchmark::State& state) {
  std::vector<std::string> responses;
  for (const Request& request : requests())
    responses.push_back(tool::answer_request(request.line, {}));
  std::size_t i = 0;
  for (auto _ : state) {
    std::string response = responses[i++ & INPUT_MASK];
    benchmark::DoNotOptimize(response.data());
  }
}

// One family, so the closing table sets every stage beside the one floor.
BENCHMARK(BM_BatchPointToPoint_Read)->Name("BM_BatchPointToPoint/read");
BENCHMARK(BM_BatchPointToPoint_Plan)->Name("BM_BatchPointToPoint/plan");
BENCHMARK(BM_BatchPointToPoint_Write)->Name("BM_BatchPointToPoint/write");
BENCHMARK(BM_BatchPointToPoint_Answer)->Name("BM_BatchPointToPoint/answer");
BENCHMARK(BM_BatchPointToPoint_Run)->Name("BM_BatchPointToPoint/run_per_1024");
BENCHMARK(BM_BatchPointToPoint_Floor);

}  // namespace
}  // namespace loomwire::bench
