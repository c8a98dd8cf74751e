# Plans from Python: the same known rows and errors as the library's own tests, and the row
# operations returning new rows while leaving their arguments alone.
import array
import re

import pytest

import loomwire
from loomwire import ExchangeError

SYNC = loomwire.SYNC_3_INSTRUCTION
RET = loomwire.RETURN_INSTRUCTION


def row(*words):
    """A nine-word row: the words, then free (zero) words."""
    return list(words) + [0] * (loomwire.PLAN_ROW_WORDS - len(words))


POINT_PLANS = [
    # name, sender, receiver, count, sender row, raw receiver row
    ("phase_0_three_words", 0, 1286, 3, row(SYNC, 0x40A00086, 0x78400001, RET),
     row(1, SYNC, 0x641C0000, 0x64008640, 0x61800000, 0x40A00007, RET)),
    ("fifty_two_words", 736, 100, 52, row(SYNC, 0x40A0003E, 0x7E600002, RET),
     row(1, SYNC, 0x641C0000, 0x61D00000, 0x64000640, 0x40A00038, RET)),
    ("continuation", 1286, 1471, 65, row(SYNC, 0x40A0007D, 0x7FE00002, 0x70000002, RET),
     row(1, SYNC, 0x641C0000, 0x61980000, 0x64030640, 0x40A00038, RET)),
    ("largest_count", 32, 0, 4148, row(SYNC, 0x40A0006C, 0x7FE00001, 0x766FC001, RET),
     row(1, SYNC, 0x641C0000, 0x61980000, 0x67FFC640, 0x40A00038, RET)),
    ("one_word", 0, 1286, 1, row(SYNC, 0x40A00086, 0x78000001, RET),
     row(1, SYNC, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, RET)),
    ("sixty_five_words", 0, 1286, 65, row(SYNC, 0x40A00086, 0x7FE00001, 0x70000001, RET),
     row(1, SYNC, 0x641C0000, 0x61980000, 0x64030640, 0x40A00038, RET)),
    ("phase_8_fifty_three_words", 736, 100, 53, row(SYNC, 0x40A0003E, 0x7E800002, RET),
     row(1, SYNC, 0x641C0000, 0x61D80000, 0x64000640, 0x40A00038, RET)),
    ("no_leading_delay", 780, 0, 1, row(SYNC, 0x78000002, 0x40A00004, RET), None),
]


@pytest.mark.parametrize("name,sender,receiver,count,want_sender,want_receiver", POINT_PLANS,
                         ids=[case[0] for case in POINT_PLANS])
def test_point_to_point_matches_listed_plans(topology, name, sender, receiver, count,
                                             want_sender, want_receiver):
    plan = topology.point_to_point(sender, receiver, count)
    assert plan.sender == want_sender
    if want_receiver is not None:
        assert plan == loomwire.Plan(sender=want_sender, receiver=want_receiver)


POINT_ERRORS = [
    ("zero_count_first", 0, 1, 0, ExchangeError.count(0)),
    ("count_past_largest", 0, 1, 4149, ExchangeError.count(4149)),
    ("count_before_everything", 1472, 1472, 0, ExchangeError.count(0)),
    ("same_tile", 5, 5, 1, ExchangeError.duplicate_tile()),
    ("same_tile_before_lookup", 1472, 1472, 1, ExchangeError.duplicate_tile()),
    ("unknown_sender", 1472, 0, 1, ExchangeError.tile(1472)),
    ("unknown_receiver", 0, 1472, 1, ExchangeError.tile(1472)),
    ("sender_looked_up_first", 65535, 1500, 1, ExchangeError.tile(65535)),
]


@pytest.mark.parametrize("name,sender,receiver,count,want", POINT_ERRORS,
                         ids=[case[0] for case in POINT_ERRORS])
def test_point_to_point_raises_the_first_failing_check(topology, name, sender, receiver, count,
                                                       want):
    with pytest.raises(ExchangeError) as raised:
        topology.point_to_point(sender, receiver, count)
    assert raised.value == want
    assert raised.value.kind == want.kind and raised.value.value == want.value


MULTICAST_PLANS = [
    # name, sender, receivers, count, schedule_offset, sender row, receiver rows
    ("same_mux_times", 0, [274, 1286], 3, 0, row(SYNC, 0x40A00016, 0x78400003, RET),
     [row(SYNC, 0x64000000, 0x64008640, 0x61814000, 0x40A00007, RET)] * 2),
    ("different_phases", 736, [100, 900], 52, 0, row(SYNC, 0x40A00021, 0x7E600003, RET),
     [row(SYNC, 0x6414C020, 0x61D14000, 0x64000640, 0x40A00038, RET),
      row(SYNC, 0x64000020, 0x62214000, 0x64000640, 0x40A00038, RET)]),
    ("longest_send", 0, [1, 2], 4096, 0, row(SYNC, 0x40A0001E, 0x7FE00003, 0x77EF8003, RET),
     [row(SYNC, 0x6400C000, 0x61994000, 0x67F2C640, 0x40A00038, RET),
      row(SYNC, 0x64000000, 0x61A94000, 0x67F2C640, 0x40A00038, RET)]),
    ("latest_start", 0, [1], 1, 4067, row(SYNC, 0x40A00FFE, 0x78000001, RET),
     [row(SYNC, 0x67F8C000, 0x61994000, 0x40A00005, RET)]),
    ("latest_receive", 736, [100], 1, 4046, row(SYNC, 0x40A00FCD, 0x78000002, RET),
     [row(SYNC, 0x67FFC020, 0x61D94000, 0x40A00005, RET)]),
]


@pytest.mark.parametrize("name,sender,receivers,count,offset,want_sender,want_receivers",
                         MULTICAST_PLANS, ids=[case[0] for case in MULTICAST_PLANS])
def test_multicast_matches_listed_plans(topology, name, sender, receivers, count, offset,
                                        want_sender, want_receivers):
    plan = topology.multicast(sender, receivers, count, schedule_offset=offset)
    assert plan == loomwire.MulticastPlan(sender=want_sender, receivers=want_receivers)
    assert plan.receivers == want_receivers


MULTICAST_ERRORS = [
    ("count_first", 1472, [], 0, 0, ExchangeError.count(0)),
    ("unknown_sender", 1472, [1], 1, 0, ExchangeError.tile(1472)),
    ("empty_list", 0, [], 1, 0, ExchangeError.receiver_set()),
    ("repeat", 0, [1, 1], 1, 0, ExchangeError.receiver_set()),
    ("sender_receives", 0, [1, 0], 1, 0, ExchangeError.receiver_set()),
    ("unknown_receiver", 0, [1472], 1, 0, ExchangeError.receiver_set()),
    ("start_past_field", 0, [1], 1, 4068, ExchangeError.schedule("multicast start cycle")),
    ("receive_past_field", 736, [100], 1, 4047, ExchangeError.schedule("multicast receive cycle")),
]


@pytest.mark.parametrize("name,sender,receivers,count,offset,want", MULTICAST_ERRORS,
                         ids=[case[0] for case in MULTICAST_ERRORS])
def test_multicast_raises_the_first_failing_check(topology, name, sender, receivers, count, offset,
                                                  want):
    with pytest.raises(ExchangeError) as raised:
        topology.multicast(sender, receivers, count, offset)
    assert raised.value == want


def test_every_int_sequence_is_accepted_and_left_alone(topology):
    receivers = [274, 1286]
    want = topology.multicast(0, receivers, 3)
    for given in ((274, 1286), array.array("H", receivers), iter(receivers), range(274, 275)):
        plan = topology.multicast(0, given, 3)
        if len(plan.receivers) == 2:
            assert plan == want
    assert receivers == [274, 1286]
    sender = want.sender
    assert loomwire.patch_sender_address(tuple(sender), 0x52040) == \
        loomwire.patch_sender_address(array.array("I", sender), 0x52040)


def test_results_are_immutable_values(topology):
    plan = topology.point_to_point(0, 1286, 3)
    with pytest.raises(AttributeError):
        plan.sender = [0] * 9
    plan.sender[0] = 12345  # a copy: the plan keeps its rows
    assert plan.sender[0] == SYNC
    assert plan == topology.point_to_point(0, 1286, 3)
    assert plan != topology.point_to_point(0, 1286, 4)
    assert len({plan, topology.point_to_point(0, 1286, 3)}) == 1
    assert eval(repr(plan), vars(loomwire)) == plan  # noqa: S307 (repr is the constructor call)


# Row operations: the C++ operations rewrite the caller's row in place; here they return the new
# row, on success, and raise leaving the argument as it was on failure.
ROW_OPERATIONS = [
    # name, operation, argument, operand, want (a row/word or an ExchangeError)
    ("patch_sender", loomwire.patch_sender_address, row(SYNC, 0x40A00086, 0x78400001, RET),
     0x52040, row(SYNC, 0x40A00086, 0x784A4081, RET)),
    ("sender_past_field", loomwire.patch_sender_address, row(SYNC, 0x40A00086, 0x78400001, RET),
     0x100000, ExchangeError.address(0x100000)),
    ("sender_without_send", loomwire.patch_sender_address, row(SYNC, RET), 0x52040,
     ExchangeError.address(0x52040)),
    ("patch_instruction", loomwire.patch_sender_instruction, 0x78400001, 0x52040, 0x784A4081),
    ("instruction_keeps_count", loomwire.patch_sender_instruction, 0x7FFFFFFF, 0, 0x7FE00007),
    ("instruction_not_send", loomwire.patch_sender_instruction, 0x70000003, 0x52040,
     ExchangeError.address(0x52040)),
    ("receiver_misaligned", loomwire.patch_receiver_address,
     row(1, SYNC, 0x641C0000, 0x61980000, 0x6402C640, 0x40A00038, RET), 0x53082,
     ExchangeError.address(0x53082)),
    ("finalize", loomwire.finalize_point_receiver,
     row(1, SYNC, 0x641C0000, 0x61980000, 0x6402C640, 0x40A00038, RET), 9,
     row(SYNC, 0x641C0009, 0x61980000, 0x6402C640, 0x40A00038, RET)),
    ("finalize_bad_index", loomwire.finalize_point_receiver, row(8, SYNC, RET), 9,
     ExchangeError.schedule("point receiver patch index")),
    ("offset_without_entry", loomwire.offset_plan, row(RET), 5,
     ExchangeError.schedule("plan offset entry")),
    ("offset_without_return", loomwire.offset_plan, row(SYNC, 0x40A00000), 5,
     ExchangeError.schedule("plan offset return")),
    ("offset_past_free_words", loomwire.offset_plan, row(SYNC, 1, 2, 3, 4, 5, 6, RET), 0x80001,
     ExchangeError.plan_offset_range(0x80001, 0x80000)),
    ("offset_zero_checks_nothing", loomwire.offset_plan, row(RET), 0, row(RET)),
]


@pytest.mark.parametrize("name,operation,argument,operand,want", ROW_OPERATIONS,
                         ids=[case[0] for case in ROW_OPERATIONS])
def test_row_operations_return_the_new_value(name, operation, argument, operand, want):
    before = list(argument) if isinstance(argument, list) else argument
    if isinstance(want, ExchangeError):
        with pytest.raises(ExchangeError) as raised:
            operation(argument, operand)
        assert raised.value == want
    else:
        assert operation(argument, operand) == want
    assert argument == before


def test_offset_moves_a_row_and_keeps_its_span(topology):
    sender = topology.point_to_point(0, 1286, 3).sender
    moved = loomwire.offset_plan(sender, 1000)
    assert loomwire.plan_event_cycles(moved) == loomwire.plan_event_cycles(sender) + 1000
    assert moved[0] == SYNC and moved != sender


def test_normalize_clears_the_first_send_of_any_length():
    words = [SYNC, 0x40A00086, 0x784A4081, RET, 0x784A4081]
    cleared, send = loomwire.normalize_sender_instruction(words)
    assert send == loomwire.NormalizedSend(position=2, previous=0x784A4081)
    assert cleared == [SYNC, 0x40A00086, 0x78400001, RET, 0x784A4081]
    assert words[2] == 0x784A4081
    assert loomwire.normalize_sender_instruction([SYNC, RET]) == ([SYNC, RET], None)


def test_program_builder_joins_rows_and_finishes_on_a_copy(topology):
    plan = topology.point_to_point(0, 1286, 3)
    builder = loomwire.PlanProgramBuilder()
    builder.append_scheduled_row_at(plan.sender, schedule_offset=10)
    assert builder.event_cycles == 10 + loomwire.plan_event_cycles(plan.sender[1:4])
    before = repr(builder)
    refused = [
        (row(SYNC, 0x40A00009, RET), 0, ExchangeError.schedule("overlapping tile exchange roles")),
        (plan.sender, 12, ExchangeError.schedule("first scheduled event is not a delay")),
        (row(SYNC, 0x40A00009), 0, ExchangeError.schedule("exchange row return")),
    ]
    for refused_row, offset, want in refused:
        with pytest.raises(ExchangeError) as raised:
            builder.append_scheduled_row_at(refused_row, offset)
        assert raised.value == want
        assert repr(builder) == before
    with pytest.raises(ExchangeError) as raised:
        builder.finish(builder.event_cycles - 1)
    assert raised.value == ExchangeError.schedule("plan horizon precedes tile events")
    program = builder.finish(horizon=1000)
    assert program[-1] == RET
    assert loomwire.plan_event_cycles(program) == 1000
    assert builder.words == program[:len(builder.words)]  # the builder is left as it was


BAD_ARGUMENTS = [
    # operation, arguments, exception type, message
    (lambda: loomwire.offset_plan([1] * 8, 1), ValueError, "row: must hold 9 words, not 8"),
    (lambda: loomwire.offset_plan([1] * 8 + [-1], 1), ValueError,
     "row[8] -1: must be 0 to 4294967295"),
    (lambda: loomwire.offset_plan([1] * 8 + [2**32], 1), ValueError,
     "row[8] 4294967296: must be 0 to 4294967295"),
    (lambda: loomwire.offset_plan([1] * 8 + [1.0], 1), TypeError,
     "row[8]: must be an int, not float"),
    (lambda: loomwire.offset_plan(5, 1), TypeError, "row: must be a sequence of ints"),
    (lambda: loomwire.Topology.t1472().multicast(0, [70000], 1), ValueError,
     "receiver_logical[0] 70000: must be 0 to 65535"),
    (lambda: loomwire.Topology.t1472().point_to_point(0, 1, 2**32), ValueError,
     "count 4294967296: must be 0 to 4294967295"),
    (lambda: loomwire.Topology.t1472().point_to_point(0, 1, 1.0), TypeError,
     "count: must be an int, not float"),
    (lambda: loomwire.Topology.t1472().point_to_point(65536, 1, 2), ValueError,
     "sender_logical 65536: must be 0 to 65535"),
    (lambda: loomwire.br_m(register=256), ValueError, "register 256: must be 0 to 255"),
    (lambda: loomwire.decode(word="5"), TypeError, "word: must be an int, not str"),
    (lambda: loomwire.encode(instruction=5), TypeError,
     "instruction: must be a DecodedInstruction, not int"),
]


@pytest.mark.parametrize("call,exception,message", BAD_ARGUMENTS)
def test_bad_arguments_raise_python_errors(call, exception, message):
    with pytest.raises(exception) as raised:
        call()
    assert message in str(raised.value)
    assert not isinstance(raised.value, ExchangeError)
    # The place the message starts with is the exception's path.
    assert raised.value.path == re.split(r"[ :]", message, maxsplit=1)[0]
