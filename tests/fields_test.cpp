// The field descriptions: every member of each described type appears once, in declaration order,
// and reading and writing through the descriptions reaches the members themselves.
#include "loomwire/fields.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace loomwire {
namespace {

template <class T>
std::vector<std::string> names() {
  std::vector<std::string> out;
  for_each_field<T>([&out](const auto& info) { out.emplace_back(info.name); });
  return out;
}

template <class T>
std::vector<std::string> keys_in_json_order() {
  std::vector<std::string> out;
  for (std::size_t index : Described<T>::json_order)
    visit_field<T>(index, [&out](const auto& info) { out.emplace_back(info.key); });
  return out;
}

// The lists are pinned: a member added to a type must be added to its description too.
TEST(Fields, NamesFollowDeclarationOrder) {
  EXPECT_EQ(names<TransferReceiver>(), (std::vector<std::string>{"tile", "address"}));
  EXPECT_EQ(names<Transfer>(),
            (std::vector<std::string>{"sender", "source_address", "words", "receivers", "after"}));
  EXPECT_EQ(names<LayoutEntry>(), (std::vector<std::string>{"tile", "address", "words",
                                                            "origin_tile", "origin_address"}));
  EXPECT_EQ(names<TileProgram>(),
            (std::vector<std::string>{"physical", "logical", "words", "role", "description"}));
  EXPECT_EQ(names<StoredWords>(),
            (std::vector<std::string>{"what", "physical", "address", "words"}));
  EXPECT_EQ(names<ProgramSet>(),
            (std::vector<std::string>{"horizon", "programs", "title", "stored"}));
  EXPECT_EQ(names<TransferPlacement>(),
            (std::vector<std::string>{"offset", "send_start", "send_end", "receiver_ends"}));
  EXPECT_EQ(names<Finding>(), (std::vector<std::string>{"severity", "kind", "physical", "logical",
                                                        "word", "cycle", "transfer", "message"}));
}

TEST(Fields, JsonKeysAreTheJsonForms) {
  EXPECT_EQ(
      keys_in_json_order<TileProgram>(),
      (std::vector<std::string>{"role", "description", "logical", "physical", "instructions"}));
  EXPECT_EQ(keys_in_json_order<ProgramSet>(),
            (std::vector<std::string>{"horizon", "programs", "title", "packet_words"}));
  EXPECT_EQ(keys_in_json_order<Transfer>(), names<Transfer>());
}

// Every json_order is a permutation of the field indices, and names and keys are unique, for
// every described type.
template <class T>
void expect_well_formed() {
  SCOPED_TRACE(std::string(Described<T>::name));
  std::vector<std::size_t> order(Described<T>::json_order.begin(), Described<T>::json_order.end());
  std::sort(order.begin(), order.end());
  ASSERT_EQ(order.size(), field_count<T>);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  const std::vector<std::string> all = names<T>();
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  const std::vector<std::string> keys = keys_in_json_order<T>();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
}

TEST(Fields, EveryDescriptionIsWellFormed) {
  expect_well_formed<TransferReceiver>();
  expect_well_formed<Transfer>();
  expect_well_formed<LayoutEntry>();
  expect_well_formed<TileProgram>();
  expect_well_formed<StoredWords>();
  expect_well_formed<ProgramSet>();
  expect_well_formed<CompileOptions>();
  expect_well_formed<TransferPlacement>();
  expect_well_formed<ExchangeFigures>();
  expect_well_formed<CompiledExchange>();
  expect_well_formed<Finding>();
  expect_well_formed<CheckReport>();
  expect_well_formed<NormalizedSend>();
  expect_well_formed<HostPacketHeader>();
  expect_well_formed<HostTransferChunk>();
  expect_well_formed<HostHierarchy>();
  expect_well_formed<TileToHostProgram>();
  expect_well_formed<DecodedInstruction>();
}

// Writing each field through its description and reading the value back gives what was written,
// and a value built field by field equals one built by hand.
TEST(Fields, MembersAreReachedThroughTheDescriptions) {
  LayoutEntry entry;
  std::uint32_t next = 1;
  for_each_field<LayoutEntry>([&](const auto& info) {
    using M = typename std::decay_t<decltype(info)>::member_type;
    info.of(entry) = static_cast<M>(next++);
  });
  EXPECT_EQ(
      entry,
      (LayoutEntry{.tile = 1, .address = 2, .words = 3, .origin_tile = 4, .origin_address = 5}));
  const LayoutEntry& view = entry;
  std::vector<std::uint32_t> read;
  for_each_field<LayoutEntry>([&](const auto& info) { read.push_back(info.of(view)); });
  EXPECT_EQ(read, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
}

TEST(Fields, PresenceRules) {
  EXPECT_EQ(std::get<4>(Described<Transfer>::fields).presence, Presence::UnlessEmpty);
  EXPECT_EQ(std::get<2>(Described<ProgramSet>::fields).presence, Presence::Never);
  EXPECT_EQ(std::get<3>(Described<ProgramSet>::fields).presence, Presence::UnlessEmpty);
  EXPECT_EQ(std::get<4>(Described<TileProgram>::fields).presence, Presence::UnlessEmpty);
}

}  // namespace
}  // namespace loomwire
