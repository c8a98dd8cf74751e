# Whole-exchange values from Python: transfers and program sets as immutable values, the program
# set written as the tool's JSON and drawn by the tool.
import collections.abc
import json
import xml.etree.ElementTree as ElementTree

import pytest

import loomwire
from exchange_sets import point_to_point_set
from loomwire import ProgramSet, TileProgram, Transfer, TransferReceiver


def test_values_are_built_by_keyword_and_compare_by_value():
    transfer = Transfer(sender=0, source_address=0x52000, words=16,
                        receivers=[TransferReceiver(tile=5, address=0x54000)], after=(1, 2))
    assert transfer.receivers == [TransferReceiver(5, 0x54000)]
    assert transfer.after == [1, 2]
    assert eval(repr(transfer), vars(loomwire)) == transfer  # noqa: S307
    assert transfer != Transfer(sender=0, source_address=0x52000, words=16,
                                receivers=[TransferReceiver(tile=5, address=0x54000)])
    program = TileProgram(physical=1409, logical=46, words=range(3))
    assert program.words == [0, 1, 2] and program.logical == 46
    assert TileProgram(physical=1409).logical is None
    programs = ProgramSet(horizon=None, programs=[program])
    assert eval(repr(programs), vars(loomwire)) == programs  # noqa: S307
    with pytest.raises(AttributeError):
        programs.horizon = 5


@pytest.mark.parametrize("call,message", [
    (lambda: Transfer(sender=1, words=1, receivers=[5]),
     "receivers[0]: must be a TransferReceiver, a (tile, address) tuple or a dict, not int"),
    (lambda: Transfer(sender=1, words=1, receivers=[(5,)]),
     "receivers[0]: must be a (tile, address) pair, not 1 values"),
    (lambda: Transfer(sender=1, words=1, receivers=[{"tile": 5}]),
     "receivers[0]: must have exactly the keys 'tile' and 'address'"),
    (lambda: Transfer(sender=1, words=1, receivers=[(70000, 0)]),
     "receivers[0].tile 70000: must be 0 to 65535"),
    (lambda: Transfer(sender=65536, words=1, receivers=[]), "sender 65536: must be 0 to 65535"),
    (lambda: Transfer(sender=1, words=2**32, receivers=[]),
     "words 4294967296: must be 0 to 4294967295"),
    (lambda: TransferReceiver(tile=-1), "tile -1: must be 0 to 65535"),
    (lambda: TileProgram(physical=70000), "physical 70000: must be 0 to 65535"),
    (lambda: ProgramSet(horizon=-1), "horizon -1: must be 0 to 4294967295"),
    (lambda: ProgramSet(programs=[None]), "programs[0]: must be a TileProgram, not NoneType"),
    (lambda: Transfer(sender=1, words=1, receivers=[], after=[-1]),
     "after[0] -1: must be 0 to 4294967295"),
    (lambda: TileProgram(words=[2**32]), "words[0] 4294967296: must be 0 to 4294967295"),
])
def test_malformed_values_are_refused(call, message):
    with pytest.raises((TypeError, ValueError)) as raised:
        call()
    assert str(raised.value) == message


def test_program_set_json_is_what_the_tool_reads(topology):
    programs = point_to_point_set(topology, 0, 1286, 3, 0x52040, 0x53080)
    document = loomwire.program_set_json(programs, roles=["sender", "receiver"])
    assert document["horizon"] == programs.horizon
    assert [entry["role"] for entry in document["programs"]] == ["sender", "receiver"]
    assert document["programs"][1] == {"role": "receiver", "logical": 1286, "physical": 53,
                                       "instructions": programs.programs[1].words}
    json.dumps(document)
    with pytest.raises(ValueError, match="roles names 1 programs, the set has 2"):
        loomwire.program_set_json(programs, roles=["sender"])


def test_the_tool_draws_a_program_set(tool, topology):
    programs = point_to_point_set(topology, 0, 1286, 3, 0x52040, 0x53080)
    svg = loomwire.draw_timeline(programs, tool=tool)
    root = ElementTree.fromstring(svg)
    ends = {}
    for box in root.iter("{http://www.w3.org/2000/svg}g"):
        if "data-start" in box.attrib:
            lane = int(box.get("data-lane"))
            assert int(box.get("data-start")) == ends.get(lane, 0)
            ends[lane] = int(box.get("data-end"))
    assert ends == {0: programs.horizon, 1: programs.horizon}


def test_a_transfer_needs_its_sender_words_and_receivers():
    with pytest.raises(TypeError):
        Transfer()
    with pytest.raises(TypeError):
        Transfer(sender=1, words=1)


def test_receivers_may_be_tuples_or_dicts():
    given = [TransferReceiver(tile=5, address=0x60000), (6, 0x60040), {"tile": 7, "address": 8}]
    transfer = Transfer(sender=1, words=4, receivers=given)
    assert transfer.receivers == [TransferReceiver(5, 0x60000), TransferReceiver(6, 0x60040),
                                  TransferReceiver(7, 8)]


@pytest.mark.parametrize("enum,number", [
    (loomwire.Scheduler, 7), (loomwire.FindingKind, 200), (loomwire.ErrorKind, 99),
    (loomwire.Level, 9), (loomwire.InstructionKind, 1000), (loomwire.CompileErrorKind, 50),
])
def test_enums_refuse_numbers_naming_no_member(enum, number):
    with pytest.raises(ValueError, match=f"{number} is not a valid {enum.__name__}"):
        enum(number)
    for member in enum.__members__.values():
        assert enum(int(member)) == member


def test_a_compiled_program_set_is_a_sequence_with_lookup_by_tile(topology):
    from exchange_sets import all_to_all
    compiled = loomwire.compile_exchange(topology, all_to_all(range(8), 2))
    programs = compiled.programs
    assert len(programs) == len(programs.programs) == 8
    assert list(programs) == programs.programs
    assert programs[-1] == programs.programs[-1] and programs[0] == programs.programs[0]
    with pytest.raises(IndexError):
        programs[8]
    for program in programs:
        assert programs.program_of(logical=program.logical) == program
        assert programs.program_of(physical=program.physical) == program
    assert programs.program_of(logical=1000) is None
    with pytest.raises(TypeError):
        programs.program_of()


def test_a_large_compiled_exchange_prints_counts_and_a_few_words(topology):
    from exchange_sets import all_to_all
    compiled = loomwire.compile_exchange(topology, all_to_all(range(64), 4))
    words = sum(len(program.words) for program in compiled.programs)
    text = repr(compiled)
    assert len(text) < 1000
    assert f"... 64 programs, {words} words]" in text
    assert f"... {len(compiled.placements)} placements]" in text


def every_value(topology):
    from exchange_sets import all_to_all
    transfers = all_to_all(range(4), 2)
    compiled = loomwire.compile_exchange(topology, transfers)
    report = loomwire.check_exchange(topology, compiled.programs, transfers)
    broken = loomwire.check_exchange(topology, ProgramSet(programs=[TileProgram(physical=0)]))
    return [transfers[0], transfers[0].receivers[0], compiled, compiled.programs,
            compiled.programs[0], compiled.placements[0], compiled.figures, report,
            broken, broken.findings[0],
            loomwire.CompileOptions(scheduler=loomwire.Scheduler.Greedy, improvement_budget=3),
            TileProgram(physical=3, logical=None, words=[1], role="sender", description="d"),
            ProgramSet(horizon=None, programs=[], title="t")]


def test_every_exchange_value_pickles_and_copies(topology):
    import copy
    import pickle
    for value in every_value(topology):
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            again = pickle.loads(pickle.dumps(value, protocol))
            assert again == value and type(again) is type(value) and hash(again) == hash(value)
        assert copy.deepcopy(value) == value and copy.copy(value) == value


@pytest.mark.parametrize("make,field,value,error,message", [
    (lambda: TileProgram(physical=3), 0, 70000, ValueError,
     "TileProgram state.physical 70000: must be 0 to 65535"),
    (lambda: TileProgram(physical=3), 1, -1, ValueError,
     "TileProgram state.logical -1: must be 0 to 65535"),
    (lambda: Transfer(sender=0, words=1, receivers=[(1, 0)]), 2, 2**32, ValueError,
     "Transfer state.words 4294967296: must be 0 to 4294967295"),
    (lambda: loomwire.Finding(message="m"), 7, 5, TypeError,
     "Finding state.message: must be a str, not int"),
])
def test_crafted_pickle_states_name_the_field(make, field, value, error, message):
    value_type = type(make())
    state = list(make().__getstate__())
    state[field] = value
    blank = value_type.__new__(value_type)
    with pytest.raises(error) as raised:
        blank.__setstate__(tuple(state))
    assert str(raised.value) == message


def test_large_values_print_counts_and_a_few_words(topology):
    finding = loomwire.Finding(message="m")
    large = [
        topology.multicast(0, list(range(1, 300)), 3),
        Transfer(sender=0, words=1, receivers=[(tile, 0) for tile in range(1, 500)],
                 after=range(200)),
        loomwire.TileToHostProgram(instructions=range(1000), packet_words=range(1000)),
        loomwire.TransferPlacement(receiver_ends=range(1000)),
        loomwire.ExchangeFigures(binding_chain=range(1000)),
        TileProgram(words=range(1000)),
        loomwire.StoredWords(words=range(1000)),
        loomwire.CheckReport(findings=[finding] * 500),
        ProgramSet(programs=[TileProgram(physical=tile, words=[0]) for tile in range(100)]),
    ]
    for value in large:
        text = repr(value)
        assert len(text) < 400, text
        assert "... " in text, text


def test_a_program_set_is_a_sequence_with_lookup_by_tile(topology):
    programs = point_to_point_set(topology, 0, 1286, 3, 0x52040, 0x53080)
    assert isinstance(programs, collections.abc.Sequence)
    listed = programs.programs
    assert list(programs) == listed and list(reversed(programs)) == listed[::-1]
    assert programs[-1] == listed[-1] and programs[0:1] == listed[0:1]
    assert programs[::-1] == listed[::-1]
    assert listed[1] in programs and programs.index(listed[1]) == 1
    assert programs.count(listed[0]) == 1 and programs.count(5) == 0 and 5 not in programs
    with pytest.raises(ValueError, match="is not in the set"):
        programs.index(TileProgram(physical=4095))
    with pytest.raises(IndexError, match="program index 2 is outside a set of 2"):
        programs[2]
    assert programs.program_of(logical=1286) == listed[1]
    assert programs.program_of(physical=listed[0].physical) == listed[0]
    assert programs.program_of(logical=5) is None


def test_a_list_changed_while_it_is_read_is_read_safely():
    # An element's __index__ may change the very list being read: what is left is read, and
    # nothing reads freed memory.
    words = []

    class Shrinking:
        def __index__(self):
            words.clear()
            return 7

    words.extend([Shrinking()] + list(range(1, 10000)))
    assert list(TileProgram(physical=0, words=words).words) == [7]
    receivers = []

    class Growing:
        def __index__(self):
            receivers.extend([(2, 0)] * 1000)
            return 1

    receivers.extend([(Growing(), 0), (3, 0)])
    transfer = Transfer(sender=0, words=1, receivers=receivers)
    assert [r.tile for r in transfer.receivers[:3]] == [1, 3, 2]
    assert len(transfer.receivers) == 1002
