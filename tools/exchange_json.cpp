/*
 * Turns transfer lists into JSON values and gives a compiled exchange its display title and roles.
 * The list form is built transfer by transfer and wrapped in an object, so a caller can add keys
 * beside it. The labelling works in place and reads figures already present in the compiled
 * result, so it has to follow compilation.
 */
#include "exchange_json.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "render.hpp"

namespace loomwire::tool {

Json transfer_json(const Transfer& transfer) {
  Json receivers = Json::array();
  for (const TransferReceiver& receiver : transfer.receivers)
    receivers.push_back(Json{{"tile", receiver.tile}, {"address", receiver.address}});
  Json out{{"sender", transfer.sender},
           {"source_address", transfer.source_address},
           {"words", transfer.words},
           {"receivers", std::move(receivers)}};
  // A transfer that waits for no other gets no "after" key at all, rather than an empty array.
  if (!transfer.after.empty()) {
    Json after = Json::array();
    for (const std::uint32_t index : transfer.after) after.push_back(index);
    out["after"] = std::move(after);
  }
  return out;
}

Json transfers_json(std::span<const Transfer> transfers) {
  Json list = Json::array();
  for (const Transfer& transfer : transfers) list.push_back(transfer_json(transfer));
  return Json{{"transfers", std::move(list)}};
}

// Exchange JSON - Compiled exchanges

namespace {

// `value` with three decimals ("1.630").
std::string fixed3(double value) {
  char text[32];
  const int written = std::snprintf(text, sizeof text, "%.3f", value);
  if (written <= 0) return {};
  // snprintf returns the length the full text would need, which can exceed the buffer. A value
  // such as 1e40 needs 45 characters, so the length is capped at the 31 that were stored.
  return {text, std::min(static_cast<std::size_t>(written), sizeof text - 1)};
}

}  // namespace

// Replaces any title and roles already set. A program set without a horizon is shown with 0
// cycles.
void label_compiled_exchange(CompiledExchange& compiled, std::size_t transfers) {
  const ExchangeFigures& figures = compiled.figures;
  const std::size_t tiles = compiled.programs.programs.size();
  compiled.programs.title = "exchange: " + std::to_string(transfers) +
                 (transfers == 1 ? " transfer on " : " transfers on ") + std::to_string(tiles) +
                 (tiles == 1 ? " tile, horizon " : " tiles, horizon ") +
                 std::to_string(compiled.programs.horizon.value_or(0)) + " cycles, lower bound " +
                 std::to_string(figures.lower_bound) + " (ratio " + fixed3(figures.ratio) + "), " +
                 std::to_string(figures.total_words) + " words (largest program " +
                 std::to_string(figures.largest_program_words) + ")";
  for (TileProgram& program : compiled.programs.programs) program.role = ROLE_EXCHANGE;
}

}  // namespace loomwire::tool
