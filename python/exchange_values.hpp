// Exchange values as several parts of the extension read and print them: transfers' receivers and
// expected layouts from Python's loose forms (values, tuples, dicts), and the short reprs of
// programs and program sets. Defined in bind_exchange.cpp.
#pragma once

#include <string>
#include <vector>

#include "common.hpp"

namespace loomwire::python {

// `TileProgram(physical=..., logical=..., words=[...])`, long programs cut to a few words.
std::string tile_program_repr(const TileProgram& program);
// `ProgramSet(horizon=..., programs=[...])`, large sets cut to their first program and counts.
std::string program_set_repr(const ProgramSet& set);

// A receiver given as a TransferReceiver, a (tile, address) pair or a dict with exactly the keys
// "tile" and "address"; errors name it as `what`.
TransferReceiver receiver_from(const py::handle& item, const std::string& what);
// Every receiver of a sequence, named `receivers[i]` in errors.
std::vector<TransferReceiver> receivers_from(const py::handle& receivers);
// An expected layout: LayoutEntry values, dicts with exactly its five keys, or five-value tuples.
std::vector<LayoutEntry> layout_from(const py::handle& layout);

}  // namespace loomwire::python
