# The exchange checker from Python: sets built from the library's parts hold, with and without
# their transfers, and one change to a sound set is reported as the right kind at the right tile.
import pytest

import loomwire
from exchange_sets import all_to_all, composed_by_hand, point_to_point_set
from loomwire import FindingKind, ProgramSet, Severity, TileProgram, Transfer, TransferReceiver

SEND, RECEIVE = 0x52040, 0x53080
PAIRS = [(0, 1286), (736, 100), (1286, 1471), (32, 0), (780, 0), (5, 6)]
COUNTS = [1, 2, 51, 52, 53, 64, 65, 4148]


def transfer(sender, receiver, count, receive_address=RECEIVE):
    return Transfer(sender=sender, source_address=SEND, words=count,
                    receivers=[TransferReceiver(tile=receiver, address=receive_address)])


@pytest.mark.parametrize("sender,receiver", PAIRS)
def test_point_to_point_sets_hold(topology, sender, receiver):
    for count in COUNTS:
        programs = point_to_point_set(topology, sender, receiver, count, SEND, RECEIVE)
        report = loomwire.check_exchange(topology, programs)
        assert report.holds() and report.findings == [], (count, report)
        delivered = loomwire.check_exchange(topology, programs,
                                            transfers=[transfer(sender, receiver, count)])
        assert delivered == loomwire.CheckReport(), count


def replace_program(programs, index, **fields):
    """The set with program `index` rebuilt with other fields."""
    changed = list(programs.programs)
    old = changed[index]
    values = {"physical": old.physical, "logical": old.logical, "words": old.words}
    values.update(fields)
    changed[index] = TileProgram(**values)
    return ProgramSet(horizon=programs.horizon, programs=changed)


def send_from(program, byte_address):
    """The program's words with its send reading from `byte_address`."""
    words = program.words
    index = next(i for i, word in enumerate(words) if loomwire.is_send(word))
    words[index] = loomwire.patch_sender_instruction(words[index], byte_address)
    return words


# name, change to a sound 0 -> 1286 set of 3 words, the kind and program index of the finding
MUTATIONS = [
    ("return_dropped", lambda s: replace_program(s, 1, words=s.programs[1].words[:-1]),
     FindingKind.MissingReturn, 1),
    ("other_horizon", lambda s: ProgramSet(horizon=s.horizon + 1, programs=s.programs),
     FindingKind.HorizonMismatch, 0),
    ("program_twice", lambda s: ProgramSet(horizon=s.horizon, programs=s.programs + s.programs[:1]),
     FindingKind.DuplicateProgram, 2),
    ("foreign_word", lambda s: replace_program(s, 0, words=[0x12345678] + s.programs[0].words),
     FindingKind.ForeignWord, 0),
    ("sender_missing", lambda s: ProgramSet(horizon=s.horizon, programs=s.programs[1:]),
     FindingKind.UnknownSender, 0),
    ("buffer_past_memory", lambda s: replace_program(s, 0, words=send_from(s.programs[0], 0xFFFFC)),
     FindingKind.BufferPastMemory, 0),
]


@pytest.mark.parametrize("name,change,kind,program", MUTATIONS, ids=[m[0] for m in MUTATIONS])
def test_one_change_is_found_at_its_tile(topology, name, change, kind, program):
    changed = change(point_to_point_set(topology, 0, 1286, 3, SEND, RECEIVE))
    report = loomwire.check_exchange(topology, changed)
    assert not report.holds()
    found = [f for f in report.findings if f.kind == kind]
    assert found, report
    assert found[0].physical == changed.programs[program].physical
    assert found[0].severity == loomwire.severity_of(kind) == Severity.Error
    assert str(found[0]).endswith(found[0].message)
    assert report.errors() == sum(f.severity == Severity.Error for f in report.findings)


def test_delivery_check_names_the_transfer(topology):
    programs = point_to_point_set(topology, 0, 1286, 3, SEND, RECEIVE)
    report = loomwire.check_exchange(topology, programs,
                                     [transfer(0, 1286, 3, receive_address=RECEIVE + 4)])
    kinds = {f.kind for f in report.findings}
    assert kinds == {FindingKind.TransferNotCarriedOut, FindingKind.UnexpectedReceive}, report
    missing = [f for f in report.findings if f.kind == FindingKind.TransferNotCarriedOut]
    assert [f.transfer for f in missing] == [0]


def test_max_findings_lists_the_first_and_counts_the_rest(topology):
    programs = point_to_point_set(topology, 0, 1286, 3, SEND, RECEIVE)
    wrong = [transfer(0, 1286, 3, receive_address=RECEIVE + 4)]
    whole = loomwire.check_exchange(topology, programs, wrong)
    assert len(whole.findings) == 2 and whole.findings_left_out == 0
    assert loomwire.DEFAULT_MAX_FINDINGS == 10000
    for cap in range(4):
        report = loomwire.check_exchange(topology, programs, wrong, max_findings=cap)
        listed = min(cap, 2)
        assert report.findings == whole.findings[:listed]
        assert report.findings_left_out == 2 - listed
        assert report.errors_left_out == 2 - listed and report.warnings_left_out == 0
        assert report.errors() == whole.errors() and not report.holds()
        assert report.counts_by_kind() == whole.counts_by_kind()
        assert sum(count.count for count in report.left_out_by_kind) == 2 - listed
        assert loomwire.CheckReport(findings=report.findings, errors_left_out=2 - listed,
                                    left_out_by_kind=report.left_out_by_kind) == report
    with pytest.raises(ValueError, match="max_findings"):
        loomwire.check_exchange(topology, programs, wrong, max_findings=-1)
    with pytest.raises(TypeError, match="max_findings"):
        loomwire.check_exchange(topology, programs, wrong, max_findings=1.5)


def test_names_are_stable():
    assert loomwire.finding_kind_name(FindingKind.MissingReturn) == "missing_return"
    assert loomwire.severity_name(Severity.Warning) == "warning"
    assert len(FindingKind.__members__) == loomwire.FINDING_KIND_COUNT
    for name, kind in FindingKind.__members__.items():
        assert loomwire.finding_kind_name(kind).replace("_", "") == name.lower()


def test_an_all_to_all_composed_by_hand_holds(topology):
    transfers = all_to_all([0, 1, 46, 736, 1286, 1471], words=16)
    programs = composed_by_hand(topology, transfers)
    assert loomwire.check_exchange(topology, programs, transfers) == loomwire.CheckReport()
    # Another receive address for one transfer: the set no longer carries it out.
    moved = list(transfers)
    moved[7] = Transfer(sender=moved[7].sender, source_address=moved[7].source_address,
                        words=moved[7].words,
                        receivers=[TransferReceiver(tile=moved[7].receivers[0].tile,
                                                    address=0x70000)])
    report = loomwire.check_exchange(topology, programs, moved)
    assert [f.transfer for f in report.findings
            if f.kind == FindingKind.TransferNotCarriedOut] == [7]


def test_a_layout_is_checked_in_every_form_python_gives_it(topology):
    first = Transfer(sender=3, source_address=0x10000, words=5, receivers=[(9, 0x20000)])
    second = Transfer(sender=9, source_address=0x20000, words=5, receivers=[(12, 0x24000)],
                      after=[0])
    compiled = loomwire.compile_exchange(topology, [first, second])
    relayed = loomwire.LayoutEntry(tile=12, address=0x24000, words=5, origin_tile=3,
                                   origin_address=0x10000)
    for form in (relayed, (12, 0x24000, 5, 3, 0x10000),
                 {"tile": 12, "address": 0x24000, "words": 5, "origin_tile": 3,
                  "origin_address": 0x10000}):
        report = loomwire.check_exchange(topology, compiled.programs, [first, second], [form])
        assert report.holds() and report.findings == [], (form, report)
    wrong = loomwire.check_exchange(topology, compiled.programs,
                                    layout=[(12, 0x24000, 5, 9, 0x20000)])
    assert [f.kind for f in wrong.findings] == [FindingKind.LayoutNotMet]
    with pytest.raises(ValueError, match=r"layout\[0\]: must have exactly the keys"):
        loomwire.check_exchange(topology, compiled.programs, layout=[{"tile": 12}])
    with pytest.raises(ValueError, match=r"layout\[0\]\.words"):
        loomwire.check_exchange(topology, compiled.programs, layout=[(12, 0x24000, -1, 3, 0)])
