// The fields of the library's value types, each described once: its name, the member it reads and
// writes, its JSON key and when the JSON form leaves it out. The JSON forms and the Python module
// are driven from these descriptions, so a field added here reaches both.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "loomwire/checker.hpp"
#include "loomwire/collectives.hpp"
#include "loomwire/compiler.hpp"
#include "loomwire/disassemble.hpp"
#include "loomwire/exchange.hpp"
#include "loomwire/host_program.hpp"
#include "loomwire/host_transfer.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/reductions.hpp"

namespace loomwire {

// Fields - One field

// When a field's JSON form leaves it out. An empty std::optional is always left out.
enum class Presence : std::uint8_t {
  // The default in both FieldInfo and field(). It suits a list or string whose emptiness should be
  // visible: Transfer::receivers uses it, so a transfer without receivers still shows the key.
  Always,       // written every time
  // Nothing is lost by leaving the key out only as long as an absent key is read back as that same
  // empty or default value, so it does not suit a field where absence must mean something else.
  UnlessEmpty,  // left out when it equals an empty string, list or the type's default
  // Such a field still sits in `fields`: for_each_field visits it and its index still counts in
  // json_order. Code that writes JSON therefore has to test `presence` itself; walking json_order
  // alone would let the field through.
  Never,        // not part of the JSON form (kept for people and bindings only)
};

// Owner and Member are part of the type, so descriptions of differently typed members have
// different types and can only be kept together in a tuple, not in an array or vector. It is an
// aggregate that field() fills by position, so reordering the four data members means changing
// field() too.
template <class Owner, class Member>
struct FieldInfo {
  using owner_type = Owner;
  using member_type = Member;
  // A view, not a copy: the text must outlive the description. The descriptions below pass string
  // literals, which last for the whole program.
  std::string_view name;  // the member's name, also the Python attribute's
  // The member pointer is all that ties a description to its data. The null default is only a
  // placeholder, since applying a null member pointer in of() is undefined behaviour.
  Member Owner::* member = nullptr;
  // Falling back to the name happens in field(), not here: a FieldInfo built directly without a
  // key has an empty one.
  std::string_view key;  // the JSON key (the name unless stated)
  Presence presence = Presence::Always;
  // Returns a reference into `owner`, so reading a long list copies nothing, and the reference is
  // valid only as long as the owner is.
  [[nodiscard]] constexpr const Member& of(const Owner& owner) const noexcept {
    return owner.*member;
  }
  // Const although it gives write access: the description is a constexpr object and does not
  // change, only the owner does. The owner's constness picks the overload, so one description
  // serves both reading and writing; for a non-const Transfer the "words" field yields a
  // std::uint32_t& that can be assigned.
  [[nodiscard]] constexpr Member& of(Owner& owner) const noexcept { return owner.*member; }
};

// The description of member `member`, known as `name`, with JSON key `key` (or `name`).
template <class Owner, class Member>
[[nodiscard]] constexpr FieldInfo<Owner, Member> field(std::string_view name,
                                                       Member Owner::* member,
                                                       Presence presence = Presence::Always,
                                                       std::string_view key = {}) noexcept {
  // The order here must match the data members of FieldInfo. An empty key counts as not given:
  // field("physical", ...) gets the key "physical", while TileProgram's "words" gets
  // "instructions". As `presence` comes before `key` in the parameters, a field with its own key
  // has to spell out its presence, even when that is Always.
  return {name, member, key.empty() ? name : key, presence};
}

// Fields - Types

// Described<T>: `name` (the type's name), `fields` (a tuple of FieldInfo, in declaration order,
// which is the order of constructor arguments, debug forms and pickles) and `json_order` (the
// indices of `fields` in the order the JSON form writes its keys).
template <class T>
struct Described;

// Described is only declared for a general T, so asking for its members on a type without a
// specialization makes the concept false instead of stopping compilation. Templates can thus use
// it to choose between described and other types. It tests only that the three members exist, not
// that json_order fits `fields`.
template <class T>
concept DescribedType = requires {
  Described<T>::name;
  Described<T>::fields;
  Described<T>::json_order;
};

// The number of described fields of T.
template <DescribedType T>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(Described<T>::fields)>;

// The identity order 0, 1, ..., N-1 for types whose JSON form follows declaration order.
template <std::size_t N>
[[nodiscard]] constexpr std::array<std::size_t, N> declaration_order() noexcept {
  // The braces zero the array first, because a constant expression may not read or return
  // indeterminate elements.
  std::array<std::size_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = i;
  return order;
}

// Calls f(info) for each field description of T, in declaration order.
template <DescribedType T, class F>
constexpr void for_each_field(F&& f) {
  // std::apply unpacks the tuple and the comma fold calls f from left to right, which is what
  // guarantees declaration order. The descriptions differ in type, so f must accept all of them,
  // usually as a generic lambda. It is called once per field and therefore used by reference
  // rather than forwarded, so state it gathers carries over from one call to the next.
  std::apply([&f](const auto&... info) { (f(info), ...); }, Described<T>::fields);
}

// Calls f(info) for the field description at `index` (ignored when out of range).
template <DescribedType T, class F>
constexpr void visit_field(std::size_t index, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == index ? (f(std::get<I>(Described<T>::fields)), 0) : 0), ...);
  }(std::make_index_sequence<field_count<T>>{});
}

// Fields - Exchanges

template <>
struct Described<TransferReceiver> {
  static constexpr std::string_view name = "TransferReceiver";
  // Class template argument deduction works out the tuple's type from the field() calls, so adding
  // a line is enough to add a field here. The position of a line is its index in json_order and
  // its place among constructor arguments, so inserting or moving a line changes both.
  static constexpr auto fields = std::tuple{
      field("tile", &TransferReceiver::tile),
      field("address", &TransferReceiver::address),
  };
  // The count is written by hand and must equal the number of fields above, here 2 for the order
  // 0, 1. A smaller count would leave the last fields out of the order, and a larger one would add
  // an index that visit_field ignores.
  static constexpr auto json_order = declaration_order<2>();
};

template <>
struct Described<Transfer> {
  static constexpr std::string_view name = "Transfer";
  // `receivers` and `after` are both lists but are treated differently: a transfer that waits for
  // nothing has no "after" key, while "receivers" is written even when empty.
  static constexpr auto fields = std::tuple{
      field("sender", &Transfer::sender),
      field("source_address", &Transfer::source_address),
      field("words", &Transfer::words),
      field("receivers", &Transfer::receivers),
      field("after", &Transfer::after, Presence::UnlessEmpty),
  };
  // Index 4, `after`, belongs in the order even though the key is often missing: json_order says
  // where a key goes, and `presence` says whether it appears.
  static constexpr auto json_order = declaration_order<5>();
};

template <>
struct Described<LayoutEntry> {
  static constexpr std::string_view name = "LayoutEntry";
  // The destination comes first and the origin last, as in the struct. `tile` and `origin_tile`
  // have the same type, as do `address` and `origin_address`, so exchanging them here would still
  // compile while positional arguments silently changed meaning.
  static constexpr auto fields = std::tuple{
      field("tile", &LayoutEntry::tile),
      field("address", &LayoutEntry::address),
      field("words", &LayoutEntry::words),
      field("origin_tile", &LayoutEntry::origin_tile),
      field("origin_address", &LayoutEntry::origin_address),
  };
  static constexpr auto json_order = declaration_order<5>();
};

// A program's words are its "instructions" in JSON; the role and description come first there.
template <>
struct Described<TileProgram> {
  static constexpr std::string_view name = "TileProgram";
  // `logical` needs no special presence: it is a std::optional, so a tile known only by its
  // physical number has no such key. `role` is written even when empty, `description` only when it
  // has text.
  static constexpr auto fields = std::tuple{
      field("physical", &TileProgram::physical),
      field("logical", &TileProgram::logical),
      field("words", &TileProgram::words, Presence::Always, "instructions"),
      field("role", &TileProgram::role),
      field("description", &TileProgram::description, Presence::UnlessEmpty),
  };
  // Read through `fields`, this gives role, description, logical, physical, instructions, which
  // puts the long word list last. The numbers are positions in the tuple above, so moving or
  // inserting a field there means renumbering here, and the list must name each index from 0 to 4
  // once.
  static constexpr std::array<std::size_t, 5> json_order{3, 4, 1, 0, 2};
};

template <>
struct Described<StoredWords> {
  static constexpr std::string_view name = "StoredWords";
  // Here `words` keeps its own name as its key, unlike the words of a TileProgram: these are data
  // placed in memory, not instructions.
  static constexpr auto fields = std::tuple{
      field("what", &StoredWords::what),
      field("physical", &StoredWords::physical),
      field("address", &StoredWords::address),
      field("words", &StoredWords::words),
  };
  static constexpr auto json_order = declaration_order<4>();
};

// The stored words are "packet_words" in JSON; the title heads pictures only.
template <>
struct Described<ProgramSet> {
  static constexpr std::string_view name = "ProgramSet";
  // `horizon` is a std::optional and disappears when the set states none. `title` is marked Never,
  // so writing a set to JSON drops it although operator== compares it: a titled set and its JSON
  // copy are not equal.
  static constexpr auto fields = std::tuple{
      field("horizon", &ProgramSet::horizon),
      field("programs", &ProgramSet::programs),
      field("title", &ProgramSet::title, Presence::Never),
      field("stored", &ProgramSet::stored, Presence::UnlessEmpty, "packet_words"),
  };
  // Four entries, counting `title` at index 2. The keys that can appear are therefore horizon,
  // programs and packet_words, in that order.
  static constexpr auto json_order = declaration_order<4>();
};

// Fields - The compiler

template <>
struct Described<CompileOptions> {
  static constexpr std::string_view name = "CompileOptions";
  // All three options are written, defaults included, so the JSON form records the settings in
  // full instead of relying on the defaults of whoever reads it.
  static constexpr auto fields = std::tuple{
      field("scheduler", &CompileOptions::scheduler),
      field("improvement_budget", &CompileOptions::improvement_budget),
      field("max_program_words", &CompileOptions::max_program_words),
  };
  static constexpr auto json_order = declaration_order<3>();
};

template <>
struct Described<TransferPlacement> {
  static constexpr std::string_view name = "TransferPlacement";
  static constexpr auto fields = std::tuple{
      field("offset", &TransferPlacement::offset),
      field("send_start", &TransferPlacement::send_start),
      field("send_end", &TransferPlacement::send_end),
      field("receiver_ends", &TransferPlacement::receiver_ends),
  };
  static constexpr auto json_order = declaration_order<4>();
};

template <>
struct Described<ExchangeFigures> {
  static constexpr std::string_view name = "ExchangeFigures";
  // `largest_program_tile` is last here, at index 8, yet the JSON order places it straight after
  // index 3, `largest_program_words`. A field appended to this tuple would get index 9 and reach
  // the JSON order only when 9 is added to that array and its size raised to 10.
  static constexpr auto fields = std::tuple{
      field("lower_bound", &ExchangeFigures::lower_bound),
      field("ratio", &ExchangeFigures::ratio),
      field("total_words", &ExchangeFigures::total_words),
      field("largest_program_words", &ExchangeFigures::largest_program_words),
      field("optimal", &ExchangeFigures::optimal),
      field("bottleneck_tile", &ExchangeFigures::bottleneck_tile),
      field("bottleneck_busy", &ExchangeFigures::bottleneck_busy),
      field("binding_chain", &ExchangeFigures::binding_chain),
      field("largest_program_tile", &ExchangeFigures::largest_program_tile),
  };
  // The largest program's tile follows its size.
  static constexpr std::array<std::size_t, 9> json_order{0, 1, 2, 3, 8, 4, 5, 6, 7};
};

// In JSON a compiled exchange is its program set's form with "placements" and "figures" added.
template <>
struct Described<CompiledExchange> {
  static constexpr std::string_view name = "CompiledExchange";
  // To constructors and bindings the program set is one member, `programs`. In JSON its keys stand
  // beside "placements" and "figures" instead, so these three descriptions alone do not give the
  // shape of the JSON object.
  static constexpr auto fields = std::tuple{
      field("programs", &CompiledExchange::programs),
      field("placements", &CompiledExchange::placements),
      field("figures", &CompiledExchange::figures),
  };
  static constexpr auto json_order = declaration_order<3>();
};

// Fields - The checker

template <>
struct Described<Finding> {
  static constexpr std::string_view name = "Finding";
  // The entries stand two to a line, and the tuple order runs across each line before going down:
  // severity, kind, physical, logical, word, cycle, transfer, message. Index 2 is thus `physical`,
  // not `word`.
  static constexpr auto fields = std::tuple{
      field("severity", &Finding::severity), field("kind", &Finding::kind),
      field("physical", &Finding::physical), field("logical", &Finding::logical),
      field("word", &Finding::word),         field("cycle", &Finding::cycle),
      field("transfer", &Finding::transfer), field("message", &Finding::message),
  };
  static constexpr auto json_order = declaration_order<8>();
};

template <>
struct Described<KindCount> {
  static constexpr std::string_view name = "KindCount";
  static constexpr auto fields = std::tuple{
      field("kind", &KindCount::kind),
      field("count", &KindCount::count),
  };
  static constexpr auto json_order = declaration_order<2>();
};

// In JSON a report also carries "holds", "errors" and "warnings", worked out from its findings.
template <>
struct Described<CheckReport> {
  static constexpr std::string_view name = "CheckReport";
  // The worked-out JSON keys have no entry here because they are not stored members: a description
  // needs a member to point to. `left_out_by_kind` is the reverse case, a member that bindings can
  // see but the JSON form does not carry.
  static constexpr auto fields = std::tuple{
      field("findings", &CheckReport::findings),
      field("errors_left_out", &CheckReport::errors_left_out),
      field("warnings_left_out", &CheckReport::warnings_left_out),
      field("left_out_by_kind", &CheckReport::left_out_by_kind, Presence::Never),
  };
  // Counts `left_out_by_kind` at index 3 as well, since Never is decided by `presence` and not by
  // leaving the index out.
  static constexpr auto json_order = declaration_order<4>();
};

// Fields - Collectives and patterns

// Requests read from JSON objects and Python dicts or keywords: a field left out keeps the value
// a default-constructed request has.
template <>
struct Described<PatternRequest> {
  static constexpr std::string_view name = "PatternRequest";
  // Read across before down: kind, first, last, words, transfers, seed.
  static constexpr auto fields = std::tuple{
      field("kind", &PatternRequest::kind),           field("first", &PatternRequest::first),
      field("last", &PatternRequest::last),           field("words", &PatternRequest::words),
      field("transfers", &PatternRequest::transfers), field("seed", &PatternRequest::seed),
  };
  static constexpr auto json_order = declaration_order<6>();
};

template <>
struct Described<CollectiveRequest> {
  static constexpr std::string_view name = "CollectiveRequest";
  // One request type serves all kinds of collective, so the list holds parameters that a given
  // kind may not use. Their presence is the default one, so they are not dropped for equalling
  // their default value.
  static constexpr auto fields = std::tuple{
      field("kind", &CollectiveRequest::kind),
      field("tiles", &CollectiveRequest::tiles),
      field("words", &CollectiveRequest::words),
      field("source", &CollectiveRequest::source),
      field("destination", &CollectiveRequest::destination),
      field("scratch", &CollectiveRequest::scratch),
      field("root", &CollectiveRequest::root),
      field("distance", &CollectiveRequest::distance),
      field("permutation", &CollectiveRequest::permutation),
      field("rows", &CollectiveRequest::rows),
      field("columns", &CollectiveRequest::columns),
      field("neighbours", &CollectiveRequest::neighbours),
      field("edges", &CollectiveRequest::edges),
      field("arity", &CollectiveRequest::arity),
      field("algorithm", &CollectiveRequest::algorithm),
  };
  static constexpr auto json_order = declaration_order<15>();
};

// "horizon" is left out when auto did not compile.
template <>
struct Described<Collective> {
  static constexpr std::string_view name = "Collective";
  // Across before down again: algorithm, transfers, layout, lower_bound, horizon.
  static constexpr auto fields = std::tuple{
      field("algorithm", &Collective::algorithm), field("transfers", &Collective::transfers),
      field("layout", &Collective::layout),       field("lower_bound", &Collective::lower_bound),
      field("horizon", &Collective::horizon),
  };
  static constexpr auto json_order = declaration_order<5>();
};

// Fields - Plans and host transfers

template <>
struct Described<NormalizedSend> {
  static constexpr std::string_view name = "NormalizedSend";
  static constexpr auto fields = std::tuple{
      field("position", &NormalizedSend::position),
      field("previous", &NormalizedSend::previous),
  };
  static constexpr auto json_order = declaration_order<2>();
};

template <>
struct Described<HostPacketHeader> {
  static constexpr std::string_view name = "HostPacketHeader";
  static constexpr auto fields = std::tuple{
      field("word0", &HostPacketHeader::word0),
      field("word1", &HostPacketHeader::word1),
  };
  static constexpr auto json_order = declaration_order<2>();
};

template <>
struct Described<HostTransferChunk> {
  static constexpr std::string_view name = "HostTransferChunk";
  static constexpr auto fields = std::tuple{
      field("tile_address", &HostTransferChunk::tile_address),
      field("host_offset", &HostTransferChunk::host_offset),
      field("bytes", &HostTransferChunk::bytes),
      field("header", &HostTransferChunk::header),
  };
  static constexpr auto json_order = declaration_order<4>();
};

template <>
struct Described<HostHierarchy> {
  static constexpr std::string_view name = "HostHierarchy";
  // The requesting tile comes before the target. Both are physical tile numbers, so positional
  // arguments given the other way round would name the wrong tiles without any complaint from the
  // types.
  static constexpr auto fields = std::tuple{
      field("xreq_physical_tile", &HostHierarchy::xreq_physical_tile),
      field("target_physical_tile", &HostHierarchy::target_physical_tile),
  };
  static constexpr auto json_order = declaration_order<2>();
};

template <>
struct Described<TileToHostProgram> {
  static constexpr std::string_view name = "TileToHostProgram";
  // The members are themselves called `instructions` and `packet_words`, so they need no separate
  // key. They end up with the same JSON keys that TileProgram::words and ProgramSet::stored get by
  // stating one.
  static constexpr auto fields = std::tuple{
      field("instructions", &TileToHostProgram::instructions),
      field("packet_words", &TileToHostProgram::packet_words),
  };
  static constexpr auto json_order = declaration_order<2>();
};

// Fields - Decoded words

// The stray bits are no part of a JSON form: a decoded word read back from JSON has those of its
// "word" only where that word has the kind and fields read.
template <>
struct Described<DecodedInstruction> {
  static constexpr std::string_view name = "DecodedInstruction";
  // One flat list covers all instruction kinds, with `kind` first so that a reader knows it before
  // meeting the operands. `stray_bits` is last and stays out of JSON, though it can still be
  // reached through for_each_field.
  static constexpr auto fields = std::tuple{
      field("kind", &DecodedInstruction::kind),
      field("word", &DecodedInstruction::word),
      field("cycles", &DecodedInstruction::cycles),
      field("flag", &DecodedInstruction::flag),
      field("receive_word", &DecodedInstruction::receive_word),
      field("selector", &DecodedInstruction::selector),
      field("count", &DecodedInstruction::count),
      field("direction", &DecodedInstruction::direction),
      field("base_word", &DecodedInstruction::base_word),
      field("register_number", &DecodedInstruction::register_number),
      field("special", &DecodedInstruction::special),
      field("target_address", &DecodedInstruction::target_address),
      field("destination", &DecodedInstruction::destination),
      field("source", &DecodedInstruction::source),
      field("base", &DecodedInstruction::base),
      field("delta", &DecodedInstruction::delta),
      field("word_offset", &DecodedInstruction::word_offset),
      field("immediate", &DecodedInstruction::immediate),
      field("stray_bits", &DecodedInstruction::stray_bits, Presence::Never),
  };
  // The order is 0 to 18 and includes `stray_bits` at 18, so the count is one more than the number
  // of keys that can be written.
  static constexpr auto json_order = declaration_order<19>();
};

// Fields - Staged plans and reductions

template <>
struct Described<CombineStep> {
  static constexpr std::string_view name = "CombineStep";
  // Across before down: tile, words, left, right, result. The two operands keep their left and
  // right order, which matters to a combination that is not commutative.
  static constexpr auto fields = std::tuple{
      field("tile", &CombineStep::tile),     field("words", &CombineStep::words),
      field("left", &CombineStep::left),     field("right", &CombineStep::right),
      field("result", &CombineStep::result),
  };
  static constexpr auto json_order = declaration_order<5>();
};

template <>
struct Described<Stage> {
  static constexpr std::string_view name = "Stage";
  // A stage's `kind` is written every time, and a list only when it has entries: a stage that only
  // combines shows "kind" and "combines" and no empty "transfers".
  static constexpr auto fields = std::tuple{
      field("kind", &Stage::kind),
      field("transfers", &Stage::transfers, Presence::UnlessEmpty),
      field("combines", &Stage::combines, Presence::UnlessEmpty),
  };
  static constexpr auto json_order = declaration_order<3>();
};

template <>
struct Described<StagedPlan> {
  static constexpr std::string_view name = "StagedPlan";
  // A tuple even for a single field, because field_count and std::apply need one. In JSON the plan
  // is therefore an object with a "stages" key rather than a bare list, which leaves room for
  // further keys.
  static constexpr auto fields = std::tuple{field("stages", &StagedPlan::stages)};
  static constexpr auto json_order = declaration_order<1>();
};

template <>
struct Described<FoldNode> {
  static constexpr std::string_view name = "FoldNode";
  static constexpr auto fields = std::tuple{
      field("kind", &FoldNode::kind),       field("tile", &FoldNode::tile),
      field("address", &FoldNode::address), field("left", &FoldNode::left),
      field("right", &FoldNode::right),
  };
  static constexpr auto json_order = declaration_order<5>();
};

template <>
struct Described<FoldEntry> {
  static constexpr std::string_view name = "FoldEntry";
  // Tile, address and words come first, in the same order as in LayoutEntry and HeldRange, so
  // positional arguments for a range of memory read alike in all three.
  static constexpr auto fields = std::tuple{
      field("tile", &FoldEntry::tile),
      field("address", &FoldEntry::address),
      field("words", &FoldEntry::words),
      field("fold", &FoldEntry::fold),
  };
  static constexpr auto json_order = declaration_order<4>();
};

template <>
struct Described<HeldRange> {
  static constexpr std::string_view name = "HeldRange";
  static constexpr auto fields = std::tuple{
      field("tile", &HeldRange::tile),
      field("address", &HeldRange::address),
      field("words", &HeldRange::words),
  };
  static constexpr auto json_order = declaration_order<3>();
};

template <>
struct Described<FoldLayout> {
  static constexpr std::string_view name = "FoldLayout";
  static constexpr auto fields = std::tuple{
      field("inputs", &FoldLayout::inputs),
      field("folds", &FoldLayout::folds),
      field("entries", &FoldLayout::entries),
  };
  static constexpr auto json_order = declaration_order<3>();
};

template <>
struct Described<StagedFigures> {
  static constexpr std::string_view name = "StagedFigures";
  static constexpr auto fields = std::tuple{
      field("stages", &StagedFigures::stages),
      field("exchange_stages", &StagedFigures::exchange_stages),
      field("horizons", &StagedFigures::horizons),
      field("combine_words", &StagedFigures::combine_words),
      field("cost", &StagedFigures::cost),
  };
  static constexpr auto json_order = declaration_order<5>();
};

template <>
struct Described<CompiledStage> {
  static constexpr std::string_view name = "CompiledStage";
  // Only `combines` is dropped when empty. `exchange` has the default presence, so it is missing
  // from the JSON form only if it is an empty std::optional.
  static constexpr auto fields = std::tuple{
      field("kind", &CompiledStage::kind),
      field("exchange", &CompiledStage::exchange),
      field("combines", &CompiledStage::combines, Presence::UnlessEmpty),
  };
  static constexpr auto json_order = declaration_order<3>();
};

template <>
struct Described<CompiledStagedPlan> {
  static constexpr std::string_view name = "CompiledStagedPlan";
  static constexpr auto fields = std::tuple{
      field("stages", &CompiledStagedPlan::stages),
      field("figures", &CompiledStagedPlan::figures),
  };
  static constexpr auto json_order = declaration_order<2>();
};

template <>
struct Described<ReductionRequest> {
  static constexpr std::string_view name = "ReductionRequest";
  // `scratch` and `scratch_bytes` are neighbours here, at indices 5 and 6, and must not be
  // exchanged when arguments are given by position.
  static constexpr auto fields = std::tuple{
      field("kind", &ReductionRequest::kind),
      field("tiles", &ReductionRequest::tiles),
      field("words", &ReductionRequest::words),
      field("source", &ReductionRequest::source),
      field("destination", &ReductionRequest::destination),
      field("scratch", &ReductionRequest::scratch),
      field("scratch_bytes", &ReductionRequest::scratch_bytes),
      field("root", &ReductionRequest::root),
      field("arity", &ReductionRequest::arity),
      field("algorithm", &ReductionRequest::algorithm),
      field("first", &ReductionRequest::first),
      field("gather", &ReductionRequest::gather),
      field("combine_cycles_per_word", &ReductionRequest::combine_cycles_per_word),
      field("stage_cycles", &ReductionRequest::stage_cycles),
  };
  static constexpr auto json_order = declaration_order<14>();
};

template <>
struct Described<Reduction> {
  static constexpr std::string_view name = "Reduction";
  // `algorithm`, `first`, `gather` and `scratch_bytes` are also fields of ReductionRequest but
  // stand at other positions here, so values should be carried from one type to the other by name,
  // not by index: `scratch_bytes` is 6 there and 7 here.
  static constexpr auto fields = std::tuple{
      field("algorithm", &Reduction::algorithm),
      field("first", &Reduction::first),
      field("gather", &Reduction::gather),
      field("plan", &Reduction::plan),
      field("expected", &Reduction::expected),
      field("compiled", &Reduction::compiled),
      field("lower_bound", &Reduction::lower_bound),
      field("scratch_bytes", &Reduction::scratch_bytes),
  };
  static constexpr auto json_order = declaration_order<8>();
};

}  // namespace loomwire
