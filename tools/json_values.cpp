/*
 * Builds compact JSON by appending to a string the caller owns, so earlier content stays and
 * pieces can be chained. A decoded word is split into its fields, the fields that matter for its
 * kind become a nested object of whole numbers, and that object is placed inside the outer one.
 * Signed values pass through one integer writer, which adds the sign and leaves the digits to the
 * unsigned writer of the formats library.
 */
#include "json_values.hpp"

#include "loomwire/formats.hpp"

namespace loomwire::tool {

void append_json_integer(std::string& out, std::int64_t value) {
  if (value < 0) {
    // For -5 the sign goes out first, then -(-5 + 1) = 4 and 4 + 1 = 5, giving "-5".
    out += '-';
    // The magnitude of the most negative value does not fit its own type; count it unsigned.
    append_json_number(out, static_cast<std::uint64_t>(-(value + 1)) + 1);
  } else {
    append_json_number(out, static_cast<std::uint64_t>(value));
  }
}

// The comma goes before each field but the first, so none trails: cycles 3 and flag 1 give
// {"cycles":3,"flag":1}, and an empty list gives {}. Repeated keys are not merged.
void append_number_object(std::string& out, std::initializer_list<NumberField> fields) {
  out += '{';
  bool first = true;
  for (const NumberField& field : fields) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, field.key);
    out += ':';
    append_json_integer(out, field.value);
  }
  out += '}';
}

// Operands are collected in their own string first, because they depend on the kind but appear
// after the word, kind and mnemonic.
void append_decoded_json(std::string& out, Word word) {
  const DecodedInstruction d = decode(word);
  std::string operands;
  // There is no default, so each kind needs a case that fills the operands; an empty string would
  // leave "operands": without a value.
  switch (d.kind) {
    case InstructionKind::PlainDelay:
      append_number_object(operands, {{"cycles", d.cycles}});
      break;
    case InstructionKind::PicDelay:
      append_number_object(
          operands, {{"cycles", d.cycles}, {"flag", d.flag}, {"receive_word", d.receive_word}});
      break;
    case InstructionKind::XpicDelay:
      append_number_object(operands,
                           {{"cycles", d.cycles}, {"flag", d.flag}, {"selector", d.selector}});
      break;
    case InstructionKind::Send:
    case InstructionKind::SendContinuation:
      append_number_object(
          operands, {{"count", d.count}, {"direction", d.direction}, {"base_word", d.base_word}});
      break;
    case InstructionKind::Sync:
      append_number_object(operands, {{"immediate", d.immediate}});
      break;
    case InstructionKind::BranchRegister:
      append_number_object(operands, {{"register_number", d.register_number}});
      break;
    case InstructionKind::SetImmediate:
      append_number_object(operands,
                           {{"register_number", d.register_number}, {"immediate", d.immediate}});
      break;
    case InstructionKind::PutSpecial:
      append_number_object(operands,
                           {{"special", d.special}, {"register_number", d.register_number}});
      break;
    case InstructionKind::Call:
    case InstructionKind::BranchIfZero:
      append_number_object(
          operands, {{"register_number", d.register_number}, {"target_address", d.target_address}});
      break;
    case InstructionKind::Load32:
      append_number_object(operands, {{"destination", d.destination},
                                      {"base", d.base},
                                      {"delta", d.delta},
                                      {"word_offset", d.word_offset}});
      break;
    case InstructionKind::Store32:
      append_number_object(operands, {{"source", d.source},
                                      {"base", d.base},
                                      {"delta", d.delta},
                                      {"word_offset", d.word_offset}});
      break;
    case InstructionKind::AddImmediate:
    case InstructionKind::AndImmediate:
    case InstructionKind::ShiftLeftImmediate:
      append_number_object(
          operands,
          {{"destination", d.destination}, {"source", d.source}, {"immediate", d.immediate}});
      break;
    case InstructionKind::Data:
      // A data word has no operands to list, yet the key still needs a valid object.
      operands = "{}";
      break;
  }
  out += "{\"word\":";
  append_json_number(out, std::uint64_t{word});
  out += ",\"kind\":";
  append_json_string(out, kind_id(d.kind));
  out += ",\"mnemonic\":";
  append_json_string(out, mnemonic(d.kind));
  out += ",\"operands\":";
  // Already JSON, so it is appended raw; the string writer would turn the object into a quoted
  // string.
  out += operands;
  out += ",\"advance\":";
  append_json_number(out, std::uint64_t{instruction_advance(word)});
  out += ",\"text\":";
  append_json_string(out, format(d));
  out += '}';
}

}  // namespace loomwire::tool
