# The JSON forms in the process: the readers the tool uses, their located errors raised as
# ValueError, and transfer lists written and read back unchanged.
import json
import random

import pytest

import loomwire
from loomwire import Transfer, TransferReceiver


def random_transfers(generator, count):
    out = []
    for index in range(count):
        receivers = [TransferReceiver(tile=generator.randrange(65536),
                                      address=generator.randrange(2**32))
                     for _ in range(generator.randrange(1, 4))]
        after = [generator.randrange(2**32) for _ in range(generator.randrange(3))]
        out.append(Transfer(sender=generator.randrange(65536),
                            source_address=generator.randrange(2**32),
                            words=generator.randrange(2**32), receivers=receivers, after=after))
    return out


@pytest.mark.parametrize("seed", range(20))
def test_transfer_lists_round_trip(seed):
    transfers = random_transfers(random.Random(seed), seed * 3)
    text = loomwire.write_transfer_list(transfers)
    assert loomwire.read_transfer_list(text) == transfers
    assert loomwire.read_transfer_list(text.encode()) == transfers
    assert len(json.loads(text)["transfers"]) == len(transfers)


def test_program_sets_and_layouts_read_as_values():
    document = {"horizon": 5, "programs": [
        {"role": "sender", "logical": 0, "physical": 0, "instructions": [1, "0x43A00000"]}],
        "packet_words": [{"what": "packet words", "physical": 3, "address": 16, "words": [9]}]}
    programs = loomwire.read_program_set(json.dumps(document))
    assert programs.horizon == 5 and programs[0].words == [1, loomwire.RETURN_INSTRUCTION]
    assert programs[0].role == "sender" and programs[0].logical == 0
    assert programs.stored == [loomwire.StoredWords("packet words", 3, 16, [9])]
    layout = loomwire.read_layout(json.dumps({"layout": [
        {"tile": 1, "address": 8, "words": 2, "origin_tile": 0, "origin_address": 4}]}))
    assert layout == [loomwire.LayoutEntry(1, 8, 2, 0, 4)]


@pytest.mark.parametrize("read,text,message", [
    (loomwire.read_transfer_list,
     '{"transfers": [{"sender": 0, "words": 1, "receivers": [{"tile": 70000}]}]}',
     "transfers[0].receivers[0].tile: must be an integer from 0 to 1471, not \"70000\""),
    (loomwire.read_transfer_list, '{"transfers": [{"sender": 0, "words": 1}]}',
     "transfers[0]: missing key \"receivers\""),
    (loomwire.read_transfer_list, '', "the input is empty"),
    (loomwire.read_transfer_list, '[]', "the document must be a JSON object"),
    (loomwire.read_layout, '{"layout": [{"tile": 1}]}', "layout[0]: missing key \"address\""),
    (loomwire.read_program_set, '{"programs": [{"physical": 0, "instructions": ["0xZ"]}]}',
     "programs[0].instructions[0]: must be a word: an integer from 0 to 4294967295 or \"0x\" and "
     "one to eight hexadecimal digits, not the string \"0xZ\""),
    # What the reader passes over is still read whole, strictly.
    (loomwire.read_transfer_list, '{"transfers": [], "layout": [tru, 1.2.3]}',
     "layout[0]: not a JSON value: \"tru\""),
    (loomwire.read_transfer_list, '{"transfers": [], "collective": {"kind": 1, "kind": 2}}',
     "collective: repeated key \"kind\""),
    (loomwire.read_layout, '{"layout": [], "transfers": [{"a": 1, "a": 2}]}',
     "transfers[0]: repeated key \"a\""),
    (loomwire.read_program_set, '{"programs": [], "figures": {"ratio": 1, "ratio": 1}}',
     "figures: repeated key \"ratio\""),
    (loomwire.read_program_set, '{"programs": [{"physical": 0, "role": "\\ud800"}]}',
     "at byte 46: not JSON: a string with an escape JSON does not have or a lone surrogate "
     "(\\ud800 to \\udfff unpaired)"),
    (loomwire.read_transfer_list, '\ufeff{"transfers": []}',
     "at byte 0: not JSON: the input starts with a UTF-8 byte-order mark (the bytes EF BB BF), "
     "which JSON text does not have"),
])
def test_refused_documents_raise_the_readers_located_message(read, text, message):
    with pytest.raises(ValueError) as raised:
        read(text)
    assert str(raised.value) == message


def test_only_text_and_transfers_are_taken():
    with pytest.raises(TypeError, match="text: must be a str or bytes, not int"):
        loomwire.read_program_set(5)
    with pytest.raises(TypeError, match=r"transfers\[0\]: must be a Transfer, not int"):
        loomwire.write_transfer_list([1])


def test_the_writers_are_the_tools_writers(tool, topology):
    # The same transfers compiled and checked in the process and by the tool give the same text.
    import subprocess
    transfers = [Transfer(sender=s, words=3, receivers=[TransferReceiver(tile=(s + 1) % 4,
                                                                 address=0x400)])
                 for s in range(4)]
    listed = loomwire.write_transfer_list(transfers)
    compiled = loomwire.compile_exchange(topology, transfers)
    report = loomwire.check_exchange(topology, compiled.programs, transfers)
    by_tool = subprocess.run([tool, "compile", "-", "--json"], input=listed, text=True,
                             capture_output=True, check=True).stdout
    document = json.loads(by_tool)
    # The tool also names each program's role; the words and horizon are the same.
    ours = loomwire.read_program_set(loomwire.write_compiled_exchange(compiled, report.findings))
    theirs = loomwire.read_program_set(by_tool)
    assert ours.horizon == theirs.horizon
    assert [p.words for p in ours] == [p.words for p in theirs]
    assert json.loads(loomwire.write_compiled_exchange(compiled))["placements"] \
        == document["placements"]
    assert json.loads(loomwire.write_compiled_exchange(compiled, report.findings))["figures"] \
        == document["figures"]
    assert json.loads(loomwire.write_check_report(report))["holds"] is True
    written = loomwire.write_program_set(loomwire.read_program_set(by_tool))
    assert loomwire.write_program_set(loomwire.read_program_set(written)) == written


def test_a_compiled_document_reads_back_whole_and_rebinds(tool, topology):
    # What the tool writes for a compile reads back as the whole compiled exchange: written again
    # it is the same text, and it rebinds a list of its shape as the tool's rebind does.
    import subprocess
    transfers = [Transfer(sender=s, words=2 + s, receivers=[TransferReceiver(
        tile=(s + 3) % 6, address=0x400 + 64 * s)]) for s in range(6)]
    by_tool = subprocess.run([tool, "compile", "-", "--json"],
                             input=loomwire.write_transfer_list(transfers), text=True,
                             capture_output=True, check=True).stdout
    compiled = loomwire.read_compiled_exchange(by_tool)
    assert loomwire.write_compiled_exchange(compiled) + "\n" == by_tool
    moved = [Transfer(sender=t.sender, source_address=0x800, words=t.words,
                      receivers=[TransferReceiver(tile=t.receivers[0].tile, address=0x1000)])
             for t in transfers]
    rebound = loomwire.rebind(topology, compiled, moved)
    assert loomwire.write_compiled_exchange(rebound) == \
        loomwire.write_compiled_exchange(loomwire.compile_exchange(topology, moved))
    with pytest.raises(ValueError, match='has no "relocations"'):
        document = json.loads(by_tool)
        del document["relocations"]
        loomwire.read_compiled_exchange(json.dumps(document))
