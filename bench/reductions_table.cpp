// The measured table of docs/reductions.md: each reduction over 16, 256 and 1472 tiles with 1, 64
// and 1024 words, planned with auto and with direct, proved, with the CPU each step took.
// Usage: loomwire_reductions_table [KIND] [TILES] [WORDS] [--no-direct]; without arguments, every
// row.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "loomwire/reductions.hpp"

namespace {

// Plans reductions for each combination of kind, tile count and word count and prints a Markdown
// table row for each. A case is planned with the request's default algorithm, checked by
// check_staged against its expected result, and then, unless switched off, planned again as direct
// for comparison. The clock is read around the first plan and after the check, so the last column
// is made of differences in processor time, not elapsed time. A refused plan gives a row with its
// error and the run goes on.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Gives the algorithm's name, and for an all-reduce that is not direct adds its parts in brackets:
// "A (B)", or "A (B + C)" when a gather follows the reduce-scatter.
std::string name(const loomwire::Reduction& r, loomwire::ReductionKind kind) {
  using loomwire::ReductionAlgorithm;
  std::string out(loomwire::reduction_algorithm_name(r.algorithm));
  if (kind == loomwire::ReductionKind::AllReduce && r.algorithm != ReductionAlgorithm::Direct) {
    out += " (" + std::string(loomwire::reduction_algorithm_name(r.first));
    if (r.algorithm == ReductionAlgorithm::ReduceScatterAllGather) {
      out += " + " + std::string(loomwire::collective_algorithm_name(r.gather));
    }
    out += ")";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace loomwire;
  const Topology topology = Topology::t1472();
  std::vector<ReductionKind> kinds{ReductionKind::ReduceScatter, ReductionKind::Reduce,
                                   ReductionKind::AllReduce};
  std::vector<std::uint32_t> tile_counts{16, 256, 1472}, word_counts{1, 64, 1024};
  bool direct = true;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::vector<std::string_view> positional;
  // The flag is taken out wherever it stands, so the remaining arguments keep their order as kind,
  // tiles and words.
  for (const std::string_view arg : args) {
    if (arg == "--no-direct") {
      direct = false;
    } else {
      positional.push_back(arg);
    }
  }
  // Each positional argument narrows one axis to a single value. With none there are 3 * 3 * 3 =
  // 27 rows; with a kind and a tile count, only the three word counts remain.
  if (positional.size() >= 1) kinds = {*parse_reduction_kind(positional[0])};
  if (positional.size() >= 2)
    tile_counts = {static_cast<std::uint32_t>(std::stoul(std::string(positional[1])))};
  if (positional.size() >= 3)
    word_counts = {static_cast<std::uint32_t>(std::stoul(std::string(positional[2])))};
  std::printf(
      "| reduction | tiles | words | auto | stages | sum of horizons | combine words | cost | "
      "bound | "
      "direct: horizons, cost | gain (exchange cycles) | proof | CPU plan, proof |\n");
  std::printf("|---|---:|---:|---|---:|---:|---:|---:|---:|---|---:|---|---|\n");
  for (const ReductionKind kind : kinds) {
    for (const std::uint32_t n : tile_counts) {
      for (const std::uint32_t w : word_counts) {
        ReductionRequest request;
        request.kind = kind;
        for (std::uint32_t t = 0; t < n; ++t)
          request.tiles.push_back(static_cast<std::uint16_t>(t));
        request.words = w;
        // Read after the tile list is filled, so building the request is not charged to planning.
        const double start = cpu_seconds();
        const auto chosen = plan_reduction(topology, request);
        const double planned = cpu_seconds();
        std::string row = "| " + std::string(reduction_kind_name(kind)) + " | " +
                          std::to_string(n) + " | " + std::to_string(w) + " | ";
        if (!chosen) {
          // The error takes the place of the algorithm and nine empty cells follow, which keeps
          // the row at the header's 13 columns.
          std::printf("%s%s | | | | | | | | | |\n", row.c_str(), describe(chosen.error()).c_str());
          std::fflush(stdout);
          continue;
        }
        const StagedReport report =
            check_staged(topology, chosen->compiled, chosen->expected, &chosen->plan);
        const double proved = cpu_seconds();
        const StagedFigures& f = chosen->compiled.figures;
        std::string direct_text = "not measured", gain = "";
        if (direct) {
          // Changes only the algorithm, so both plans answer the same request. The request is made
          // anew for each case, so the change does not reach the next one. This runs after the
          // proof time was read and is left out of the CPU column.
          request.algorithm = ReductionAlgorithm::Direct;
          const auto flat = plan_reduction(topology, request);
          if (flat) {
            const StagedFigures& d = flat->compiled.figures;
            direct_text = std::to_string(d.horizons) + ", " + std::to_string(d.cost);
            char text[32];
            // The gain is direct's horizons divided by the chosen plan's: 3000 against 1200 prints
            // 2.5x, and a value above 1 means the chosen plan is shorter. Zero horizons would
            // divide by zero, so they print 0.0x.
            std::snprintf(text, sizeof text, "%.1fx",
                          f.horizons == 0
                              ? 0.0
                              : static_cast<double>(d.horizons) / static_cast<double>(f.horizons));
            gain = text;
          } else {
            // A refused direct plan puts its error in this cell and leaves the gain empty; the
            // chosen plan's figures are still printed.
            direct_text = describe(flat.error());
          }
        }
        std::printf("%s%s | %u | %llu | %llu | %llu | %llu | %s | %s | %s | %.2f s, %.2f s |\n",
                    row.c_str(), name(*chosen, kind).c_str(), f.stages,
                    static_cast<unsigned long long>(f.horizons),
                    static_cast<unsigned long long>(f.combine_words),
                    static_cast<unsigned long long>(f.cost),
                    static_cast<unsigned long long>(chosen->lower_bound), direct_text.c_str(),
                    gain.c_str(), report.holds() ? "holds" : "FAILS", planned - start,
                    proved - planned);
        // Shows each row as soon as it is done, even when the output goes to a file or a pipe and
        // would otherwise be buffered.
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
