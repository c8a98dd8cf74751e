// The measured table of rebinding in docs/performance.md: compile, rebind (every address moved)
// and a cache hit (the structure key and a rebind; and, for the tool's cache directory, reading
// the entry back from its bytes) against compiling, in CPU seconds, for the whole-die all-to-all,
// a random list and the 1472-tile all-gather.
// Usage: loomwire_rebind_table [all-to-all|random|all-gather] [--compare] [--repeat N]; --compare
// also compiles the moved list and compares the results with the rebound ones; --repeat rebinds N
// times more (for a profile of rebinding alone).
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "exchange_cache_dir.hpp"
#include "loomwire/loomwire.hpp"

namespace {

using namespace loomwire;

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

std::vector<Transfer> moved(std::vector<Transfer> transfers) {
  std::uint64_t top = 0;
  for (const Transfer& t : transfers) {
    top = std::max<std::uint64_t>(top, t.source_address + 4ULL * t.words);
    for (const TransferReceiver& r : t.receivers) {
      top = std::max<std::uint64_t>(top, r.address + 4ULL * t.words);
    }
  }
  const bool up = top + 0x40 <= TILE_MEMORY_BYTES;
  const auto move = [&](std::uint32_t& a) { a = up ? a + 0x40 : a - 0x40; };
  for (Transfer& t : transfers) {
    move(t.source_address);
    for (TransferReceiver& r : t.receivers) move(r.address);
  }
  return transfers;
}

int repeat = 0;

void row(const char* name, const std::vector<Transfer>& list, bool compare) {
  const Topology& topology = Topology::t1472();
  double start = cpu_seconds();
  const auto compiled = compile_exchange(topology, list);
  const double compile = cpu_seconds() - start;
  if (!compiled) {
    std::printf("%s: %s\n", name, to_string(compiled.error()).c_str());
    return;
  }
  const std::vector<Transfer> next = moved(list);
  start = cpu_seconds();
  const auto rebound = rebind(topology, *compiled, next);
  const double rebinding = cpu_seconds() - start;
  for (int r = 0; r < repeat; ++r) (void)rebind(topology, *compiled, next);
  if (!rebound) {
    std::printf("%s: %s\n", name, to_string(rebound.error()).c_str());
    return;
  }
  ExchangeCache cache;
  (void)cache.compile(topology, list);  // a miss: the compile kept
  start = cpu_seconds();
  const auto hit = cache.compile(topology, next);
  const double memory_hit = cpu_seconds() - start;
  const std::uint64_t key = structure_key(topology, list).value();
  const std::string entry = tool::encode_cache_entry(key, *compiled);
  start = cpu_seconds();
  const std::uint64_t next_key = structure_key(topology, next).value();
  const auto decoded = tool::decode_cache_entry(entry, next_key);
  const auto disk = decoded ? rebind(topology, *decoded, next) : rebound;
  const double disk_hit = cpu_seconds() - start;
  const char* same = "";
  if (compare) {
    const auto fresh = compile_exchange(topology, next);
    same = fresh && fresh->programs == rebound->programs && hit && *hit == *fresh && disk &&
                   *disk == *fresh
               ? ", same as a fresh compile"
               : ", DIFFERS from a fresh compile";
  }
  std::printf("| %s | %zu | %.3f s | %.3f s | %.2f %% | %.3f s | %.2f %% | %.3f s | %.2f %% |%s\n",
              name, list.size(), compile, rebinding, 100 * rebinding / compile, memory_hit,
              100 * memory_hit / compile, disk_hit, 100 * disk_hit / compile, same);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view only;
  bool compare = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--compare") {
      compare = true;
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::stoi(argv[++i]);
    } else {
      only = arg;
    }
  }
  const Topology& topology = Topology::t1472();
  if (only.empty() || only == "random") {
    row("random, 1472 tiles, 16 words",
        make_pattern(topology,
                     PatternRequest{
                         .kind = PatternKind::Random, .words = 16, .transfers = 100000, .seed = 1})
            .value(),
        compare);
  }
  if (only.empty() || only == "all-gather") {
    CollectiveRequest request{.kind = CollectiveKind::AllGather, .words = 1};
    for (std::uint16_t t = 0; t < 1472; ++t) request.tiles.push_back(t);
    request.algorithm = CollectiveAlgorithm::RecursiveDoubling;
    row("all-gather, 1472 tiles, recursive doubling, 1 word",
        plan_collective(topology, request).value().transfers, compare);
  }
  if (only.empty() || only == "all-to-all") {
    row("all-to-all, 0..1471, 1 word",
        make_pattern(topology, PatternRequest{.kind = PatternKind::AllToAll, .words = 1}).value(),
        compare);
  }
  return 0;
}
