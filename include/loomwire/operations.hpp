// The one table of library operations behind both `loomwire batch` and the Python module.
//
// Each row names the operation, the library function (or Topology member) and the names of its
// parameters, once. The batch interface reads its JSON keys from these names, and the Python
// module takes them as its keyword arguments, so a request {"op": "br_m", "register": 3} and the
// call loomwire.br_m(register=3) are the same call. Exposing a new function in both is one row
// here, its line in docs/batch.md and docs/python.md, and a row in each interface's tests.
//
// The table is a function template over a visitor, so neither interface's machinery leaks into
// the other: the visitor receives each row as
//   visitor.template operation<F, FLAGS>(name, doc, keys)
// with `keys` a std::array of the parameter names in order, and, for the few operations whose
// arguments are not plain parameters (a builder driven by a list of steps, whole exchanges read in
// the tool's JSON forms), visitor.custom(name, keys) with the keys their handler reads.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "loomwire/loomwire.hpp"

namespace loomwire::operations {

// What a bound function returns and takes, and the class of a member function (void for a free
// one): the batch binding and the Python module read each row's function through it.
template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Params = std::tuple<A...>;
  using Object = void;
};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {
  using Object = C;
};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R (C::*)(A...) const> {};

// A free function whose first parameter is the topology is called as a Topology member is: both
// interfaces pass the topology they hold, and the row's keys name the other parameters.
template <class R, class... A>
struct Signature<R (*)(const Topology&, A...)> {
  using Result = R;
  using Params = std::tuple<A...>;
  using Object = Topology;
};
template <class R, class... A>
struct Signature<R (*)(const Topology&, A...) noexcept> : Signature<R (*)(const Topology&, A...)> {
};

// Calls operation F on `topology`: F a Topology member, or a free function taking the topology
// first.
template <auto F, class... Args>
decltype(auto) call_on(const Topology& topology, Args&&... args) {
  if constexpr (std::is_member_function_pointer_v<decltype(F)>) {
    return (topology.*F)(std::forward<Args>(args)...);
  } else {
    return F(topology, std::forward<Args>(args)...);
  }
}

// A parameter of this type may be left out of a request (or a Python call): it then takes its
// default value.
template <class T>
inline constexpr bool DEFAULTED = false;
template <>
inline constexpr bool DEFAULTED<CompileOptions> = true;

// Where a front end reads a parameter of type P to: a span parameter reads into a vector it then
// views, any other into a value of its own type.
template <class P>
struct Storage {
  using Type = std::remove_cvref_t<P>;
};
template <class E>
struct Storage<std::span<E>> {
  using Type = std::vector<std::remove_const_t<E>>;
};

// A parameter the call may rewrite: a non-const reference, or a span of non-const elements. Its
// value after the call is part of the answer, on success and on error alike.
template <class P>
inline constexpr bool IN_PLACE =
    std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>;
template <class E>
inline constexpr bool IN_PLACE<std::span<E>> = !std::is_const_v<E>;

// Row flags.
inline constexpr unsigned NONE = 0;
// The batch interface reports the call's diagnostic events under --events.
inline constexpr unsigned EVENTS = 1;
// The Python module binds the operation by hand, in its own shape (value types in, its own
// exception out); the batch interface binds the row as any other.
inline constexpr unsigned PYTHON_SHAPED = 2;

// The number of parameters of a free function or const member function.
template <class F>
struct Arity;
template <class R, class... A>
struct Arity<R (*)(A...)> : std::integral_constant<std::size_t, sizeof...(A)> {};
template <class R, class... A>
struct Arity<R (*)(A...) noexcept> : Arity<R (*)(A...)> {};
template <class R, class C, class... A>
struct Arity<R (C::*)(A...) const> : Arity<R (*)(A...)> {};
template <class R, class C, class... A>
struct Arity<R (C::*)(A...) const noexcept> : Arity<R (*)(A...)> {};
template <class R, class... A>
struct Arity<R (*)(const Topology&, A...)> : std::integral_constant<std::size_t, sizeof...(A)> {};
template <class R, class... A>
struct Arity<R (*)(const Topology&, A...) noexcept> : Arity<R (*)(const Topology&, A...)> {};

// One row: a key per parameter of F, in order (a different count does not compile).
template <auto F, unsigned FLAGS = NONE, class Visitor, class... Keys>
void row(Visitor& visitor, std::string_view name, std::string_view doc, const Keys&... keys) {
  static_assert(sizeof...(Keys) == Arity<decltype(F)>::value,
                "one parameter name per parameter of the function");
  visitor.template operation<F, FLAGS>(
      name, doc, std::array<std::string_view, sizeof...(Keys)>{std::string_view(keys)...});
}

// A keyword the Python module accepted before its names were taken from this table; still
// accepted there (with a DeprecationWarning) for the operation named.
struct OldKeyword {
  std::string_view op;
  std::string_view old_name;
  std::string_view name;
};
inline constexpr std::array OLD_PYTHON_KEYWORDS = {
    OldKeyword{"br_m", "reg", "register"},
    OldKeyword{"encode_br_m", "reg", "register"},
    OldKeyword{"setzi_m", "reg", "register"},
    OldKeyword{"encode_setzi_m", "reg", "register"},
    OldKeyword{"encode_put_special_m", "reg", "register"},
    OldKeyword{"encode_brz_m_immediate", "reg", "register"},
    OldKeyword{"put_special_from_m8", "special", "register"},
    OldKeyword{"instruction_advance", "w", "instruction"},
    OldKeyword{"word_kind", "w", "word"},
    OldKeyword{"is_plain_delay", "w", "word"},
    OldKeyword{"is_pic_delay", "w", "word"},
    OldKeyword{"is_xpic_delay", "w", "word"},
    OldKeyword{"is_send_continuation", "w", "word"},
    OldKeyword{"is_send", "w", "word"},
    OldKeyword{"plan_event_cycles", "words", "row"},
};

// Every operation, in the order `loomwire batch --list` prints them.
template <class Visitor>
void visit_operations(Visitor& v) {
  // Instruction words
  row<&delay>(v, "delay", "A plain delay word of `cycles` cycles.", "cycles");
  row<&delay_pic>(v, "delay_pic", "A PIC delay word from its three fields.", "a", "b", "c");
  row<&delay_xpic>(v, "delay_xpic", "An XPIC delay word from its three fields.", "a", "b", "c");
  row<&send_off>(v, "send_off", "A send word without range checks.", "count_minus_one", "direction",
                 "base_word");
  row<&encode_send>(v, "encode_send", "A send word; raises Count or Schedule for a bad operand.",
                    "count_minus_one", "direction", "base_word");
  row<&br_m>(v, "br_m", "Branch through `register` (0..15; unmasked).", "register");
  row<&encode_br_m>(v, "encode_br_m", "br through `register`; raises Schedule above 15.",
                    "register");
  row<&setzi_m>(v, "setzi_m", "Set `register` to a 20-bit immediate (unmasked).", "register",
                "immediate");
  row<&encode_setzi_m>(v, "encode_setzi_m", "setzi; raises Schedule for a bad operand.", "register",
                       "immediate");
  row<&put_special_from_m8>(v, "put_special_from_m8",
                            "put the special register `register` from $m8.", "register");
  row<&instruction_advance>(v, "instruction_advance", "The advance field of a delay word.",
                            "instruction");
  row<&set_instruction_advance>(
      v, "set_instruction_advance",
      "The delay word with its advance rewritten, every other field kept.", "instruction",
      "advance");
  row<&encode_put_special_m>(v, "encode_put_special_m",
                             "put; raises Schedule('put operand') for a bad operand.", "special",
                             "register");
  row<&encode_call_m_immediate>(v, "encode_call_m_immediate",
                                "call; raises Schedule('call operand').", "return_register",
                                "target_address");
  row<&encode_brz_m_immediate>(v, "encode_brz_m_immediate", "brz; raises Schedule('brz operand').",
                               "register", "target_address");
  row<&encode_ld32_m_immediate>(v, "encode_ld32_m_immediate",
                                "ld32; raises Schedule('ld32 operand').", "destination", "base",
                                "delta", "word_offset");
  row<&encode_st32_m_immediate>(v, "encode_st32_m_immediate",
                                "st32; raises Schedule('st32 operand').", "source", "base", "delta",
                                "word_offset");
  row<&encode_add_m_immediate>(v, "encode_add_m_immediate",
                               "add; raises Schedule('add immediate operand') then "
                               "Schedule('add register operand').",
                               "destination", "source", "immediate");
  row<&encode_and_m_immediate>(v, "encode_and_m_immediate", "and; raises Schedule('and operand').",
                               "destination", "source", "immediate");
  row<&encode_shl_m_immediate>(v, "encode_shl_m_immediate",
                               "shift left; raises Schedule('shift-left operand').", "destination",
                               "source", "immediate");
  // Word kinds and disassembly
  row<&word_kind>(v, "word_kind", "The exchange kind of `word`, as the timeline sees it.", "word");
  row<&is_plain_delay>(v, "is_plain_delay", "True for a plain delay word.", "word");
  row<&is_pic_delay>(v, "is_pic_delay", "True for a PIC delay word.", "word");
  row<&is_xpic_delay>(v, "is_xpic_delay", "True for an XPIC delay word.", "word");
  row<&is_send_continuation>(v, "is_send_continuation", "True for a send continuation word.",
                             "word");
  row<&is_send>(v, "is_send", "True for a send word.", "word");
  row<&decode>(v, "decode", "The kind and fields of `word`; never fails.", "word");
  row<&encode>(v, "encode",
               "The word `instruction` describes; encode(decode(w)) == w for every word.",
               "instruction");
  row<&mnemonic>(v, "mnemonic", "The mnemonic that starts the text of `kind`.", "kind");
  row<&loomwire::format>(v, "format", "One line of assembly text for a decoded instruction.",
                         "instruction");
  row<&disassemble>(v, "disassemble", "format(decode(word)).", "word");
  // Topology and route timing
  row<&t1472_logical_to_physical>(
      v, "t1472_logical_to_physical",
      "The physical identifier of a T1472 logical tile (pure; never fails).", "logical");
  row<&Topology::physical>(
      v, "physical", "The physical tile of `logical`; raises Tile(logical) if unknown.", "logical");
  row<&Topology::tile_count>(v, "tile_count", "Number of logical tiles.");
  row<&Topology::logical_to_physical>(
      v, "logical_to_physical",
      "The whole table: element i is the physical tile of logical tile i.");
  row<&physical_row>(v, "physical_row", "The row of a physical tile: bits 6 and up.", "physical");
  row<&physical_column>(v, "physical_column",
                        "The column of a physical tile: bits 0 and 2..5 (the lane cleared).",
                        "physical");
  row<&physical_lane>(v, "physical_lane", "The lane of a physical tile: bit 1.", "physical");
  row<&route_displacement>(v, "route_displacement",
                           "Signed column-and-lane displacement between two physical tiles.",
                           "source", "destination");
  row<&direction>(v, "direction",
                  "The send route selector: DIRECTION_POSITIVE or DIRECTION_NEGATIVE.", "source",
                  "destination");
  row<&time_to_mux>(
      v, "time_to_mux",
      "Cycles, relative to the sender, at which data reaches the receiver's multiplexer.", "source",
      "destination");
  row<&validate_count>(v, "validate_count",
                       "None for 1..4148 words; raises Count(count) otherwise.", "count");
  // Plans
  row<&Topology::point_to_point, EVENTS>(
      v, "point_to_point",
      "A timed transfer of `count` words from one logical tile to another: a Plan.\n"
      "Raises, in order: Count, DuplicateTile, Tile (sender, then receiver), "
      "Schedule('sender delay').",
      "sender_logical", "receiver_logical", "count");
  row<&Topology::multicast, EVENTS>(
      v, "multicast",
      "One send of `count` words to every receiver: a MulticastPlan.\n"
      "Raises, in order: Count, Tile(sender), ReceiverSet, Schedule('multicast start cycle'),\n"
      "Schedule('multicast receive cycle').",
      "sender_logical", "receiver_logical", "count", "schedule_offset");
  row<&patch_sender_address>(v, "patch_sender_address",
                             "The row with its first send word's source address replaced.", "row",
                             "byte_address");
  row<&patch_sender_instruction>(
      v, "patch_sender_instruction",
      "The send word with its source address replaced, count and direction kept.\n"
      "Raises Address(byte_address) for a misaligned address, one above 0xFFFFC, or a non-send.",
      "instruction", "byte_address");
  row<&normalize_sender_instruction>(
      v, "normalize_sender_instruction",
      "(row, NormalizedSend) with the first send word's address cleared, or (row, None) when\n"
      "the row (any length) has no send word.",
      "row");
  row<&patch_receiver_address>(v, "patch_receiver_address",
                               "The row with `byte_address` in its first PIC delay word.", "row",
                               "byte_address");
  row<&finalize_point_receiver>(
      v, "finalize_point_receiver",
      "The receiver row with its patch index resolved against the sender's physical tile.", "row",
      "source_physical");
  row<&offset_plan>(v, "offset_plan", "The row started `cycles` later.", "row", "cycles");
  // Programs
  row<&plan_event_cycles>(v, "plan_event_cycles", "The cycles a row or program's events span.",
                          "row");
  v.custom("build_program", std::array<std::string_view, 2>{"appends", "horizon"});
  // Whole exchanges
  row<&compile_exchange, PYTHON_SHAPED>(
      v, "compile_exchange",
      "The programs that carry out every transfer, compiled with `options`: a CompiledExchange.\n"
      "Raises CompileError naming the transfer at fault.",
      "transfers", "options");
  v.custom("check_exchange",
           std::array<std::string_view, 4>{"set", "transfers", "layout", "max_findings"});
  v.custom("rebind", std::array<std::string_view, 2>{"compiled", "transfers"});
  row<&improvement_budget_for>(
      v, "improvement_budget_for",
      "The placements the compiler's improvement pass may spend on a list of `transfers`\n"
      "transfers compiled with `options` (the automatic budget grows with the list).",
      "options", "transfers");
  // Collectives and patterns
  row<&make_pattern>(v, "make_pattern",
                     "The transfers of a standard pattern on tiles first..last.\n"
                     "Raises PatternError: Tiles, Words, Empty, then Memory.",
                     "request");
  row<&plan_collective>(
      v, "plan_collective",
      "A collective as transfers, with its expected layout, lower bound and algorithm (auto:\n"
      "the shortest compiled with `options`). Raises CollectiveError naming the parameter.",
      "request", "options");
  row<&collective_lower_bound>(
      v, "collective_lower_bound",
      "The least horizon any transfer list carrying out the request can have (0 when the\n"
      "request is refused).",
      "request");
  row<&collective_algorithms>(v, "collective_algorithms",
                              "The algorithms that apply to a kind of collective, direct first.",
                              "kind");
  // Reductions in stages
  row<&plan_reduction>(
      v, "plan_reduction",
      "A reduce, reduce-scatter or all-reduce as a staged plan, with its expected fold trees,\n"
      "compiled figures and lower bound (auto: the least cost compiled with `options`).\n"
      "Raises ReductionError naming the parameter.",
      "request", "options");
  row<&reduction_lower_bound>(
      v, "reduction_lower_bound",
      "The least cost any staged plan of the request can have (0 when refused or one tile).",
      "request");
  row<&reduction_algorithms>(v, "reduction_algorithms",
                             "The algorithms of a kind of reduction, direct first.", "kind");
  // Host packets and transfers
  row<&validate_host_tile>(v, "validate_host_tile",
                           "None for a tile the host can reach; raises HostPacket otherwise.",
                           "physical_tile");
  row<&host_route_word0>(v, "host_route_word0", "The first route word of a host packet.",
                         "physical_tile");
  row<&host_route_word1>(v, "host_route_word1", "The second route word of a host packet.",
                         "physical_tile");
  row<&host_mux_for_tile>(v, "host_mux_for_tile", "The host multiplexer serving a tile.",
                          "physical_tile");
  row<&host_packet_size>(v, "host_packet_size", "The size class of a host packet.", "host_offset",
                         "bytes");
  row<&host_address_length>(v, "host_address_length",
                            "The address-and-length word of a host packet.", "host_offset", "bytes",
                            "size");
  row<&host_to_tile_packet>(v, "host_to_tile_packet", "The header of a host-to-tile packet.",
                            "physical_tile", "tile_address", "host_offset", "bytes");
  row<&tile_to_host_packet>(v, "tile_to_host_packet", "The header of a tile-to-host packet.",
                            "physical_tile", "host_offset", "bytes");
  row<&zero_byte_read_packet>(v, "zero_byte_read_packet", "The header of a zero-byte read.",
                              "physical_tile", "dummy_tile_address");
  row<&plan_host_to_tile>(v, "plan_host_to_tile", "The chunks of a host-to-tile transfer.",
                          "physical_tile", "tile_address", "host_offset", "bytes");
  row<&plan_tile_to_host>(v, "plan_tile_to_host", "The chunks of a tile-to-host transfer.",
                          "physical_tile", "tile_address", "host_offset", "bytes");
  // Host programs
  row<&wrap_host_operation>(v, "wrap_host_operation",
                            "prologue + operation without its return + epilogue.\n"
                            "Raises Schedule('host target operation return') then HostPacket.",
                            "physical_tile", "operation", "entry_sync");
  row<&wrap_host_xreq_operation>(v, "wrap_host_xreq_operation",
                                 "wrap_host_operation with SYNC_HOST_INSTRUCTION.", "physical_tile",
                                 "operation");
  row<&wrap_host_target_operation>(v, "wrap_host_target_operation",
                                   "wrap_host_operation with SYNC_ALL_INSTRUCTION.",
                                   "physical_tile", "operation");
  row<&wrap_combined_host_operation>(
      v, "wrap_combined_host_operation",
      "One program for a target that issues its own exchange request.", "physical_tile",
      "operation", "xreq_packet_address");
  row<&append_local_host_completion>(
      v, "append_local_host_completion",
      "The instructions followed by sync all, setzi $m8 0x640, put $0xa0 (a new list).",
      "instructions");
  row<&host_hierarchy>(v, "host_hierarchy", "Raises HostPacket for a target above 4095.",
                       "target_physical_tile");
  row<&host_endpoint_index>(v, "host_endpoint_index", "2 * (t >> 6) + ((t >> 1) & 1).",
                            "target_physical_tile");
  row<&assemble_host_xreq_program>(v, "assemble_host_xreq_program",
                                   "The request program of one target and its bitmap words.",
                                   "target_physical_tile", "packet_address");
  row<&assemble_host_xreq_program_for_targets>(
      v, "assemble_host_xreq_program_for_targets",
      "The request program and its bitmap words; raises HostPacket or Schedule.",
      "target_physical_tiles", "packet_address");
  row<&assemble_host_command_read_program>(
      v, "assemble_host_command_read_program",
      "Tile 0's program that reads one command word from the host.", "packet_address",
      "destination_address", "host_offset");
  row<&assemble_host_to_tile_target_program>(v, "assemble_host_to_tile_target_program",
                                             "The target program that asks the host for a range.",
                                             "physical_tile", "tile_address", "host_offset",
                                             "bytes", "packet_address");
  row<&assemble_tile_to_host_target_program>(v, "assemble_tile_to_host_target_program",
                                             "The target program that sends a range to the host.",
                                             "physical_tile", "tile_address", "host_offset",
                                             "bytes", "packet_address", "command_address");
  row<&tile_to_host_target_instructions>(
      v, "tile_to_host_target_instructions",
      "The instructions of a tile-to-host target program for planned chunks.", "chunks",
      "packet_address", "close_address");
}

}  // namespace loomwire::operations
