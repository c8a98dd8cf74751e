# Host transfers and host programs from Python: known headers, chunk lists and programs, and the
# exact errors.
import pytest

import loomwire
from loomwire import ExchangeError, HostPacketHeader, HostPacketSize, HostTransferChunk

HEADERS = [
    ("to_host_long", loomwire.tile_to_host_packet, (0, 64, 64), HostPacketHeader(0xA0000000, 0x11)),
    ("to_tile_long", loomwire.host_to_tile_packet, (0, 0x50120, 64, 64),
     HostPacketHeader(0xEC000209, 0x11)),
    ("zero_byte_read", loomwire.zero_byte_read_packet, (2, 0x50180),
     HostPacketHeader(0xCC01020C, 0)),
    ("odd_tile", loomwire.tile_to_host_packet, (1409, 64, 64),
     HostPacketHeader(0xA2C08000, 0x80000011)),
    ("last_window_slot", loomwire.host_to_tile_packet, (0, 0x53FE0, 0, 4),
     HostPacketHeader(0xCC0003FF, 1)),
    ("short_offset_too_high", loomwire.tile_to_host_packet, (0, 0x20000000, 4),
     ExchangeError.host_packet()),
    ("tile_past_host_range", loomwire.tile_to_host_packet, (4096, 64, 64),
     ExchangeError.host_packet()),
    ("tile_address_outside_window", loomwire.host_to_tile_packet, (0, 0x54000, 0, 4),
     ExchangeError.host_packet()),
    ("size_class", loomwire.host_packet_size, (64, 64), HostPacketSize.Long),
    ("no_size_class", loomwire.host_packet_size, (2, 4), ExchangeError.host_packet()),
    ("highest_short", loomwire.host_address_length, (0x1FFFFFFC, 60, HostPacketSize.Short),
     0x7FFFFFFF),
    ("short_past_31_bits", loomwire.host_address_length, (0x20000000, 4, HostPacketSize.Short),
     ExchangeError.host_packet()),
    ("mux", loomwire.host_mux_for_tile, (0xFFF,), 0x63D),
    ("hierarchy", loomwire.host_hierarchy, (1409,), loomwire.HostHierarchy(1409 & 0x3D, 1409)),
    ("xreq_program", loomwire.assemble_host_xreq_program, (260, 0x50120),
     loomwire.TileToHostProgram([0x782A0243, 0x43A00000], [0x100, 0])),
    ("xreq_address_misaligned", loomwire.assemble_host_xreq_program, (260, 0x50124),
     ExchangeError.host_packet()),
    ("wrap_without_return", loomwire.wrap_host_target_operation, (4, [0x41800000]),
     ExchangeError.schedule("host target operation return")),
]


@pytest.mark.parametrize("name,operation,arguments,want", HEADERS, ids=[h[0] for h in HEADERS])
def test_host_operations_match_known_values(name, operation, arguments, want):
    if isinstance(want, ExchangeError):
        with pytest.raises(ExchangeError) as raised:
            operation(*arguments)
        assert raised.value == want
    else:
        assert operation(*arguments) == want


def test_tile_to_host_chunks_never_cross_a_page():
    chunks = loomwire.plan_tile_to_host(0, 0x60000, 0x40, 0x1000)
    assert chunks[0] == HostTransferChunk(0x60000, 0x40, 256, HostPacketHeader(0xA0000000, 0x14))
    assert chunks[-1] == HostTransferChunk(0x60FC0, 0x1000, 64, HostPacketHeader(0xA0000000, 0x401))
    assert sum(chunk.bytes for chunk in chunks) == 0x1000
    for before, after in zip(chunks, chunks[1:]):
        assert after.host_offset == before.host_offset + before.bytes
    program = loomwire.tile_to_host_target_instructions(chunks, 0x50000, 0x50000 + 8 * len(chunks))
    assert program[-1] == loomwire.RETURN_INSTRUCTION


def test_a_python_header_builder_plans_a_transfer():
    seen = []

    def header(tile_address, host_offset, size):
        seen.append((tile_address, host_offset, size))
        return HostPacketHeader(word0=tile_address, word1=size)

    chunks = loomwire.plan_host_transfer(0x50000, 0, 100, 1024, header)
    assert [(c.tile_address, c.host_offset, c.bytes) for c in chunks] == seen
    assert [c.header for c in chunks] == [HostPacketHeader(t, n) for t, _, n in seen]

    def refuse(tile_address, host_offset, size):
        raise ExchangeError.host_packet()

    with pytest.raises(ExchangeError) as raised:
        loomwire.plan_host_transfer(0x50000, 0, 100, 1024, refuse)
    assert raised.value == ExchangeError.host_packet()
    with pytest.raises(TypeError, match="HostPacketHeader"):
        loomwire.plan_host_transfer(0x50000, 0, 100, 1024, lambda *_: 5)
    with pytest.raises(ExchangeError) as raised:  # a Long chunk due with no room for one
        loomwire.plan_host_transfer(0x50000, 0, 100, 32, header)
    assert raised.value == ExchangeError.host_packet()


def test_completion_returns_a_new_list():
    instructions = [0x19800001]
    completed = loomwire.append_local_host_completion(instructions)
    assert completed == [0x19800001, 0x41800007, 0x19800640, 0x438080A0]
    assert instructions == [0x19800001]


def test_chunk_lists_must_hold_chunks():
    with pytest.raises(TypeError, match=r"chunks\[0\]: must be a HostTransferChunk, not int"):
        loomwire.tile_to_host_target_instructions([5], 0x50000, 0x50008)


def test_host_values_pickle_and_read_from_dicts():
    import copy
    import pickle

    chunk = HostTransferChunk(64, 0x40, 64, HostPacketHeader(0xEC000209, 0x11))
    program = loomwire.assemble_host_xreq_program(260, 0x50120)
    values = [chunk.header, chunk, loomwire.host_hierarchy(1409), program,
              loomwire.NormalizedSend(position=3, previous=9)]
    for value in values:
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            again = pickle.loads(pickle.dumps(value, protocol))
            assert again == value and repr(again) == repr(value)
        assert copy.deepcopy(value) == value
    # A value taken as an argument may be a dict of its fields, as the batch interface takes it.
    assert HostTransferChunk(64, 0x40, 64, {"word0": 0xEC000209, "word1": 0x11}) == chunk
    assert loomwire.tile_to_host_target_instructions(
        [{"tile_address": 0x50120, "host_offset": 0x40, "bytes": 64,
          "header": {"word0": 0xA0000000, "word1": 0x11}}], 0x50200, 0x50180
    ) == loomwire.tile_to_host_target_instructions(
        [HostTransferChunk(0x50120, 0x40, 64, HostPacketHeader(0xA0000000, 0x11))], 0x50200, 0x50180)
    with pytest.raises(TypeError, match=r"header\.w0: not a field of HostPacketHeader"):
        HostTransferChunk(header={"w0": 1})
