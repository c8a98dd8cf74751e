# ExchangeError from Python: one exception class for every library error, carrying the kind and
# payload as attributes, the debug form as repr and a sentence as str.
import pickle

import pytest

import loomwire
from loomwire import ErrorKind, ExchangeError

# Each factory, the error it makes (kind, value, maximum, message) and its debug form.
ERRORS = [
    (ExchangeError.tile(1472), (ErrorKind.Tile, 1472, 0, ""), "Tile(1472)"),
    (ExchangeError.duplicate_tile(), (ErrorKind.DuplicateTile, 0, 0, ""), "DuplicateTile"),
    (ExchangeError.count(0), (ErrorKind.Count, 0, 0, ""), "Count(0)"),
    (ExchangeError.receiver_set(), (ErrorKind.ReceiverSet, 0, 0, ""), "ReceiverSet"),
    (ExchangeError.schedule("sender delay"), (ErrorKind.Schedule, 0, 0, "sender delay"),
     'Schedule("sender delay")'),
    (ExchangeError.plan_offset_range(524289, 524288),
     (ErrorKind.PlanOffsetRange, 524289, 524288, ""),
     "PlanOffsetRange { cycles: 524289, maximum: 524288 }"),
    (ExchangeError.address(0x52042), (ErrorKind.Address, 0x52042, 0, ""), "Address(335938)"),
    (ExchangeError.host_packet(), (ErrorKind.HostPacket, 0, 0, ""), "HostPacket"),
]


@pytest.mark.parametrize("error,fields,debug_form", ERRORS, ids=[e[2] for e in ERRORS])
def test_factories_carry_kind_payload_and_debug_form(error, fields, debug_form):
    assert (error.kind, error.value, error.maximum, error.message) == fields
    assert repr(error) == debug_form
    assert loomwire.kind_name(error.kind) == debug_form.split("(")[0].split(" ")[0]
    assert str(error) and str(error) != debug_form  # a sentence for people
    assert isinstance(error, ValueError)
    assert pickle.loads(pickle.dumps(error)) == error


def test_errors_compare_by_kind_and_payload():
    distinct = [error for error, _, _ in ERRORS] + [
        ExchangeError.tile(1), ExchangeError.schedule("sender"),
        ExchangeError.plan_offset_range(524289, 0)]
    for i, a in enumerate(distinct):
        for j, b in enumerate(distinct):
            assert (a == b) == (i == j), (a, b)
    assert ExchangeError.schedule("sender" + " delay") == ExchangeError.schedule("sender delay")
    assert len(set(distinct + distinct)) == len(distinct)
    assert ExchangeError(ErrorKind.Count, 7) == ExchangeError.count(7)
    assert ExchangeError(2, 7) == ExchangeError.count(7)  # the kind by its number


def test_the_library_raises_what_the_factories_make(topology):
    with pytest.raises(ExchangeError) as raised:
        topology.physical(1472)
    assert raised.value == ExchangeError.tile(1472)
    assert repr(raised.value) == "Tile(1472)"
    assert "1472" in str(raised.value)


def test_payload_is_read_only():
    error = ExchangeError.count(5)
    with pytest.raises(AttributeError):
        error.value = 6
    assert error.value == 5


def test_an_unknown_kind_is_refused():
    with pytest.raises(ValueError):
        ExchangeError(99)


def test_schedule_messages_are_named_constants(topology):
    messages = loomwire.schedule_message
    constants = {name: getattr(messages, name) for name in dir(messages) if name.isupper()}
    del constants["ALL"]
    assert sorted(constants.values()) == sorted(messages.ALL)
    with pytest.raises(ExchangeError) as raised:
        topology.multicast(0, [1], 1, schedule_offset=4068)
    assert raised.value == ExchangeError.schedule(messages.MULTICAST_START_CYCLE)


@pytest.mark.parametrize("a,b,want", [(0xFFFFFFFE, 1, 0xFFFFFFFF), (0xFFFFFFFF, 1, None),
                                      (0, 0, 0)])
def test_checked_add(a, b, want):
    assert loomwire.checked_add(a, b) == want
