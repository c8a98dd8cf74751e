// The JSON Lines interface. A request names an operation and its arguments exactly as the library
// does; arguments are read strictly (integers that fit the parameter's type, no missing, unknown
// or repeated keys), and every problem with a request becomes an `invalid` response.
#include "batch.hpp"

#include <algorithm>
#include <concepts>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "json_values.hpp"

namespace loomwire::tool {
namespace {

using InputJson = nlohmann::json;

std::string in_quotes(std::string_view key) { return "\"" + std::string(key) + "\""; }

template <std::integral T>
std::string range_text() {
  return std::to_string(std::numeric_limits<T>::min()) + " to " +
         std::to_string(std::numeric_limits<T>::max());
}

// Reads the arguments of one request, remembering the first problem.
class Args {
 public:
  explicit Args(const InputJson& request) : request_(request) {}

  template <std::integral T>
  T number(std::string_view key) {
    const InputJson* value = find(key);
    return value == nullptr ? T{} : integer<T>(*value, key);
  }

  std::vector<Word> words(std::string_view key) {
    std::vector<Word> out;
    const InputJson* value = find(key);
    if (value == nullptr) return out;
    if (!value->is_array()) {
      fail(in_quotes(key) + " must be an array of integers");
      return out;
    }
    out.reserve(value->size());
    for (const InputJson& item : *value) out.push_back(integer<Word>(item, key));
    return out;
  }

  PlanRow row(std::string_view key) {
    const InputJson* value = find(key);
    return value == nullptr ? PlanRow{} : row_of(*value, key);
  }

  std::vector<std::uint16_t> tiles(std::string_view key) {
    std::vector<std::uint16_t> out;
    const InputJson* value = find(key);
    if (value == nullptr) return out;
    if (!value->is_array()) {
      fail(in_quotes(key) + " must be an array of integers");
      return out;
    }
    out.reserve(value->size());
    for (const InputJson& item : *value) out.push_back(integer<std::uint16_t>(item, key));
    return out;
  }

  HostPacketSize size(std::string_view key) {
    const InputJson* value = find(key);
    if (value == nullptr) return HostPacketSize::Short;
    if (value->is_string() && value->get_ref<const std::string&>() == "Long")
      return HostPacketSize::Long;
    if (!value->is_string() || value->get_ref<const std::string&>() != "Short")
      fail(in_quotes(key) + " must be \"Short\" or \"Long\"");
    return HostPacketSize::Short;
  }

  std::vector<HostTransferChunk> chunks(std::string_view key) {
    std::vector<HostTransferChunk> out;
    const InputJson* value = find(key);
    if (value == nullptr) return out;
    if (!value->is_array()) {
      fail(in_quotes(key) + " must be an array of chunk objects");
      return out;
    }
    for (const InputJson& item : *value) {
      if (!exact_object(item, {"tile_address", "host_offset", "bytes", "header"}, key)) break;
      const InputJson& header = item["header"];
      if (!exact_object(header, {"word0", "word1"}, key)) break;
      out.push_back(
          {integer<std::uint32_t>(item["tile_address"], "tile_address"),
           integer<std::uint32_t>(item["host_offset"], "host_offset"),
           integer<std::uint32_t>(item["bytes"], "bytes"),
           {integer<Word>(header["word0"], "word0"), integer<Word>(header["word1"], "word1")}});
    }
    return out;
  }

  struct Append {
    PlanRow row;
    std::uint32_t schedule_offset;
  };
  std::vector<Append> appends(std::string_view key) {
    std::vector<Append> out;
    const InputJson* value = find(key);
    if (value == nullptr) return out;
    if (!value->is_array()) {
      fail(in_quotes(key) + " must be an array of {\"row\", \"schedule_offset\"} objects");
      return out;
    }
    for (const InputJson& item : *value) {
      if (!exact_object(item, {"row", "schedule_offset"}, key)) break;
      out.push_back({row_of(item["row"], "row"),
                     integer<std::uint32_t>(item["schedule_offset"], "schedule_offset")});
    }
    return out;
  }

  // True when every argument was read cleanly and the request has no other keys.
  bool complete() {
    if (problem_.empty()) {
      for (const auto& [key, value] : request_.items()) {
        if (key != "op" && key != "id" &&
            std::find(used_.begin(), used_.end(), key) == used_.end()) {
          fail("unknown key " + in_quotes(key));
          break;
        }
      }
    }
    return problem_.empty();
  }
  const std::string& problem() const { return problem_; }

 private:
  const InputJson* find(std::string_view key) {
    used_.emplace_back(key);
    const auto it = request_.find(key);
    if (it == request_.end()) {
      fail("missing key " + in_quotes(key));
      return nullptr;
    }
    return &*it;
  }

  template <std::integral T>
  T integer(const InputJson& value, std::string_view key) {
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
    } else if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
          v <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return static_cast<T>(v);
    }
    fail(in_quotes(key) + " must be an integer from " + range_text<T>());
    return T{};
  }

  PlanRow row_of(const InputJson& value, std::string_view key) {
    PlanRow row{};
    if (!value.is_array() || value.size() != row.size()) {
      fail(in_quotes(key) + " must be an array of exactly nine integers");
      return row;
    }
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = integer<Word>(value[i], key);
    return row;
  }

  bool exact_object(const InputJson& value, std::initializer_list<std::string_view> keys,
                    std::string_view key) {
    bool ok = value.is_object() && value.size() == keys.size();
    for (const std::string_view k : keys) ok = ok && value.contains(k);
    if (!ok) {
      std::string names;
      for (const std::string_view k : keys) names += (names.empty() ? "" : ", ") + in_quotes(k);
      fail(in_quotes(key) + " must hold objects with exactly the keys " + names);
    }
    return ok;
  }

  void fail(std::string message) {
    if (problem_.empty()) problem_ = std::move(message);
  }

  const InputJson& request_;
  std::vector<std::string> used_;
  std::string problem_;
};

// Collects the diagnostic events of one call as JSON.
class EventCollector final : public Subscriber {
 public:
  bool enabled(Level /*level*/, std::string_view /*target*/) const noexcept override {
    return true;
  }
  void on_event(const Event& event) override {
    Json fields = Json::array();
    for (const EventField& field : event.fields)
      fields.push_back(Json::array({std::string(field.name), field.value}));
    events_.push_back(Json{{"level", std::string(level_name(event.level))},
                           {"target", std::string(event.target)},
                           {"message", std::string(event.message)},
                           {"fields", std::move(fields)}});
  }
  Json take() { return std::move(events_); }

 private:
  Json events_ = Json::array();
};

Json ok(Json value) { return Json{{"ok", std::move(value)}}; }
Json failed(const ExchangeError& error) { return Json{{"error", to_string(error)}}; }

template <class T, class ToJson>
Json respond(const Result<T>& result, ToJson&& to_json) {
  if (!result) return failed(result.error());
  if constexpr (std::is_void_v<T>) {
    return ok(nullptr);
  } else {
    return ok(to_json(*result));
  }
}
template <class T>
Json respond(const Result<T>& result) {
  return respond(result, [](const auto& value) { return Json(value); });
}

struct Context {
  const Topology& topology;
  const BatchOptions& options;
};

// A handler reads its arguments, and only when they are complete calls the library.
using Handler = Json (*)(Args&, const Context&);
#define LOOMWIRE_ARGS_COMPLETE(args)    \
  if (!(args).complete()) return Json { \
      { "invalid", (args).problem() }   \
    }

template <class Call>
Json with_events(const Context& context, Call&& call) {
  if (!context.options.events) return call();
  EventCollector collector;
  Json response;
  {
    const ScopedSubscriber scope(collector);
    response = call();
  }
  response["events"] = collector.take();
  return response;
}

Json word_sequence_result(const Result<std::vector<Word>>& result) {
  return respond(result, [](const std::vector<Word>& words) { return words_json(words); });
}

const std::unordered_map<std::string_view, Handler>& handlers() {
  static const std::unordered_map<std::string_view, Handler> table = {
      // Instruction words
      {"delay",
       [](Args& a, const Context&) {
         const auto cycles = a.number<std::uint32_t>("cycles");
         LOOMWIRE_ARGS_COMPLETE(a);
         return ok(delay(cycles));
       }},
      {"delay_pic",
       [](Args& a, const Context&) {
         const auto x = a.number<std::uint32_t>("a"), y = a.number<std::uint32_t>("b"),
                    z = a.number<std::uint32_t>("c");
         LOOMWIRE_ARGS_COMPLETE(a);
         return ok(delay_pic(x, y, z));
       }},
      {"delay_xpic",
       [](Args& a, const Context&) {
         const auto x = a.number<std::uint32_t>("a"), y = a.number<std::uint32_t>("b"),
                    z = a.number<std::uint32_t>("c");
         LOOMWIRE_ARGS_COMPLETE(a);
         return ok(delay_xpic(x, y, z));
       }},
      {"send_off",
       [](Args& a, const Context&) {
         const auto count = a.number<std::uint32_t>("count_minus_one");
         const auto dir = a.number<std::uint32_t>("direction");
         const auto base = a.number<std::uint32_t>("base_word");
         LOOMWIRE_ARGS_COMPLETE(a);
         return ok(send_off(count, dir, base));
       }},
      {"encode_send",
       [](Args& a, const Context&) {
         const auto count = a.number<std::uint32_t>("count_minus_one");
         const auto dir = a.number<std::uint32_t>("direction");
         const auto base = a.number<std::uint32_t>("base_word");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(encode_send(count, dir, base));
       }},
      {"br_m",
       [](Args& a, const Context&) {
         const auto reg = a.number<std::uint8_t>("register");
         LOOMWIRE_ARGS_COMPLETE(a);
         return ok(br_m(reg));
       }},
      {"encode_br_m",
       [](Args& a, const Context&) {
         const auto reg = a.number<std::uint8_t>("register");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(encode_br_m(reg));
       }},
      {"setzi_m",
       [](Args& a, const Context&) {
         const auto reg = a.number<std::uint8_t>("register");
         const auto immediate = a.number<std::uint32_t>("immediate");
         LOOMWIRE_ARGS_COMPLETE(a);
         return ok(setzi_m(reg, immediate));
       }},
      {"encode_setzi_m",
       [](Args& a, const Context&) {
         const auto reg = a.number<std::uint8_t>("register");
         const auto immediate = a.number<std::uint32_t>("immediate");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(encode_setzi_m(reg, immediate));
       }},
      {"put_special_from_m8",
       [](Args& a, const Context&) {
         const auto reg = a.number<std::uint8_t>("register");
         LOOMWIRE_ARGS_COMPLETE(a);
         return ok(put_special_from_m8(reg));
       }},
      {"instruction_advance",
       [](Args& a, const Context&) {
         const auto word = a.number<Word>("instruction");
         LOOMWIRE_ARGS_COMPLETE(a);
         return ok(instruction_advance(word));
       }},
      {"set_instruction_advance",
       [](Args& a, const Context&) {
         auto word = a.number<Word>("instruction");
         const auto advance = a.number<std::uint32_t>("advance");
         LOOMWIRE_ARGS_COMPLETE(a);
         Json response = respond(set_instruction_advance(word, advance));
         response["instruction"] = word;
         return response;
       }},
      {"encode_put_special_m",
       [](Args& a, const Context&) {
         const auto special = a.number<std::uint8_t>("special");
         const auto reg = a.number<std::uint8_t>("register");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(encode_put_special_m(special, reg));
       }},
      {"encode_call_m_immediate",
       [](Args& a, const Context&) {
         const auto reg = a.number<std::uint8_t>("return_register");
         const auto target = a.number<std::uint32_t>("target_address");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(encode_call_m_immediate(reg, target));
       }},
      {"encode_brz_m_immediate",
       [](Args& a, const Context&) {
         const auto reg = a.number<std::uint8_t>("register");
         const auto target = a.number<std::uint32_t>("target_address");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(encode_brz_m_immediate(reg, target));
       }},
      {"encode_ld32_m_immediate",
       [](Args& a, const Context&) {
         const auto destination = a.number<std::uint8_t>("destination");
         const auto base = a.number<std::uint8_t>("base");
         const auto delta = a.number<std::uint8_t>("delta");
         const auto offset = a.number<std::uint16_t>("word_offset");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(encode_ld32_m_immediate(destination, base, delta, offset));
       }},
      {"encode_st32_m_immediate",
       [](Args& a, const Context&) {
         const auto source = a.number<std::uint8_t>("source");
         const auto base = a.number<std::uint8_t>("base");
         const auto delta = a.number<std::uint8_t>("delta");
         const auto offset = a.number<std::uint16_t>("word_offset");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(encode_st32_m_immediate(source, base, delta, offset));
       }},
      {"encode_add_m_immediate",
       [](Args& a, const Context&) {
         const auto destination = a.number<std::uint8_t>("destination");
         const auto source = a.number<std::uint8_t>("source");
         const auto immediate = a.number<std::int32_t>("immediate");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(encode_add_m_immediate(destination, source, immediate));
       }},
      {"encode_and_m_immediate",
       [](Args& a, const Context&) {
         const auto destination = a.number<std::uint8_t>("destination");
         const auto source = a.number<std::uint8_t>("source");
         const auto immediate = a.number<std::uint16_t>("immediate");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(encode_and_m_immediate(destination, source, immediate));
       }},
      {"encode_shl_m_immediate",
       [](Args& a, const Context&) {
         const auto destination = a.number<std::uint8_t>("destination");
         const auto source = a.number<std::uint8_t>("source");
         const auto immediate = a.number<std::uint16_t>("immediate");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(encode_shl_m_immediate(destination, source, immediate));
       }},
      // Topology and route timing
      {"t1472_logical_to_physical",
       [](Args& a, const Context&) {
         const auto logical = a.number<std::uint16_t>("logical");
         LOOMWIRE_ARGS_COMPLETE(a);
         return ok(t1472_logical_to_physical(logical));
       }},
      {"physical",
       [](Args& a, const Context& c) {
         const auto logical = a.number<std::uint16_t>("logical");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(c.topology.physical(logical));
       }},
      {"tile_count",
       [](Args& a, const Context& c) {
         LOOMWIRE_ARGS_COMPLETE(a);
         return ok(c.topology.tile_count());
       }},
      {"route_displacement",
       [](Args& a, const Context&) {
         const auto source = a.number<std::uint32_t>("source");
         const auto destination = a.number<std::uint32_t>("destination");
         LOOMWIRE_ARGS_COMPLETE(a);
         return ok(route_displacement(source, destination));
       }},
      {"direction",
       [](Args& a, const Context&) {
         const auto source = a.number<std::uint32_t>("source");
         const auto destination = a.number<std::uint32_t>("destination");
         LOOMWIRE_ARGS_COMPLETE(a);
         return ok(direction(source, destination));
       }},
      {"time_to_mux",
       [](Args& a, const Context&) {
         const auto source = a.number<std::uint32_t>("source");
         const auto destination = a.number<std::uint32_t>("destination");
         LOOMWIRE_ARGS_COMPLETE(a);
         return ok(time_to_mux(source, destination));
       }},
      {"validate_count",
       [](Args& a, const Context&) {
         const auto count = a.number<std::uint32_t>("count");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(validate_count(count));
       }},
      // Plans
      {"point_to_point",
       [](Args& a, const Context& c) {
         const auto sender = a.number<std::uint16_t>("sender_logical");
         const auto receiver = a.number<std::uint16_t>("receiver_logical");
         const auto count = a.number<std::uint32_t>("count");
         LOOMWIRE_ARGS_COMPLETE(a);
         return with_events(c, [&] {
           return respond(c.topology.point_to_point(sender, receiver, count), plan_json);
         });
       }},
      {"multicast",
       [](Args& a, const Context& c) {
         const auto sender = a.number<std::uint16_t>("sender_logical");
         const auto receivers = a.tiles("receiver_logical");
         const auto count = a.number<std::uint32_t>("count");
         const auto offset = a.number<std::uint32_t>("schedule_offset");
         LOOMWIRE_ARGS_COMPLETE(a);
         return with_events(c, [&] {
           return respond(c.topology.multicast(sender, receivers, count, offset),
                          multicast_plan_json);
         });
       }},
      {"patch_sender_address",
       [](Args& a, const Context&) {
         auto row = a.row("row");
         const auto address = a.number<std::uint32_t>("byte_address");
         LOOMWIRE_ARGS_COMPLETE(a);
         Json response = respond(patch_sender_address(row, address));
         response["row"] = words_json(row);
         return response;
       }},
      {"patch_sender_instruction",
       [](Args& a, const Context&) {
         auto word = a.number<Word>("instruction");
         const auto address = a.number<std::uint32_t>("byte_address");
         LOOMWIRE_ARGS_COMPLETE(a);
         Json response = respond(patch_sender_instruction(word, address));
         response["instruction"] = word;
         return response;
       }},
      {"normalize_sender_instruction",
       [](Args& a, const Context&) {
         auto row = a.words("row");
         LOOMWIRE_ARGS_COMPLETE(a);
         Json response = ok(normalized_json(normalize_sender_instruction(row)));
         response["row"] = words_json(row);
         return response;
       }},
      {"patch_receiver_address",
       [](Args& a, const Context&) {
         auto row = a.row("row");
         const auto address = a.number<std::uint32_t>("byte_address");
         LOOMWIRE_ARGS_COMPLETE(a);
         Json response = respond(patch_receiver_address(row, address));
         response["row"] = words_json(row);
         return response;
       }},
      {"finalize_point_receiver",
       [](Args& a, const Context&) {
         const auto row = a.row("row");
         const auto source = a.number<std::uint16_t>("source_physical");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(finalize_point_receiver(row, source),
                        [](const PlanRow& r) { return words_json(r); });
       }},
      {"offset_plan",
       [](Args& a, const Context&) {
         auto row = a.row("row");
         const auto cycles = a.number<std::uint32_t>("cycles");
         LOOMWIRE_ARGS_COMPLETE(a);
         Json response = respond(offset_plan(row, cycles));
         response["row"] = words_json(row);
         return response;
       }},
      // Programs
      {"plan_event_cycles",
       [](Args& a, const Context&) {
         const auto row = a.words("row");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(plan_event_cycles(row));
       }},
      {"build_program",
       [](Args& a, const Context&) {
         const auto appends = a.appends("appends");
         const auto horizon = a.number<std::uint32_t>("horizon");
         LOOMWIRE_ARGS_COMPLETE(a);
         PlanProgramBuilder builder;
         for (std::size_t step = 0; step < appends.size(); ++step) {
           const auto appended =
               builder.append_scheduled_row_at(appends[step].row, appends[step].schedule_offset);
           if (!appended) {
             Json response = failed(appended.error());
             response["step"] = step;
             return response;
           }
         }
         Json response = word_sequence_result(std::move(builder).finish(horizon));
         if (response.contains("error")) response["step"] = appends.size();
         return response;
       }},
      // Host packets and transfers
      {"validate_host_tile",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("physical_tile");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(validate_host_tile(tile));
       }},
      {"host_route_word0",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("physical_tile");
         LOOMWIRE_ARGS_COMPLETE(a);
         return ok(host_route_word0(tile));
       }},
      {"host_route_word1",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("physical_tile");
         LOOMWIRE_ARGS_COMPLETE(a);
         return ok(host_route_word1(tile));
       }},
      {"host_mux_for_tile",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("physical_tile");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(host_mux_for_tile(tile));
       }},
      {"host_packet_size",
       [](Args& a, const Context&) {
         const auto host_offset = a.number<std::uint32_t>("host_offset");
         const auto bytes = a.number<std::uint32_t>("bytes");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(host_packet_size(host_offset, bytes), size_json);
       }},
      {"host_address_length",
       [](Args& a, const Context&) {
         const auto host_offset = a.number<std::uint32_t>("host_offset");
         const auto bytes = a.number<std::uint32_t>("bytes");
         const auto size = a.size("size");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(host_address_length(host_offset, bytes, size));
       }},
      {"host_to_tile_packet",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("physical_tile");
         const auto tile_address = a.number<std::uint32_t>("tile_address");
         const auto host_offset = a.number<std::uint32_t>("host_offset");
         const auto bytes = a.number<std::uint32_t>("bytes");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(host_to_tile_packet(tile, tile_address, host_offset, bytes), header_json);
       }},
      {"tile_to_host_packet",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("physical_tile");
         const auto host_offset = a.number<std::uint32_t>("host_offset");
         const auto bytes = a.number<std::uint32_t>("bytes");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(tile_to_host_packet(tile, host_offset, bytes), header_json);
       }},
      {"zero_byte_read_packet",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("physical_tile");
         const auto address = a.number<std::uint32_t>("dummy_tile_address");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(zero_byte_read_packet(tile, address), header_json);
       }},
      {"plan_host_to_tile",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("physical_tile");
         const auto tile_address = a.number<std::uint32_t>("tile_address");
         const auto host_offset = a.number<std::uint32_t>("host_offset");
         const auto bytes = a.number<std::uint32_t>("bytes");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(plan_host_to_tile(tile, tile_address, host_offset, bytes),
                        [](const auto& chunks) { return chunks_json(chunks); });
       }},
      {"plan_tile_to_host",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("physical_tile");
         const auto tile_address = a.number<std::uint32_t>("tile_address");
         const auto host_offset = a.number<std::uint32_t>("host_offset");
         const auto bytes = a.number<std::uint32_t>("bytes");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(plan_tile_to_host(tile, tile_address, host_offset, bytes),
                        [](const auto& chunks) { return chunks_json(chunks); });
       }},
      // Host programs
      {"wrap_host_operation",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("physical_tile");
         const auto operation = a.words("operation");
         const auto entry_sync = a.number<Word>("entry_sync");
         LOOMWIRE_ARGS_COMPLETE(a);
         return word_sequence_result(wrap_host_operation(tile, operation, entry_sync));
       }},
      {"wrap_host_xreq_operation",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("physical_tile");
         const auto operation = a.words("operation");
         LOOMWIRE_ARGS_COMPLETE(a);
         return word_sequence_result(wrap_host_xreq_operation(tile, operation));
       }},
      {"wrap_host_target_operation",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("physical_tile");
         const auto operation = a.words("operation");
         LOOMWIRE_ARGS_COMPLETE(a);
         return word_sequence_result(wrap_host_target_operation(tile, operation));
       }},
      {"wrap_combined_host_operation",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("physical_tile");
         const auto operation = a.words("operation");
         const auto address = a.number<std::uint32_t>("xreq_packet_address");
         LOOMWIRE_ARGS_COMPLETE(a);
         return word_sequence_result(wrap_combined_host_operation(tile, operation, address));
       }},
      {"append_local_host_completion",
       [](Args& a, const Context&) {
         auto instructions = a.words("instructions");
         LOOMWIRE_ARGS_COMPLETE(a);
         append_local_host_completion(instructions);
         Json response = ok(nullptr);
         response["instructions"] = words_json(instructions);
         return response;
       }},
      {"host_hierarchy",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("target_physical_tile");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(host_hierarchy(tile), hierarchy_json);
       }},
      {"assemble_host_xreq_program",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("target_physical_tile");
         const auto address = a.number<std::uint32_t>("packet_address");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(assemble_host_xreq_program(tile, address), host_program_json);
       }},
      {"assemble_host_xreq_program_for_targets",
       [](Args& a, const Context&) {
         const auto tiles = a.tiles("target_physical_tiles");
         const auto address = a.number<std::uint32_t>("packet_address");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(assemble_host_xreq_program_for_targets(tiles, address), host_program_json);
       }},
      {"assemble_host_command_read_program",
       [](Args& a, const Context&) {
         const auto packet_address = a.number<std::uint32_t>("packet_address");
         const auto destination = a.number<std::uint32_t>("destination_address");
         const auto host_offset = a.number<std::uint32_t>("host_offset");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(
             assemble_host_command_read_program(packet_address, destination, host_offset),
             host_program_json);
       }},
      {"assemble_host_to_tile_target_program",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("physical_tile");
         const auto tile_address = a.number<std::uint32_t>("tile_address");
         const auto host_offset = a.number<std::uint32_t>("host_offset");
         const auto bytes = a.number<std::uint32_t>("bytes");
         const auto packet_address = a.number<std::uint32_t>("packet_address");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(assemble_host_to_tile_target_program(tile, tile_address, host_offset, bytes,
                                                             packet_address),
                        host_program_json);
       }},
      {"assemble_tile_to_host_target_program",
       [](Args& a, const Context&) {
         const auto tile = a.number<std::uint16_t>("physical_tile");
         const auto tile_address = a.number<std::uint32_t>("tile_address");
         const auto host_offset = a.number<std::uint32_t>("host_offset");
         const auto bytes = a.number<std::uint32_t>("bytes");
         const auto packet_address = a.number<std::uint32_t>("packet_address");
         const auto command_address = a.number<std::uint32_t>("command_address");
         LOOMWIRE_ARGS_COMPLETE(a);
         return respond(assemble_tile_to_host_target_program(tile, tile_address, host_offset, bytes,
                                                             packet_address, command_address),
                        host_program_json);
       }},
      {"tile_to_host_target_instructions",
       [](Args& a, const Context&) {
         const auto chunks = a.chunks("chunks");
         const auto packet_address = a.number<std::uint32_t>("packet_address");
         const auto close_address = a.number<std::uint32_t>("close_address");
         LOOMWIRE_ARGS_COMPLETE(a);
         return word_sequence_result(
             tile_to_host_target_instructions(chunks, packet_address, close_address));
       }},
  };
  return table;
}

// Parses a request, refusing repeated keys at any depth.
InputJson parse_request(std::string_view line, std::string& problem) {
  std::vector<std::vector<std::string>> keys_by_depth;
  const InputJson::parser_callback_t refuse_repeats = [&](int depth, InputJson::parse_event_t event,
                                                          InputJson& parsed) {
    const auto level = static_cast<std::size_t>(depth);
    switch (event) {
      case InputJson::parse_event_t::object_start:
        if (keys_by_depth.size() <= level + 1) keys_by_depth.resize(level + 2);
        keys_by_depth[level + 1].clear();
        break;
      case InputJson::parse_event_t::key: {
        if (keys_by_depth.size() <= level) keys_by_depth.resize(level + 1);
        auto& seen = keys_by_depth[level];
        const auto& key = parsed.get_ref<const std::string&>();
        if (std::find(seen.begin(), seen.end(), key) != seen.end() && problem.empty())
          problem = "repeated key " + in_quotes(key);
        seen.push_back(key);
        break;
      }
      default:
        break;
    }
    return true;
  };
  InputJson request = InputJson::parse(line.begin(), line.end(), refuse_repeats,
                                       /*allow_exceptions=*/false);
  if (request.is_discarded() && problem.empty()) problem = "the line is not valid JSON";
  return request;
}

}  // namespace

std::string answer_request(std::string_view line, const BatchOptions& options) {
  static const Topology topology = Topology::t1472();
  std::string problem;
  const InputJson request = parse_request(line, problem);

  Json response;
  if (!problem.empty() || request.is_discarded()) {
    response = Json{{"invalid", problem}};
  } else if (!request.is_object()) {
    response = Json{{"invalid", "a request must be a JSON object"}};
  } else if (!request.contains("op")) {
    response = Json{{"invalid", "missing key \"op\""}};
  } else if (!request["op"].is_string()) {
    response = Json{{"invalid", "\"op\" must be a string"}};
  } else {
    const auto& op = request["op"].get_ref<const std::string&>();
    const auto handler = handlers().find(op);
    if (handler == handlers().end()) {
      response = Json{{"invalid", "unknown op " + in_quotes(op)}};
    } else {
      Args args(request);
      response = handler->second(args, Context{topology, options});
    }
  }
  if (request.is_object() && request.contains("id")) {
    // The id is echoed unchanged; it crosses from the input's JSON type to the output's.
    Json with_id{{"id", Json::parse(request["id"].dump())}};
    with_id.update(response);
    response = std::move(with_id);
  }
  return response.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int run_batch(std::istream& in, std::ostream& out, const BatchOptions& options) {
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    out << answer_request(line, options) << '\n' << std::flush;
    if (!out) return 1;
  }
  return 0;
}

}  // namespace loomwire::tool
