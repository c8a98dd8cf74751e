// The tool's small JSON outputs (decoded words, topology lines, routes), written with the formats
// library's JSON pieces: compact, keys in the order given. The large forms are the formats
// library's; batch answers are written by its binding.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "loomwire/loomwire.hpp"

namespace loomwire::tool {

// A whole number in decimal, with its sign.
void append_json_integer(std::string& out, std::int64_t value);

// One key of an object of whole numbers.
struct NumberField {
  std::string_view key;
  std::int64_t value;
};
// {"key":value,...}, keys in the order given.
void append_number_object(std::string& out, std::initializer_list<NumberField> fields);

// Every field of a decoded word by name: {"word", "kind", "mnemonic", "operands", "advance",
// "text"}; "kind" is snake_case (`pic_delay`), "operands" holds the fields of that kind only.
void append_decoded_json(std::string& out, Word word);

}  // namespace loomwire::tool
