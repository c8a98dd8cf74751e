// The exchange checker: the order its passes run in over the shared records (checker_records.hpp
// names them and their files), the findings' report, and the names and text of findings. Cycles
// are 64-bit throughout, so no advance, however large, can wrap.
#include "loomwire/checker.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checker_records.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/result.hpp"
#include "loomwire/topology.hpp"
#include "transfer_plan.hpp"

namespace loomwire {
namespace {

// The kinds with a count, each once, in the kinds' order.
std::vector<KindCount> kinds_found(const std::array<std::size_t, FINDING_KIND_COUNT>& counts) {
  std::vector<KindCount> out;
  for (std::size_t kind = 0; kind < FINDING_KIND_COUNT; ++kind) {
    if (counts[kind] != 0) out.push_back({static_cast<FindingKind>(kind), counts[kind]});
  }
  return out;
}

}  // namespace

namespace checking {

void Findings::keep(const Key& key, Finding finding) {
  // A heap with the last finding in report order on top, once the cap is reached.
  if (findings_.size() == max_findings_) {
    std::pop_heap(findings_.begin(), findings_.end(), by_key);
    leave_out(findings_.back().finding.kind);
    findings_.back() = {key, std::move(finding)};
  } else {
    findings_.push_back({key, std::move(finding)});
  }
  std::push_heap(findings_.begin(), findings_.end(), by_key);
}

CheckReport Findings::finish() {
  std::sort(findings_.begin(), findings_.end(), by_key);
  CheckReport out;
  out.errors_left_out = errors_left_out_;
  out.warnings_left_out = warnings_left_out_;
  out.left_out_by_kind = kinds_found(left_out_by_kind_);
  out.findings.reserve(findings_.size());
  for (Keyed& keyed : findings_) out.findings.push_back(std::move(keyed.finding));
  return out;
}

std::optional<std::uint16_t> Pass::label_of(std::uint32_t physical) const {
  const std::uint32_t program = program_of(physical);
  if (program != NO_PROGRAM && set_.programs[program].logical) {
    return set_.programs[program].logical;
  }
  if (is_tile(physical)) return records_.logical_of_physical[physical];
  return std::nullopt;
}

std::string Pass::tile_text(std::uint32_t physical) const {
  const std::optional<std::uint16_t> logical = label_of(physical);
  if (!logical) return "physical tile " + std::to_string(physical);
  return "tile " + std::to_string(*logical) + " (physical " + std::to_string(physical) + ")";
}

namespace {

// Checker - The check

// The form pass walks every program into the records; the timing pass resolves each receive
// against the send it selects; the delivery, memory and provenance passes read what they left.
// Whether a raised cancel flag stops the check (check_exchange_cancellable) or is left unread.
enum class OnCancel : std::uint8_t { Ignore, Stop };

// Every pass in order, each one step of the stage "checking"; nullopt when `on_cancel` is Stop
// and a poll between passes finds the flag raised.
std::optional<CheckReport> run_check(const Topology& topology, const ProgramSet& set,
                                     const CheckInputs& inputs, OnCancel on_cancel) {
  constexpr std::uint64_t PASSES = 9;
  ProgressStage stage(inputs.progress, "checking", PASSES);
  // Every pass is one poll: the stage polls every PROGRESS_POLL_ITEMS items.
  const auto passed = [&stage, on_cancel] {
    return stage.advance(PROGRESS_POLL_ITEMS) || on_cancel == OnCancel::Ignore;
  };
  CheckRecords records(topology, set, inputs.max_findings);
  index_programs(records);
  if (!passed()) return std::nullopt;
  walk_programs(records);
  if (!passed()) return std::nullopt;
  check_bits(records);
  if (!passed()) return std::nullopt;
  resolve_receives(records);
  if (!passed()) return std::nullopt;
  check_spans(records);
  if (!passed()) return std::nullopt;
  if (inputs.transfers) check_delivery(records, *inputs.transfers);
  if (!passed()) return std::nullopt;
  check_placeholders(records);
  if (!passed()) return std::nullopt;
  check_memory(records);
  if (!passed()) return std::nullopt;
  if (inputs.layout) check_layout(records, *inputs.layout);
  if (!stage.finish() && on_cancel == OnCancel::Stop) return std::nullopt;
  return records.findings.finish();
}

}  // namespace
}  // namespace checking

// Checker - Reports

bool CheckReport::holds() const noexcept { return errors() == 0; }

std::size_t CheckReport::errors() const noexcept {
  return errors_left_out +
         static_cast<std::size_t>(std::ranges::count_if(
             findings, [](const Finding& f) { return f.severity == Severity::Error; }));
}

std::size_t CheckReport::warnings() const noexcept {
  return warnings_left_out +
         static_cast<std::size_t>(std::ranges::count_if(
             findings, [](const Finding& f) { return f.severity != Severity::Error; }));
}

std::vector<KindCount> CheckReport::counts_by_kind() const {
  std::array<std::size_t, FINDING_KIND_COUNT> counts{};
  for (const Finding& finding : findings) ++counts[static_cast<std::size_t>(finding.kind)];
  for (const KindCount& left_out : left_out_by_kind) {
    counts[static_cast<std::size_t>(left_out.kind)] += left_out.count;
  }
  return kinds_found(counts);
}

std::size_t CheckReport::findings_left_out() const noexcept {
  return errors_left_out + warnings_left_out;
}

CheckReport check_exchange(const Topology& topology, const ProgramSet& set) {
  return check_exchange(topology, set, CheckInputs{});
}

CheckReport check_exchange(const Topology& topology, const ProgramSet& set,
                           std::span<const Transfer> transfers) {
  return check_exchange(topology, set, CheckInputs{.transfers = transfers, .layout = std::nullopt});
}

CheckReport check_exchange(const Topology& topology, const ProgramSet& set,
                           std::span<const Transfer> transfers,
                           std::span<const LayoutEntry> layout) {
  return check_exchange(topology, set, CheckInputs{.transfers = transfers, .layout = layout});
}

CheckReport check_exchange(const Topology& topology, const ProgramSet& set,
                           const CheckInputs& inputs) {
  // Never nullopt: the flag is not read.
  return checking::run_check(topology, set, inputs, checking::OnCancel::Ignore)
      .value_or(CheckReport{});
}

Result<CheckReport> check_exchange_cancellable(const Topology& topology, const ProgramSet& set,
                                               const CheckInputs& inputs) {
  std::optional<CheckReport> report =
      checking::run_check(topology, set, inputs, checking::OnCancel::Stop);
  if (!report) return std::unexpected(ExchangeError::cancelled());
  return *std::move(report);
}

// The compiler's own steps for one transfer (transfer_plan.hpp), with the rows left unused:
// whatever the planners or patches refuse, the compiler refuses.
Result<void> validate_transfer(const Topology& topology, const Transfer& transfer) {
  std::vector<std::uint16_t> scratch;
  return detail::plan_transfer(topology, transfer, scratch, [](const PlanRow&, std::uint16_t) {});
}

std::vector<ProvenanceRange> provenance(const Topology& topology, const ProgramSet& set) {
  // Only the records are wanted: no finding is listed.
  checking::CheckRecords records(topology, set, 0);
  checking::index_programs(records);
  checking::walk_programs(records);
  checking::resolve_receives(records);
  return checking::provenance_ranges(records);
}

// Checker - Names and text

std::string_view finding_kind_name(FindingKind kind) noexcept {
  return name_in(enum_names(kind), kind, "unknown");
}

std::string_view severity_name(Severity severity) noexcept {
  return name_in(enum_names(severity), severity, "unknown");
}

std::string to_string(const Finding& finding) {
  if (finding.physical == NO_PHYSICAL_TILE && !finding.logical) return finding.message;
  std::string out = finding.logical ? "tile " + std::to_string(*finding.logical) + " (physical " +
                                          std::to_string(finding.physical) + ")"
                                    : "physical tile " + std::to_string(finding.physical);
  if (finding.word) out += " word " + std::to_string(*finding.word);
  if (finding.cycle) out += " cycle " + std::to_string(*finding.cycle);
  return out + ": " + finding.message;
}

}  // namespace loomwire
