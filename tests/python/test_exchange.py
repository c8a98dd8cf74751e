# Whole-exchange values from Python: transfers and program sets as immutable values, the program
# set written as the tool's JSON and drawn by the tool.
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
    (lambda: Transfer(receivers=[5]), "receivers[0] must be a TransferReceiver, not int"),
    (lambda: ProgramSet(programs=[None]), "programs[0] must be a TileProgram, not NoneType"),
    (lambda: Transfer(after=[-1]), "after[0] = -1 is outside 0..4294967295"),
    (lambda: TileProgram(words=[2**32]), "words[0] = 4294967296 is outside 0..4294967295"),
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
