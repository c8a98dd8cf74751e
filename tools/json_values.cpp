#include "json_values.hpp"

namespace loomwire::tool {

std::string_view kind_id(InstructionKind kind) noexcept {
  switch (kind) {
    case InstructionKind::PlainDelay: return "plain_delay";
    case InstructionKind::PicDelay: return "pic_delay";
    case InstructionKind::XpicDelay: return "xpic_delay";
    case InstructionKind::Send: return "send";
    case InstructionKind::SendContinuation: return "send_continuation";
    case InstructionKind::Sync: return "sync";
    case InstructionKind::BranchRegister: return "branch_register";
    case InstructionKind::SetImmediate: return "set_immediate";
    case InstructionKind::PutSpecial: return "put_special";
    case InstructionKind::Call: return "call";
    case InstructionKind::BranchIfZero: return "branch_if_zero";
    case InstructionKind::Load32: return "load32";
    case InstructionKind::Store32: return "store32";
    case InstructionKind::AddImmediate: return "add_immediate";
    case InstructionKind::AndImmediate: return "and_immediate";
    case InstructionKind::ShiftLeftImmediate: return "shift_left_immediate";
    case InstructionKind::Data: return "data";
  }
  return "data";
}

Json decoded_json(Word word) {
  const DecodedInstruction d = decode(word);
  Json operands = Json::object();
  switch (d.kind) {
    case InstructionKind::PlainDelay:
      operands = {{"cycles", d.cycles}};
      break;
    case InstructionKind::PicDelay:
      operands = {{"cycles", d.cycles}, {"flag", d.flag}, {"receive_word", d.receive_word}};
      break;
    case InstructionKind::XpicDelay:
      operands = {{"cycles", d.cycles}, {"flag", d.flag}, {"selector", d.selector}};
      break;
    case InstructionKind::Send:
    case InstructionKind::SendContinuation:
      operands = {{"count", d.count}, {"direction", d.direction}, {"base_word", d.base_word}};
      break;
    case InstructionKind::Sync:
      operands = {{"immediate", d.immediate}};
      break;
    case InstructionKind::BranchRegister:
      operands = {{"register_number", d.register_number}};
      break;
    case InstructionKind::SetImmediate:
      operands = {{"register_number", d.register_number}, {"immediate", d.immediate}};
      break;
    case InstructionKind::PutSpecial:
      operands = {{"special", d.special}, {"register_number", d.register_number}};
      break;
    case InstructionKind::Call:
    case InstructionKind::BranchIfZero:
      operands = {{"register_number", d.register_number}, {"target_address", d.target_address}};
      break;
    case InstructionKind::Load32:
      operands = {{"destination", d.destination}, {"base", d.base}, {"delta", d.delta},
                  {"word_offset", d.word_offset}};
      break;
    case InstructionKind::Store32:
      operands = {{"source", d.source}, {"base", d.base}, {"delta", d.delta},
                  {"word_offset", d.word_offset}};
      break;
    case InstructionKind::AddImmediate:
    case InstructionKind::AndImmediate:
    case InstructionKind::ShiftLeftImmediate:
      operands = {{"destination", d.destination}, {"source", d.source}, {"immediate", d.immediate}};
      break;
    case InstructionKind::Data:
      break;
  }
  return Json{{"word", word},
              {"kind", kind_id(d.kind)},
              {"mnemonic", mnemonic(d.kind)},
              {"operands", std::move(operands)},
              {"advance", instruction_advance(word)},
              {"text", format(d)}};
}

}  // namespace loomwire::tool
