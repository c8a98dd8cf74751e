// What people read of a program set: the headings of its programs.
#include "render.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace loomwire::tool {
namespace {

// Compares whole headings from hand-built programs: a description replaces the role when there is
// one, and a program without a logical number is named by its physical tile alone.
TEST(TileHeadingTest, NamesTheRoleInWordsAndTheTile) {
  struct Row {
    const char* name;
    TileProgram program;
    const char* heading;
  };
  // With neither role nor description, the heading keeps its separator and starts with a bare
  // colon.
  const Row rows[] = {
      {"logical",
       {.physical = 0, .logical = 0, .words = {}, .role = "sender", .description = ""},
       "sender: tile 0 (physical 0)"},
      {"described",
       {.physical = 4,
        .logical = std::nullopt,
        .words = {},
        .role = "xreq",
        .description = "exchange request"},
       "exchange request: physical tile 4"},
      {"no_role",
       {.physical = 9, .logical = 7, .words = {1}, .role = "", .description = ""},
       ": tile 7 (physical 9)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tile_heading(row.program), row.heading);
  }
}

}  // namespace
}  // namespace loomwire::tool
