#include "json_values.hpp"

namespace loomwire::tool {

Json words_json(std::span<const Word> words) {
  Json out = Json::array();
  for (const Word word : words) out.push_back(word);
  return out;
}

Json plan_json(const Plan& plan) {
  return Json{{"sender", words_json(plan.sender)}, {"receiver", words_json(plan.receiver)}};
}

Json multicast_plan_json(const MulticastPlan& plan) {
  Json receivers = Json::array();
  for (const PlanRow& row : plan.receivers) receivers.push_back(words_json(row));
  return Json{{"sender", words_json(plan.sender)}, {"receivers", std::move(receivers)}};
}

Json header_json(const HostPacketHeader& header) {
  return Json{{"word0", header.word0}, {"word1", header.word1}};
}

Json size_json(HostPacketSize size) { return size == HostPacketSize::Long ? "Long" : "Short"; }

Json chunks_json(std::span<const HostTransferChunk> chunks) {
  Json out = Json::array();
  for (const HostTransferChunk& chunk : chunks) {
    out.push_back(Json{{"tile_address", chunk.tile_address},
                       {"host_offset", chunk.host_offset},
                       {"bytes", chunk.bytes},
                       {"header", header_json(chunk.header)}});
  }
  return out;
}

Json hierarchy_json(const HostHierarchy& hierarchy) {
  return Json{{"xreq_physical_tile", hierarchy.xreq_physical_tile},
              {"target_physical_tile", hierarchy.target_physical_tile}};
}

Json host_program_json(const TileToHostProgram& program) {
  return Json{{"instructions", words_json(program.instructions)},
              {"packet_words", words_json(program.packet_words)}};
}

Json normalized_json(const std::optional<NormalizedSend>& normalized) {
  if (!normalized) return nullptr;
  return Json{{"position", normalized->position}, {"previous", normalized->previous}};
}

}  // namespace loomwire::tool
