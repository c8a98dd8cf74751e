// Whole exchanges compiled in one call: an all-to-all among four tiles, then a two-phase exchange
// whose second phase forwards what the first delivered. Each result is proved sound by the
// exchange checker. Exits non-zero if any step fails.
#include <cstdio>
#include <vector>

#include "loomwire/loomwire.hpp"

namespace {

int report(const char* name, const loomwire::Topology& topology,
           const std::vector<loomwire::Transfer>& transfers) {
  using namespace loomwire;
  const auto compiled = compile_exchange(topology, transfers);
  if (!compiled) {
    std::printf("error: %s\n", describe(compiled.error()).c_str());
    return 1;
  }
  const CheckReport check = check_exchange(topology, compiled->programs, transfers);
  std::printf("%s: %zu programs, horizon %u cycles, lower bound %u, %zu words, %s\n", name,
              compiled->programs.programs.size(), *compiled->programs.horizon,
              compiled->figures.lower_bound, compiled->figures.total_words,
              check.holds() ? "holds" : "DOES NOT HOLD");
  return check.holds() ? 0 : 1;
}

}  // namespace

int main() {
  using namespace loomwire;
  const Topology topology = Topology::t1472();

  // Every ordered pair of tiles 0..3: 64 words each, sent from 0x10000, each receive into a
  // buffer of its own after that.
  std::vector<Transfer> all_to_all;
  for (std::uint16_t sender = 0; sender < 4; ++sender) {
    for (std::uint16_t receiver = 0; receiver < 4; ++receiver) {
      if (sender == receiver) continue;
      all_to_all.push_back(
          Transfer{.sender = sender,
                   .source_address = 0x10000,
                   .words = 64,
                   .receivers = {{.tile = receiver, .address = 0x10100 + 0x100U * sender}},
                   .after = {}});
    }
  }
  if (report("all-to-all", topology, all_to_all) != 0) return 1;

  // Phase one multicasts from tile 0 to tiles 5 and 9; phase two, listed as transfer 1, forwards
  // tile 5's copy to tile 7 and must wait until transfer 0 has ended everywhere.
  const std::vector<Transfer> two_phase = {
      {.sender = 0,
       .source_address = 0x52000,
       .words = 16,
       .receivers = {{.tile = 5, .address = 0x54000}, {.tile = 9, .address = 0x54000}},
       .after = {}},
      {.sender = 5,
       .source_address = 0x54000,
       .words = 16,
       .receivers = {{.tile = 7, .address = 0x55000}},
       .after = {0}},
  };
  return report("two-phase", topology, two_phase);
}
