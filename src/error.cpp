// Debug form and plain-words description of ExchangeError.
#include "loomwire/error.hpp"

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <vector>

#include "hex_text.hpp"
#include "loomwire/encoding.hpp"
#include "loomwire/topology.hpp"

namespace loomwire {

std::string_view kind_name(ErrorKind kind) noexcept {
  return name_in(enum_names(kind), kind, "Unknown");
}

std::string to_string(const ExchangeError& error) {
  std::string out(kind_name(error.kind));
  // Each kind prints just the fields that mean something for it. There is no default case, so a
  // compiler that warns about unhandled enumerators points here when a kind is added.
  switch (error.kind) {
    case ErrorKind::Tile:
    case ErrorKind::Count:
    case ErrorKind::Address:
      out += '(' + std::to_string(error.value) + ')';
      break;
    case ErrorKind::Schedule:
      out += "(\"";
      out += error.message;
      out += "\")";
      break;
    // After the kind's name, a value of 12 and a maximum of 8 add " { cycles: 12, maximum: 8 }".
    case ErrorKind::PlanOffsetRange:
      out += " { cycles: " + std::to_string(error.value) +
             ", maximum: " + std::to_string(error.maximum) + " }";
      break;
    case ErrorKind::DuplicateTile:
    case ErrorKind::ReceiverSet:
    case ErrorKind::HostPacket:
    case ErrorKind::Cancelled:
      break;
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const ExchangeError& error) {
  return out << to_string(error);
}

std::string describe(const ExchangeError& error) {
  const std::string number = std::to_string(error.value);
  // Every case returns, so the line after the switch is reached just by a value outside the
  // enumeration.
  switch (error.kind) {
    case ErrorKind::Tile:
      return "logical tile " + number + " is not a tile of the topology";
    case ErrorKind::DuplicateTile:
      return "the sender and the receiver are the same tile";
    case ErrorKind::Count:
      return "a transfer moves 1 to 4148 words, not " + number;
    case ErrorKind::ReceiverSet:
      return "the receiver list is empty, repeats a tile, names the sender or names a tile "
             "outside the topology";
    case ErrorKind::Schedule:
      return "the schedule cannot be built: " + std::string(error.message);
    case ErrorKind::PlanOffsetRange:
      return "the row cannot start " + number + " cycles later; its free words absorb at most " +
             std::to_string(error.maximum) + " cycles";
    case ErrorKind::Address:
      return "byte address " + number +
             " cannot be patched into the row (it must be a multiple of 4 up to 0xFFFFC, and the "
             "row must hold the word to patch)";
    case ErrorKind::HostPacket:
      return "a host transfer, packet or host program parameter is out of range";
    case ErrorKind::Cancelled:
      return "cancelled before it finished; nothing was made";
  }
  return "unknown error";
}

// The dot is added only when there is an outer place: "transfers[2]" and "words" give
// "transfers[2].words", while an empty place gives plain "words".
std::string place_key(std::string_view place, std::string_view key) {
  if (place.empty()) return std::string(key);
  std::string out(place);
  out += '.';
  out += key;
  return out;
}

std::string place_index(std::string_view place, std::size_t index) {
  return std::string(place) + "[" + std::to_string(index) + "]";
}

// Separators go in only between parts that are present: place "words", value "0" and a rule give
// "words 0: " and the rule, while an empty place and value leave the rule standing alone.
std::string at_place(std::string_view place, std::string_view value, std::string_view rule) {
  std::string out(place);
  if (!value.empty()) {
    if (!out.empty()) out += ' ';
    out += value;
  }
  if (!out.empty()) out += ": ";
  out += rule;
  return out;
}

// A tile count of zero is handled apart because subtracting 1 from it would wrap around to the
// largest std::size_t; the range then reads 0 to 0.
std::string explain_tile(std::string_view place, std::uint32_t logical, std::size_t tile_count) {
  return at_place(place, std::to_string(logical),
                  "not a tile of the topology (logical tiles 0 to " +
                      std::to_string(tile_count == 0 ? 0 : tile_count - 1) + ")");
}

std::string explain_count(std::string_view place, std::uint32_t count) {
  return at_place(place, std::to_string(count),
                  "must be 1 to " + std::to_string(MAX_EXCHANGE_WORDS));
}

std::string explain_address(std::string_view place, std::uint32_t byte_address) {
  // The largest byte address a send starts from: its base is a word address of SEND_BASE_WORD.
  constexpr std::uint32_t LIMIT = SEND_BASE_WORD.max() * 4;
  std::string rule = "cannot be patched into this row";
  // Alignment is tested first, so an address that is both misaligned and too large is reported as
  // misaligned. One that passes both tests keeps the opening text, which puts the cause in the row
  // and not in the number.
  if (byte_address % 4 != 0) {
    rule = "must be a multiple of 4";
  } else if (byte_address > LIMIT) {
    rule = "must be at most " + detail::hex_text(LIMIT);
  }
  return at_place(place, detail::hex_text(byte_address), rule);
}

// Finds the first fault in list order and gives the index of the receiver that has it, or no index
// when the list as a whole is at fault. It explains a refusal and does not decide one: a list with
// no fault found still gets a refusal text, so call it for a set already refused.
ReceiverFault receiver_set_fault(std::uint16_t sender_logical,
                                 std::span<const std::uint16_t> receivers, std::size_t tile_count) {
  if (receivers.empty()) return {std::nullopt, "a multicast needs at least one receiver"};
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t receiver = receivers[i];
    if (receiver >= tile_count) {
      return {i, "not a tile of the topology (logical tiles 0 to " +
                     std::to_string(tile_count == 0 ? 0 : tile_count - 1) + ")"};
    }
    if (receiver == sender_logical) return {i, "it is the sender"};
    // Looks just at the receivers before i, so the index returned is that of the repetition: for
    // the list 4, 7, 4 it is 2.
    if (std::find(receivers.begin(), receivers.begin() + static_cast<std::ptrdiff_t>(i),
                  receiver) != receivers.begin() + static_cast<std::ptrdiff_t>(i)) {
      return {i, "named more than once"};
    }
  }
  return {std::nullopt, "the receiver list is refused"};
}

std::string explain_receiver_set(std::string_view place, std::uint16_t sender_logical,
                                 std::span<const std::uint16_t> receivers, std::size_t tile_count) {
  const ReceiverFault fault = receiver_set_fault(sender_logical, receivers, tile_count);
  // Without an index no single receiver is to blame, so the place names the list and no value is
  // shown.
  if (!fault.index) return at_place(place, "", fault.rule);
  const std::string receiver =
      place.empty() ? std::string("receiver") : place_index(place, *fault.index);
  return at_place(receiver, std::to_string(receivers[*fault.index]), fault.rule);
}

// The limit counts input bytes, not characters written: an escaped byte takes four, so byte 0x1B
// becomes \x1b. Bytes listed in `also` are escaped even when printable.
std::string echo_text(std::string_view text, std::size_t limit, std::string_view also) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and spoil both the range test and
    // the digit lookup.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F && also.find(text[i]) == std::string_view::npos) {
      out += text[i];
    } else {
      out += "\\x";
      out += DIGITS[byte >> 4U];
      out += DIGITS[byte & 0xFU];
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

namespace {

// Edits that turn `a` into `b`: insertions, deletions and substitutions.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the distance table is kept. Before pass i, row[j] is the distance from the first i
  // - 1 bytes of a to the first j bytes of b; the starting row is the cost of inserting j bytes.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // At this point row[j] is still the entry from the pass before, row[j - 1] is already this
      // pass's, and diagonal is the old row[j - 1] saved before it was overwritten.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0U : 1U)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::optional<std::string_view> nearest_name(std::string_view text,
                                             std::span<const std::string_view> names) {
  std::optional<std::string_view> nearest;
  std::size_t best = 0;
  for (const std::string_view name : names) {
    // At least the difference in length is edited: a name that far off cannot be nearer.
    const std::size_t apart =
        text.size() > name.size() ? text.size() - name.size() : name.size() - text.size();
    if (nearest && apart >= best) continue;
    const std::size_t distance = edit_distance(text, name);
    if (!nearest || distance < best) {
      nearest = name;
      best = distance;
    }
  }
  // A name is offered only within two edits or half its own length, whichever is more: up to 5
  // edits for a name of ten letters, up to 2 for one of three. An empty list of names ends here
  // too.
  if (!nearest || best > std::max<std::size_t>(2, nearest->size() / 2)) return std::nullopt;
  return nearest;
}

}  // namespace loomwire
