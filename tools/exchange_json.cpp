#include "exchange_json.hpp"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>

namespace loomwire::tool {
namespace {

using InputJson = nlohmann::json;

std::string in_quotes(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Reads the keys of one JSON object strictly, remembering the first problem. `where` prefixes
// every message ("transfer 3: ", "transfer 3 receiver 1: ").
class ObjectReader {
 public:
  ObjectReader(const InputJson& object, std::string where, std::string& problem)
      : object_(object), where_(std::move(where)), problem_(problem) {}

  // The integer under `key`, or `fallback` when the key is absent and optional.
  template <std::unsigned_integral T>
  T number(std::string_view key, std::optional<T> fallback = std::nullopt) {
    const InputJson* value = find(key, fallback.has_value());
    if (value == nullptr) return fallback.value_or(T{});
    return integer<T>(*value, key);
  }

  template <std::unsigned_integral T>
  T integer(const InputJson& value, std::string_view key) {
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v <= std::numeric_limits<T>::max()) return static_cast<T>(v);
    }
    fail(in_quotes(key) + " must be an integer from 0 to " +
         std::to_string(std::numeric_limits<T>::max()));
    return T{};
  }

  // The array under `key`; null when absent (and optional) or not an array.
  const InputJson* array(std::string_view key, bool optional) {
    const InputJson* value = find(key, optional);
    if (value != nullptr && !value->is_array()) {
      fail(in_quotes(key) + " must be an array");
      return nullptr;
    }
    return value;
  }

  // Refuses keys that were never asked for.
  void refuse_unknown_keys() {
    for (const auto& [key, value] : object_.items()) {
      if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) {
        fail("unknown key " + in_quotes(key));
        return;
      }
    }
  }

  void fail(const std::string& message) {
    if (problem_.empty()) problem_ = where_ + message;
  }

 private:
  const InputJson* find(std::string_view key, bool optional) {
    asked_.emplace_back(key);
    const auto it = object_.find(key);
    if (it != object_.end()) return &*it;
    if (!optional) fail("missing key " + in_quotes(key));
    return nullptr;
  }

  const InputJson& object_;
  std::string where_;
  std::string& problem_;
  std::vector<std::string> asked_;
};

std::optional<Transfer> read_transfer(const InputJson& item, std::size_t index,
                                      std::string& problem) {
  const std::string where = "transfer " + std::to_string(index) + ": ";
  if (!item.is_object()) {
    problem = where + "must be an object";
    return std::nullopt;
  }
  ObjectReader reader(item, where, problem);
  Transfer transfer;
  transfer.sender = reader.number<std::uint16_t>("sender");
  transfer.source_address = reader.number<std::uint32_t>("source_address", 0U);
  transfer.words = reader.number<std::uint32_t>("words");
  if (const InputJson* receivers = reader.array("receivers", false)) {
    for (std::size_t r = 0; r < receivers->size() && problem.empty(); ++r) {
      const InputJson& receiver = (*receivers)[r];
      const std::string receiver_where =
          "transfer " + std::to_string(index) + " receiver " + std::to_string(r) + ": ";
      if (!receiver.is_object()) {
        problem = receiver_where + "must be an object";
        break;
      }
      ObjectReader receiver_reader(receiver, receiver_where, problem);
      TransferReceiver parsed;
      parsed.tile = receiver_reader.number<std::uint16_t>("tile");
      parsed.address = receiver_reader.number<std::uint32_t>("address", 0U);
      receiver_reader.refuse_unknown_keys();
      transfer.receivers.push_back(parsed);
    }
  }
  if (const InputJson* after = reader.array("after", true)) {
    for (const InputJson& entry : *after) {
      transfer.after.push_back(reader.integer<std::uint32_t>(entry, "after"));
    }
  }
  reader.refuse_unknown_keys();
  if (!problem.empty()) return std::nullopt;
  return transfer;
}

}  // namespace

std::optional<std::vector<Transfer>> transfers_from_json(const nlohmann::json& transfers,
                                                         std::string& problem) {
  if (!transfers.is_array()) {
    problem = in_quotes("transfers") + " must be an array of transfer objects";
    return std::nullopt;
  }
  std::vector<Transfer> out;
  out.reserve(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    std::optional<Transfer> transfer = read_transfer(transfers[i], i, problem);
    if (!transfer) return std::nullopt;
    out.push_back(std::move(*transfer));
  }
  return out;
}

std::optional<std::vector<Transfer>> transfers_from_text(std::string_view text,
                                                         std::string& problem) {
  // Repeated keys are refused while parsing (the parsed document keeps only one of them); the
  // place is named from the keys and objects seen so far.
  std::vector<std::vector<std::string>> keys_by_depth;
  std::string top_key;
  std::string transfer_key;
  long transfer = -1;
  long receiver = -1;
  const auto place = [&](std::size_t level) {
    if (top_key != "transfers" || level < 3 || transfer < 0) return std::string();
    std::string out = "transfer " + std::to_string(transfer);
    if (level >= 5 && transfer_key == "receivers" && receiver >= 0)
      out += " receiver " + std::to_string(receiver);
    return out + ": ";
  };
  const InputJson::parser_callback_t refuse_repeats = [&](int depth, InputJson::parse_event_t event,
                                                          InputJson& parsed) {
    const auto level = static_cast<std::size_t>(depth);
    if (event == InputJson::parse_event_t::object_start) {
      if (keys_by_depth.size() <= level + 1) keys_by_depth.resize(level + 2);
      keys_by_depth[level + 1].clear();
      if (level == 2 && top_key == "transfers") {
        ++transfer;
        receiver = -1;
      } else if (level == 4 && top_key == "transfers" && transfer_key == "receivers") {
        ++receiver;
      }
    } else if (event == InputJson::parse_event_t::key) {
      if (keys_by_depth.size() <= level) keys_by_depth.resize(level + 1);
      const auto& key = parsed.get_ref<const std::string&>();
      if (level == 1) top_key = key;
      if (level == 3) transfer_key = key;
      auto& seen = keys_by_depth[level];
      if (std::find(seen.begin(), seen.end(), key) != seen.end() && problem.empty())
        problem = place(level) + "repeated key " + in_quotes(key);
      seen.push_back(key);
    }
    return true;
  };
  const InputJson document =
      InputJson::parse(text.begin(), text.end(), refuse_repeats, /*allow_exceptions=*/false);
  if (!problem.empty()) return std::nullopt;
  if (document.is_discarded()) {
    problem = "not valid JSON";
    return std::nullopt;
  }
  if (!document.is_object()) {
    problem = "a transfer list must be a JSON object with the key \"transfers\"";
    return std::nullopt;
  }
  for (const auto& [key, value] : document.items()) {
    if (key != "transfers") {
      problem = "unknown key " + in_quotes(key);
      return std::nullopt;
    }
  }
  const auto transfers = document.find("transfers");
  if (transfers == document.end()) {
    problem = "missing key \"transfers\"";
    return std::nullopt;
  }
  return transfers_from_json(*transfers, problem);
}

Json transfer_json(const Transfer& transfer) {
  Json receivers = Json::array();
  for (const TransferReceiver& receiver : transfer.receivers)
    receivers.push_back(Json{{"tile", receiver.tile}, {"address", receiver.address}});
  Json out{{"sender", transfer.sender},
           {"source_address", transfer.source_address},
           {"words", transfer.words},
           {"receivers", std::move(receivers)}};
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

}  // namespace loomwire::tool
