// The library's values written with the general JSON library, apart from the tool's own writers:
// what the batch and JSON-form tests expect a response or a document to hold.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <utility>

#include "loomwire/loomwire.hpp"

namespace loomwire::tool {

using Json = nlohmann::ordered_json;

// Starts from an explicit array so that an empty span gives [] and not null. Words become plain
// JSON numbers, so 0x10 is written as 16.
inline Json words_json(std::span<const Word> words) {
  Json out = Json::array();
  for (const Word word : words) out.push_back(word);
  return out;
}

// A braced list of pairs that each start with a string becomes an object, and ordered_json keeps
// the keys in the order given here.
inline Json plan_json(const Plan& plan) {
  return Json{{"sender", words_json(plan.sender)}, {"receiver", words_json(plan.receiver)}};
}

// Each receiver row becomes an array of its own, in the plan's order, so receivers is an array of
// arrays even for a single row.
inline Json multicast_plan_json(const MulticastPlan& plan) {
  Json receivers = Json::array();
  for (const PlanRow& row : plan.receivers) receivers.push_back(words_json(row));
  return Json{{"sender", words_json(plan.sender)}, {"receivers", std::move(receivers)}};
}

inline Json header_json(const HostPacketHeader& header) {
  return Json{{"word0", header.word0}, {"word1", header.word1}};
}

// Any value other than Long comes out as "Short".
inline Json size_json(HostPacketSize size) {
  return size == HostPacketSize::Long ? "Long" : "Short";
}

// Chunks keep their order, each with its header as a nested object; no chunks give [].
inline Json chunks_json(std::span<const HostTransferChunk> chunks) {
  Json out = Json::array();
  for (const HostTransferChunk& chunk : chunks) {
    out.push_back(Json{{"tile_address", chunk.tile_address},
                       {"host_offset", chunk.host_offset},
                       {"bytes", chunk.bytes},
                       {"header", header_json(chunk.header)}});
  }
  return out;
}

inline Json hierarchy_json(const HostHierarchy& hierarchy) {
  return Json{{"xreq_physical_tile", hierarchy.xreq_physical_tile},
              {"target_physical_tile", hierarchy.target_physical_tile}};
}

inline Json host_program_json(const TileToHostProgram& program) {
  return Json{{"instructions", words_json(program.instructions)},
              {"packet_words", words_json(program.packet_words)}};
}

// An absent value becomes JSON null, so a caller that stores the result under a key keeps that
// key.
inline Json normalized_json(const std::optional<NormalizedSend>& normalized) {
  if (!normalized) return nullptr;
  return Json{{"position", normalized->position}, {"previous", normalized->previous}};
}

inline Json transfer_json(const Transfer& transfer) {
  Json receivers = Json::array();
  for (const TransferReceiver& receiver : transfer.receivers)
    receivers.push_back(Json{{"tile", receiver.tile}, {"address", receiver.address}});
  Json out{{"sender", transfer.sender},
           {"source_address", transfer.source_address},
           {"words", transfer.words},
           {"receivers", std::move(receivers)}};
  // The key is left out when there are no dependencies, not written as []; with indices 0 and 2 it
  // is added last, as "after": [0, 2].
  if (!transfer.after.empty()) {
    Json after = Json::array();
    for (const std::uint32_t index : transfer.after) after.push_back(index);
    out["after"] = std::move(after);
  }
  return out;
}

// Wraps the list in an object, so an empty span gives {"transfers": []}.
inline Json transfers_json(std::span<const Transfer> transfers) {
  Json list = Json::array();
  for (const Transfer& transfer : transfers) list.push_back(transfer_json(transfer));
  return Json{{"transfers", std::move(list)}};
}

}  // namespace loomwire::tool
