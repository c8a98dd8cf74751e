// The benchmark runner: Google Benchmark's console output, then a Markdown summary that reads
// every operation as a ratio to its floor, the complexity fits, and the thread scaling.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The ns/op of one benchmark instance: its median over repetitions, or its one run.
struct Measure {
  // CPU time per iteration, or wall time when the benchmark's name carries a time type; record()
  // makes that choice.
  double nanoseconds = 0;
  // Stays 0 when the run reports no such counter, and print_scaling() skips rows that are not
  // above 0.
  double items_per_second = 0;
  std::int64_t threads = 1;
};

// One row of the complexity table. Its numbers arrive in two separate reports, BigO and RMS, which
// fit_for() merges under one name.
struct Fit {
  std::string name;
  const char* complexity = "?";  // the fitted order, as in O(N)
  double coefficient_nanoseconds = 0;
  double rms_percent = 0;
};

// Builds the names under which rows_ is filled and searched: "BM_X" with "64" gives "BM_X/64", and
// empty args add no trailing slash. record() and find_floor() must both use it, or floors would
// not be found.
std::string key(const std::string& function_name, const std::string& args) {
  return args.empty() ? function_name : function_name + "/" + args;
}

// `BM_Name/case` -> `BM_Name_Floor/case`; `BM_Name` -> `BM_Name_Floor`.
std::string floor_function(const std::string& function_name) {
  const std::size_t slash = function_name.find('/');
  if (slash == std::string::npos) return function_name + "_Floor";
  // The suffix goes before the first slash, so "BM_Encode/delay" becomes "BM_Encode_Floor/delay".
  return function_name.substr(0, slash) + "_Floor" + function_name.substr(slash);
}

std::string first_component(const std::string& function_name) {
  // Without a slash, find() returns npos and substr() yields the whole name.
  return function_name.substr(0, function_name.find('/'));
}

bool is_floor(const std::string& function_name) {
  // Tests the part before the first slash, so "BM_X_Floor/64" counts as a floor although the full
  // name does not end in the suffix.
  return first_component(function_name).ends_with("_Floor");
}

std::string fixed(double value, int decimals) {
  char text[64];
  // snprintf bounds the write to the buffer, so a value too long for it is cut off at 63
  // characters.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Collects rows while the benchmarks run and prints the tables at the end, because a floor may be
// registered, and so measured, after the operations that need it.
class FloorReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) record(run);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    out << "\n| Operation | ns/op | Floor ns/op | Ratio to floor |\n|---|---:|---:|---:|\n";
    for (const std::string& name : order_) {
      const Row& row = rows_.at(name);
      // Floors appear as divisors instead of rows of their own, and threaded runs belong to the
      // scaling table.
      if (is_floor(row.function_name) || name.contains("/threads:")) continue;
      const std::optional<Measure> floor = find_floor(row);
      // A missing floor prints "-" in both columns. A floor of zero still prints its time, but the
      // ratio becomes "-" instead of a division by zero.
      out << "| `" << name << "` | " << fixed(row.measure.nanoseconds, 1) << " | "
          << (floor ? fixed(floor->nanoseconds, 1) : "-") << " | "
          << (floor && floor->nanoseconds > 0
                  ? fixed(row.measure.nanoseconds / floor->nanoseconds, 2)
                  : "-")
          << " |\n";
    }
    if (!fits_.empty()) {
      out << "\n| Complexity fit | Big-O | ns per N | RMS |\n|---|---|---:|---:|\n";
      for (const Fit& fit : fits_) {
        out << "| `" << fit.name << "` | O(" << fit.complexity << ") | "
            << fixed(fit.coefficient_nanoseconds, 2) << " | " << fixed(fit.rms_percent, 0)
            << " % |\n";
      }
    }
    print_scaling(out);
  }

 private:
  // Keeps function name and arguments apart, since find_floor() has to insert the suffix between
  // them.
  struct Row {
    std::string function_name;
    std::string args;
    Measure measure;
  };

  static double nanoseconds(const Run& run, double per_iteration) {
    // The multiplier is the number of time units in a second. For a run in milliseconds it is 1e3,
    // so 2 ms become 2 * 1e9 / 1e3 = 2,000,000 ns.
    return per_iteration * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
  }

  void record(const Run& run) {
    // A failed run leaves no row; if it was a floor, its operations fall back to a more general
    // floor or to "-".
    if (run.error_occurred) return;
    const std::string name = key(run.run_name.function_name, run.run_name.args);
    if (run.run_type == Run::RT_Aggregate) {
      if (run.aggregate_name == "BigO") {
        // Only a linear fit gets its letter; other orders print as O(?).
        fit_for(name).complexity = run.complexity == benchmark::oN ? "N" : "?";
        fit_for(name).coefficient_nanoseconds = nanoseconds(run, run.GetAdjustedCPUTime());
        return;
      }
      if (run.aggregate_name == "RMS") {
        // The RMS is a fraction without a time unit, so it bypasses nanoseconds(): 0.03 becomes 3
        // %.
        fit_for(name).rms_percent = run.GetAdjustedCPUTime() * 100;
        return;
      }
      if (run.aggregate_name != "median") return;
    } else if (run.repetitions > 1) {
      return;  // the median aggregate stands for the repetitions
    }
    const bool real_time = !run.run_name.time_type.empty();
    Measure measure;
    measure.nanoseconds =
        nanoseconds(run, real_time ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime());
    measure.threads = run.threads;
    if (const auto items = run.counters.find("items_per_second"); items != run.counters.end()) {
      measure.items_per_second = items->second.value;
    }
    // Thread counts become part of the row name, as in "BM_X/threads:4". print_scaling() relies on
    // this form to split off the base name.
    const std::string full =
        run.run_name.threads.empty() ? name : name + "/" + run.run_name.threads;
    // A name enters order_ once, even if its row is overwritten later. Adding to both containers
    // here is what lets the printing code use rows_.at() without a check.
    if (!rows_.contains(full)) order_.push_back(full);
    rows_[full] = Row{run.run_name.function_name, run.run_name.args, measure};
  }

  // Finds or creates the fit of a family. The reference points into fits_, so a later call that
  // adds a family may invalidate it; callers use it within one statement.
  Fit& fit_for(const std::string& name) {
    // Complexity reports are named `BM_Name_BigO` / `BM_Name_RMS`; strip the suffix.
    std::string family = name;
    for (const char* suffix : {"_BigO", "_RMS"}) {
      if (family.ends_with(suffix)) family.resize(family.size() - std::string(suffix).size());
    }
    const auto found = std::find_if(fits_.begin(), fits_.end(),
                                    [&](const Fit& fit) { return fit.name == family; });
    if (found != fits_.end()) return *found;
    fits_.push_back(Fit{family, "?", 0, 0});
    return fits_.back();
  }

  // Tries the most specific floor first. "BM_Encode/delay" looks for "BM_Encode_Floor/delay", and
  // finally for the family's shared "BM_Encode_Floor". No thread suffix is tried, so a floor
  // registered with explicit thread counts is not found.
  std::optional<Measure> find_floor(const Row& row) const {
    const std::string floor_name = floor_function(row.function_name);
    for (const std::string& candidate :
         {key(floor_name, row.args), floor_name, first_component(row.function_name) + "_Floor"}) {
      if (const auto found = rows_.find(candidate); found != rows_.end()) {
        return found->second.measure;
      }
    }
    return std::nullopt;
  }

  // Multi-threaded benchmarks: aggregate throughput and its speedup over one thread.
  void print_scaling(std::ostream& out) const {
    // The header waits for the first qualifying row, so a run without threaded throughput prints
    // no empty table.
    bool header = false;
    for (const std::string& name : order_) {
      const Row& row = rows_.at(name);
      if (row.measure.items_per_second <= 0 || !name.contains("/threads:")) continue;
      const std::string base = name.substr(0, name.find("/threads:"));
      // The one-thread run is the base of the speedup: 3.6e9 items/s against its 1e9 prints 3.60.
      // Without that run the column shows "-".
      const auto single = rows_.find(base + "/threads:1");
      if (!header) {
        out << "\n| Throughput | Threads | Items/s | Speedup over 1 thread "
               "|\n|---|---:|---:|---:|\n";
        header = true;
      }
      out << "| `" << base << "` | " << row.measure.threads << " | "
          << fixed(row.measure.items_per_second, 0) << " | "
          << (single != rows_.end() && single->second.measure.items_per_second > 0
                  ? fixed(row.measure.items_per_second / single->second.measure.items_per_second, 2)
                  : "-")
          << " |\n";
    }
  }

  // Latest measurement per full name. The map sorts by name, so order_ keeps the order of first
  // appearance for printing.
  std::map<std::string, Row> rows_;
  std::vector<std::string> order_;
  std::vector<Fit> fits_;
};

}  // namespace

int main(int argc, char** argv) {
  // Removes the flags the library knows from argv, so whatever remains is reported as unrecognized
  // and ends the program with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FloorReporter reporter;
  // Calls ReportRuns() as results come in and Finalize() at the end, which prints the summary
  // tables.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
