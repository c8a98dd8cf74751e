// Debug forms of the exchange values.
#include "loomwire/exchange.hpp"

#include <span>
#include <string>

#include "loomwire/plan.hpp"

namespace loomwire {

std::string to_string(const Transfer& transfer) {
  std::string out = "Transfer { sender: " + std::to_string(transfer.sender) +
                    ", source_address: " + std::to_string(transfer.source_address) +
                    ", words: " + std::to_string(transfer.words) + ", receivers: [";
  for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
    if (i > 0) out += ", ";
    out += "{ tile: " + std::to_string(transfer.receivers[i].tile) +
           ", address: " + std::to_string(transfer.receivers[i].address) + " }";
  }
  out += "], after: [";
  for (std::size_t i = 0; i < transfer.after.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(transfer.after[i]);
  }
  return out + "] }";
}

// An empty description falls back to the role; tile_heading builds on this, so a program with
// neither gets a heading that begins with the colon.
std::string role_text(const TileProgram& program) {
  return program.description.empty() ? program.role : program.description;
}

std::string tile_heading(const TileProgram& program) {
  const std::string physical = std::to_string(program.physical);
  // With the role text "command reader", logical tile 5 and physical tile 9, this gives "command
  // reader: tile 5 (physical 9)"; without a logical tile it gives "command reader: physical tile
  // 9".
  return role_text(program) + ": " +
         (program.logical
              ? "tile " + std::to_string(*program.logical) + " (physical " + physical + ")"
              : "physical tile " + physical);
}

std::string to_string(const TileProgram& program) {
  std::string out = "TileProgram { physical: " + std::to_string(program.physical);
  if (program.logical) out += ", logical: " + std::to_string(*program.logical);
  // The explicit span selects the to_string overload for a run of words; the logical key above is
  // left out, not printed as empty, when the program has none.
  return out + ", words: " + to_string(std::span<const Word>(program.words)) + " }";
}

}  // namespace loomwire
