// Complete host transfers for physical tile 0x104 (logical tile 100): 64 bytes from host offset
// 0x40 into tile memory at 0x50120, and the same 64 bytes back. Exits non-zero if a step fails.
#include <cstdio>
#include <vector>

#include "loomwire/loomwire.hpp"

namespace {

void print_words(const char* name, const std::vector<loomwire::Word>& words) {
  std::printf("%s:", name);
  for (const loomwire::Word word : words) std::printf(" 0x%08X", word);
  std::printf("\n");
}

int fail(const loomwire::ExchangeError& error) {
  std::printf("error: %s\n", loomwire::to_string(error).c_str());
  return 1;
}

}  // namespace

int main() {
  using namespace loomwire;
  constexpr std::uint16_t target = 0x104;

  // Which tile issues the host exchange request for the target, and its request program, whose
  // two bitmap words that tile stores at 0x50120.
  const Result<HostHierarchy> hierarchy = host_hierarchy(target);
  if (!hierarchy) return fail(hierarchy.error());
  const Result<TileToHostProgram> request = assemble_host_xreq_program(target, 0x50120);
  if (!request) return fail(request.error());
  const Result<std::vector<Word>> request_program =
      wrap_host_xreq_operation(hierarchy->xreq_physical_tile, request->instructions);
  if (!request_program) return fail(request_program.error());
  std::printf("exchange request on physical tile %u\n", hierarchy->xreq_physical_tile);
  print_words("  program", *request_program);
  print_words("  packet words at 0x50120", request->packet_words);

  // Host to tile: the target sends one request header per chunk; the host writes the data.
  const Result<TileToHostProgram> inbound =
      assemble_host_to_tile_target_program(target, 0x50120, 0x40, 64, 0x50170);
  if (!inbound) return fail(inbound.error());
  const Result<std::vector<Word>> inbound_program =
      wrap_host_target_operation(target, inbound->instructions);
  if (!inbound_program) return fail(inbound_program.error());
  std::printf("host to tile on physical tile %u\n", target);
  print_words("  program", *inbound_program);
  print_words("  packet words at 0x50170", inbound->packet_words);

  // Tile to host: the target sends a header and the payload per chunk, then a close header.
  const Result<TileToHostProgram> outbound =
      assemble_tile_to_host_target_program(target, 0x50120, 0x40, 64, 0x50160, 0x50180);
  if (!outbound) return fail(outbound.error());
  const Result<std::vector<Word>> outbound_program =
      wrap_host_target_operation(target, outbound->instructions);
  if (!outbound_program) return fail(outbound_program.error());
  std::printf("tile to host on physical tile %u\n", target);
  print_words("  program", *outbound_program);
  print_words("  packet words at 0x50160", outbound->packet_words);

  // A target may also issue its own request: one combined program.
  const Result<std::vector<Word>> combined =
      wrap_combined_host_operation(target, inbound->instructions, 0x50168);
  if (!combined) return fail(combined.error());
  print_words("combined host to tile", *combined);
  return 0;
}
