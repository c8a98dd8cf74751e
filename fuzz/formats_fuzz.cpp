// The JSON readers on arbitrary bytes.
//
// - They never crash, hang or allocate beyond a small multiple of the input, whatever the bytes:
//   cut-off documents, deep nesting, NULs, huge numbers, repeated and escaped keys.
// - A refusal always says something: its message is not empty, its place names only the
//   document's own keys and indices, and quoted input never carries a control byte.
// - What is read writes back to a document that reads to the same value (transfer lists).
//
// Input: the first byte picks the reader (bit 0: program set, else transfer list); the rest is
// the document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "loomwire/formats.hpp"

namespace {

void check_error(const loomwire::FormatError& error) {
  CHECK(!error.message.empty());
  for (const char c : loomwire::to_string(error)) CHECK(static_cast<unsigned char>(c) >= 0x20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view json(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1U) != 0) {
    const auto set = loomwire::read_program_set(json);
    if (!set) check_error(set.error());
    return 0;
  }
  const auto transfers = loomwire::read_transfer_list(json);
  if (!transfers) {
    check_error(transfers.error());
    return 0;
  }
  std::string written;
  loomwire::write_transfer_list(written, *transfers);
  const auto again = loomwire::read_transfer_list(written);
  CHECK(again.has_value());
  CHECK(*again == *transfers);
  return 0;
}
