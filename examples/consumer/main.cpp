// Plans a point-to-point exchange with an installed loomwire and prints the sender row.
#include <cstdio>
#include <loomwire/loomwire.hpp>

int main() {
  const loomwire::Topology topology = loomwire::Topology::t1472();
  const loomwire::Result<loomwire::Plan> plan = topology.point_to_point(0, 1286, 3);
  if (!plan) {
    std::printf("error: %s\n", loomwire::to_string(plan.error()).c_str());
    return 1;
  }
  std::printf("loomwire %s: %s\n", loomwire::VERSION, loomwire::to_string(plan->sender).c_str());
  return 0;
}
