# Encoders, word kinds and the disassembler from Python: golden words, exact errors, and
# decode/encode round trips over many words.
import pickle
import random

import pytest

import loomwire
from loomwire import ExchangeError, InstructionKind

SCHEDULE = ExchangeError.schedule

# name, encoder, arguments, want (a word or an ExchangeError)
ENCODERS = [
    ("delay", loomwire.delay, (134,), 0x40A00086),
    ("delay_masks", loomwire.delay, (0x80000 + 134,), 0x40A00086),
    ("delay_xpic", loomwire.delay_xpic, (2, 0, 1600), 0x64008640),
    ("send_off", loomwire.send_off, (4095, 3, 0x7FF), 0x77EFFFFB),
    ("br_m", loomwire.br_m, (10,), loomwire.RETURN_INSTRUCTION),
    ("put_special", loomwire.put_special_from_m8, (160,), 0x438080A0),
    ("send", loomwire.encode_send, (1, 3, 82041), 0x782A03CB),
    ("send_count_past_field", loomwire.encode_send, (64, 3, 0), SCHEDULE("send instruction operand")),
    ("send_base_past_field", loomwire.encode_send, (0, 3, 0x40000),
     SCHEDULE("send instruction operand")),
    ("br_register_past_field", loomwire.encode_br_m, (16,), SCHEDULE("branch register")),
    ("setzi", loomwire.encode_setzi_m, (8, 0x600), 0x19800600),
    ("setzi_immediate_past_field", loomwire.encode_setzi_m, (8, 0x100000),
     SCHEDULE("setzi operand")),
    ("put", loomwire.encode_put_special_m, (0xA6, 3), 0x433080A6),
    ("call", loomwire.encode_call_m_immediate, (10, 0x4C100), 0x18A13040),
    ("call_misaligned", loomwire.encode_call_m_immediate, (10, 0x4C102), SCHEDULE("call operand")),
    ("brz", loomwire.encode_brz_m_immediate, (0, 0x4C100), 0x13013040),
    ("ld32", loomwire.encode_ld32_m_immediate, (8, 11, 15, 1), 0x01B8F001),
    ("ld32_offset_past_field", loomwire.encode_ld32_m_immediate, (8, 11, 15, 0x1000),
     SCHEDULE("ld32 operand")),
    ("st32", loomwire.encode_st32_m_immediate, (2, 11, 15, 0), 0x4FB2F000),
    ("add_negative", loomwire.encode_add_m_immediate, (11, 11, -32), 0x22BBFFE0),
    ("add_immediate_first", loomwire.encode_add_m_immediate, (16, 16, 32768),
     SCHEDULE("add immediate operand")),
    ("add_register", loomwire.encode_add_m_immediate, (16, 1, 0), SCHEDULE("add register operand")),
    ("and_past_field", loomwire.encode_and_m_immediate, (1, 1, 0x1000), SCHEDULE("and operand")),
    ("shl_past_field", loomwire.encode_shl_m_immediate, (1, 1, 0x1000),
     SCHEDULE("shift-left operand")),
    ("advance", loomwire.instruction_advance, (0x766FC001,), 4084),
    ("set_advance", loomwire.set_instruction_advance, (0x40A00086, 10), 0x40A00009),
    ("set_advance_zero", loomwire.set_instruction_advance, (0x40A00086, 0),
     SCHEDULE("zero event advance")),
    ("set_advance_pic_overflow", loomwire.set_instruction_advance, (0x61994000, 129),
     SCHEDULE("PIC delay advance overflow")),
    ("set_advance_not_delay", loomwire.set_instruction_advance, (0x78400001, 2),
     SCHEDULE("first scheduled event is not a delay")),
]


@pytest.mark.parametrize("name,encoder,arguments,want", ENCODERS, ids=[e[0] for e in ENCODERS])
def test_encoders_match_golden_words_and_errors(name, encoder, arguments, want):
    if isinstance(want, ExchangeError):
        with pytest.raises(ExchangeError) as raised:
            encoder(*arguments)
        assert raised.value == want
    else:
        assert encoder(*arguments) == want


def test_keyword_arguments_are_named_as_in_the_library():
    assert loomwire.encode_send(count_minus_one=1, direction=3, base_word=82041) == 0x782A03CB
    assert loomwire.encode_ld32_m_immediate(destination=8, base=11, delta=15, word_offset=1) == \
        0x01B8F001
    assert loomwire.Topology.t1472().point_to_point(
        sender_logical=0, receiver_logical=1286, count=3).sender[2] == 0x78400001


# word, kind, text
DISASSEMBLY = [
    (0x40A00086, InstructionKind.PlainDelay, "delay 135 cycles"),
    (0x61994000, InstructionKind.PicDelay, "delay_pic 52 cycles to 0x50000"),
    (0x641C0009, InstructionKind.XpicDelay, "delay_xpic 113 cycles sel tile 9"),
    (0x784A4081, InstructionKind.Send, "send 3 words dir 1 from 0x52040"),
    (0x766FC001, InstructionKind.SendContinuation, "send_off 4084 words dir 1"),
    (0x41800003, InstructionKind.Sync, "sync 3"),
    (0x43A00000, InstructionKind.BranchRegister, "br $m10"),
    (0x01B8F001, InstructionKind.Load32, "ld32 $m8, $m11, $m15, 1"),
    (0x22BBFFE0, InstructionKind.AddImmediate, "add $m11, $m11, -32"),
]


@pytest.mark.parametrize("word,kind,text", DISASSEMBLY, ids=[d[2] for d in DISASSEMBLY])
def test_disassembly_matches_known_text(word, kind, text):
    decoded = loomwire.decode(word)
    assert decoded.kind == kind and decoded.word == word
    assert loomwire.disassemble(word) == text == loomwire.format(decoded)
    assert text.startswith(loomwire.mnemonic(kind))


def test_decode_then_encode_gives_every_word_back():
    generator = random.Random(18)
    words = [generator.getrandbits(32) for _ in range(20000)]
    # Every opcode byte with random fields, so each kind is met.
    words += [(top << 24) | generator.getrandbits(24) for top in range(256) for _ in range(8)]
    for index, word in enumerate(words):
        decoded = loomwire.decode(word)
        assert loomwire.encode(decoded) == word, hex(word)
        if index % 16 == 0:
            assert eval(repr(decoded), vars(loomwire)) == decoded  # noqa: S307
            assert pickle.loads(pickle.dumps(decoded)) == decoded  # stray bits included
        assert loomwire.word_kind(word) == loomwire.word_kind(loomwire.encode(decoded))


def test_decoded_fields_rebuild_words():
    send = loomwire.DecodedInstruction(kind=InstructionKind.Send, count=3, direction=1,
                                       base_word=0x52040 // 4)
    assert loomwire.encode(send) == 0x784A4081


FIELDS = [
    ("delay_cycles", loomwire.DELAY_CYCLES, 0, 19),
    ("xpic_advance", loomwire.XPIC_ADVANCE, 14, 12),
    ("send_count", loomwire.SEND_COUNT, 21, 6),
]


@pytest.mark.parametrize("name,field,shift,width", FIELDS, ids=[f[0] for f in FIELDS])
def test_fields_place_and_get_values(name, field, shift, width):
    assert (field.shift, field.width) == (shift, width)
    assert field == loomwire.Field(shift, width)
    assert field.max() == (1 << width) - 1 and field.mask() == field.max() << shift
    assert field.fits(field.max()) and not field.fits(field.max() + 1)
    assert field.get(field.set(0xFFFFFFFF, 5)) == 5
    assert field.set(0xFFFFFFFF, 5) | field.mask() == 0xFFFFFFFF


@pytest.mark.parametrize("shift,width", [(0, 0), (0, 32), (2, 31), (32, 1)])
def test_fields_outside_a_word_are_refused(shift, width):
    with pytest.raises(ValueError):
        loomwire.Field(shift, width)
