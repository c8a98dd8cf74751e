// Program sets as JSON: roles travel as short identifiers with their description, and documents
// written before the identifiers existed still read.
#include "program_set.hpp"

#include <gtest/gtest.h>

#include <string>

namespace loomwire::tool {
namespace {

TEST(ProgramSetTest, RolesReadInOldAndNewForms) {
  struct Row {
    const char* name;
    const char* document_role;         // the "role" member as written
    const char* document_description;  // nullptr: no "description" member
    const char* role;
    const char* description;
  };
  const Row rows[] = {
      {"new_sender", "sender", nullptr, "sender", ""},
      {"new_xreq", "xreq", "exchange request", "xreq", "exchange request"},
      {"old_xreq", "exchange request", nullptr, "xreq", "exchange request"},
      {"old_combined", "target issuing its own exchange request", nullptr, "combined",
       "target issuing its own exchange request"},
      {"old_command_reader", "command reader", nullptr, "combined", "command reader"},
      {"unknown_kept", "router", nullptr, "router", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Unsigned numbers, as parsing a document gives them.
    nlohmann::json program{
        {"role", row.document_role}, {"physical", 4U}, {"instructions", nlohmann::json::array({1U})}};
    if (row.document_description != nullptr) program["description"] = row.document_description;
    std::string problem;
    const std::optional<ProgramSet> set =
        program_set_from_json(nlohmann::json{{"programs", nlohmann::json::array({program})}},
                              problem);
    ASSERT_TRUE(set.has_value()) << problem;
    EXPECT_EQ(set->programs[0].role, row.role);
    EXPECT_EQ(set->programs[0].description, row.description);
    // What is written reads back the same.
    const std::optional<ProgramSet> again =
        program_set_from_json(nlohmann::json::parse(program_set_json(*set).dump()), problem);
    ASSERT_TRUE(again.has_value()) << problem;
    EXPECT_EQ(again->programs[0].role, row.role);
    EXPECT_EQ(again->programs[0].description, row.description);
  }
}

TEST(ProgramSetTest, HeadingsNameTheRoleInWordsAndTheTile) {
  EXPECT_EQ(tile_heading({"sender", "", 0, 0, {}}), "sender: tile 0 (physical 0)");
  EXPECT_EQ(tile_heading({"xreq", "exchange request", std::nullopt, 4, {}}),
            "exchange request: physical tile 4");
}

}  // namespace
}  // namespace loomwire::tool
