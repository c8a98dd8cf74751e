# The exchange compiler from Python: compiled exchanges pass the checker against their own
# transfers (the round trip), the optimising scheduler is never longer than the greedy one, the
# result is deterministic, and failures name the transfer.
import random

import pytest

import loomwire
from exchange_sets import all_to_all
from loomwire import (CompileError, CompileErrorKind, CompileOptions, ExchangeError, Scheduler,
                      Transfer, TransferReceiver)

SEND_BASE, RECEIVE_BASE = 0x52000, 0x60000


def random_transfers(seed, how_many):
    generator = random.Random(seed)
    transfers = []
    for index in range(how_many):
        sender = generator.randrange(1472)
        receivers = generator.sample([t for t in range(1472) if t != sender],
                                     generator.choice([1, 1, 1, 2, 5]))
        words = generator.randrange(1, 200)
        after = sorted(generator.sample(range(index), min(index, generator.choice([0, 0, 1, 2]))))
        transfers.append(Transfer(
            sender=sender, source_address=SEND_BASE, words=words,
            receivers=[TransferReceiver(tile=r, address=RECEIVE_BASE + 0x1000 * index % 0x80000)
                       for r in receivers],
            after=after))
    return transfers


@pytest.mark.parametrize("scheduler", [Scheduler.Greedy, Scheduler.Optimized])
def test_a_compiled_all_to_all_passes_the_checker(topology, scheduler):
    transfers = all_to_all([0, 1, 46, 736, 1286, 1471], words=16)
    compiled = loomwire.compile_exchange(topology, transfers,
                                         options=CompileOptions(scheduler=scheduler))
    report = loomwire.check_exchange(topology, compiled.programs, transfers)
    assert report.findings == [], report
    assert len(compiled.placements) == len(transfers)
    assert compiled.programs.horizon == max(
        max([p.send_end] + p.receiver_ends) for p in compiled.placements)
    figures = compiled.figures
    assert figures.lower_bound <= compiled.programs.horizon
    assert figures.ratio == pytest.approx(compiled.programs.horizon / figures.lower_bound)
    assert figures.total_words == sum(len(p.words) for p in compiled.programs.programs)


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_random_exchanges_round_trip(topology, seed):
    transfers = random_transfers(seed, 40)
    greedy = loomwire.compile_exchange(topology, transfers,
                                       CompileOptions(scheduler=Scheduler.Greedy))
    optimized = loomwire.compile_exchange(topology, transfers)
    assert optimized.programs.horizon <= greedy.programs.horizon
    for compiled in (greedy, optimized):
        report = loomwire.check_exchange(topology, compiled.programs, transfers)
        assert report.errors() == 0, report
        for index, transfer in enumerate(transfers):
            placement = compiled.placements[index]
            for before in transfer.after:
                earlier = compiled.placements[before]
                assert placement.send_start >= max([earlier.send_end] + earlier.receiver_ends)
    assert loomwire.compile_exchange(topology, transfers) == optimized  # deterministic


def receiving(tile, sender, words=1, after=()):
    return Transfer(sender=sender, words=words, receivers=[TransferReceiver(tile=tile)],
                    after=after)


# name, transfers, the transfer at fault, kind, library error, debug form
COMPILE_ERRORS = [
    ("count", [receiving(2, sender=1), receiving(2, sender=1, words=0)], 1,
     CompileErrorKind.Library, ExchangeError.count(0),
     "CompileError { transfer: 1, kind: Library, error: Count(0) }"),
    ("unknown_receiver", [receiving(1472, sender=1), receiving(2, sender=1)], 0,
     CompileErrorKind.Library, ExchangeError.tile(1472),
     "CompileError { transfer: 0, kind: Library, error: Tile(1472) }"),
    ("after_past_the_list", [receiving(2, sender=1), receiving(3, sender=1, after=[7])], 1,
     CompileErrorKind.AfterIndex, None, "CompileError { transfer: 1, kind: AfterIndex, after: 7 }"),
    ("after_in_a_circle", [receiving(2, sender=1, after=[1]), receiving(4, sender=3, after=[0])], 0,
     CompileErrorKind.AfterCycle, None, "CompileError { transfer: 0, kind: AfterCycle, after: 1 }"),
]


@pytest.mark.parametrize("name,transfers,transfer,kind,error,debug_form", COMPILE_ERRORS,
                         ids=[c[0] for c in COMPILE_ERRORS])
def test_failures_name_the_transfer(topology, name, transfers, transfer, kind, error, debug_form):
    with pytest.raises(CompileError) as raised:
        loomwire.compile_exchange(topology, transfers)
    assert raised.value == CompileError(transfer, kind, error, raised.value.after)
    # The `after` entry at fault, for the kinds about one; None where it does not apply.
    expected_after = None if kind == CompileErrorKind.Library else int(debug_form.split()[-2])
    assert raised.value.after == expected_after
    assert (raised.value.transfer, raised.value.kind, raised.value.error) == (transfer, kind, error)
    assert repr(raised.value) == debug_form
    # The place in the list, and the tool's sentence starting with it.
    assert raised.value.path == COMPILE_ERROR_PATHS[name]
    assert str(raised.value).startswith(raised.value.path + " ")


COMPILE_ERROR_PATHS = {
    "count": "transfers[1].words",
    "unknown_receiver": "transfers[0].receivers[0].tile",
    "after_past_the_list": "transfers[1].after[0]",
    "after_in_a_circle": "transfers[0].after[0]",
}


def test_a_misaligned_address_is_refused_in_the_tools_words(topology):
    transfers = [Transfer(sender=0, source_address=0x1000, words=2, receivers=[(1, 258)])]
    with pytest.raises(CompileError) as raised:
        loomwire.compile_exchange(topology, transfers)
    assert raised.value.error == ExchangeError.address(258)
    assert raised.value.path == "transfers[0].receivers[0].address"
    assert str(raised.value) == "transfers[0].receivers[0].address 0x102: must be a multiple of 4"


# A list given as dicts is read before compiling; a value that is not what its field takes is
# named at its place in the list, as the library names the places of the faults it finds.
@pytest.mark.parametrize("transfer,exception,path,message", [
    ({"sender": 0, "words": "2", "receivers": [{"tile": 1, "address": 0}]}, TypeError,
     "transfers[1].words", "transfers[1].words: must be an int, not str"),
    ({"sender": 0, "words": 1, "receivers": [{"tile": 70000, "address": 0}]}, ValueError,
     "transfers[1].receivers[0].tile", "transfers[1].receivers[0].tile 70000: must be 0 to 65535"),
    ({"sender": 0, "words": 1, "receivers": [], "colour": 1}, TypeError,
     "transfers[1].colour", "transfers[1].colour: not a field of Transfer (its fields are "
     "sender, source_address, words, receivers, after)"),
])
def test_a_list_of_dicts_is_refused_at_the_place_of_the_fault(topology, transfer, exception, path,
                                                              message):
    good = {"sender": 2, "words": 1, "receivers": [{"tile": 3, "address": 0}]}
    with pytest.raises(exception) as raised:
        loomwire.compile_exchange(topology, [good, transfer])
    assert (str(raised.value), raised.value.path) == (message, path)


@pytest.mark.parametrize("kind,after,message", [
    (CompileErrorKind.Library, 0, "after must be None for kind Library"),
    (CompileErrorKind.AfterIndex, None, "after is required for kind AfterIndex"),
    (CompileErrorKind.AfterCycle, None, "after is required for kind AfterCycle"),
])
def test_compile_error_after_applies_only_to_its_kinds(kind, after, message):
    with pytest.raises(ValueError, match=message):
        CompileError(0, kind, ExchangeError.count(0) if after == 0 else None, after)


def test_a_buffer_past_tile_memory_is_refused_with_its_key_and_address(topology):
    transfers = [Transfer(sender=0, source_address=0x52040, words=4, receivers=[(1, 0x40000)]),
                 Transfer(sender=0, source_address=0xFFFF0, words=64, receivers=[(1, 0x1000)])]
    with pytest.raises(CompileError) as raised:
        loomwire.compile_exchange(topology, transfers)
    assert (raised.value.transfer, raised.value.kind) == (1, CompileErrorKind.BufferPastMemory)
    assert raised.value.error == ExchangeError.address(0xFFFF0)
    assert str(raised.value) == ("transfers[1].source_address 0xffff0: the buffer runs "
                                 "past the end of tile memory (0x100000); move it down or send "
                                 "fewer words")
    assert raised.value.path == "transfers[1].source_address"


# compile_exchange and check_exchange release the interpreter lock while they work. With the
# switch interval raised far beyond the test, a waiting thread can only run when the main thread
# releases the lock itself, so whether the helper saw the call in progress is deterministic.
def run_beside(call, helper_action=lambda: None):
    import sys
    import threading
    in_call, seen, go = [False], [], threading.Event()

    def helper():
        go.wait()
        seen.append(in_call[0])
        if in_call[0]:
            helper_action()

    thread = threading.Thread(target=helper)
    thread.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        in_call[0] = True
        go.set()
        try:
            return call(), seen
        finally:
            in_call[0] = False
    finally:
        sys.setswitchinterval(interval)
        thread.join()


def seen_during(call, attempts=50):
    # A busy machine may wake the helper only after a short call has ended, so the call is made
    # again until the helper catches it; a call that kept the lock could never be caught.
    for _ in range(attempts):
        result, seen = run_beside(call)
        if seen == [True]:
            return result, True
    return result, False


def test_compile_and_check_let_other_threads_run(topology):
    transfers = all_to_all(range(16), 4)
    compiled, caught = seen_during(lambda: loomwire.compile_exchange(topology, transfers))
    assert caught
    report, caught = seen_during(
        lambda: loomwire.check_exchange(topology, compiled.programs, transfers))
    assert caught and report.holds()


def test_ctrl_c_interrupts_a_long_compile(topology):
    import _thread
    transfers = all_to_all(range(64), 16)
    with pytest.raises(KeyboardInterrupt):
        run_beside(lambda: loomwire.compile_exchange(topology, transfers), _thread.interrupt_main)
    # The module is usable straight after.
    assert loomwire.compile_exchange(topology, all_to_all(range(4), 2)).programs.horizon


def test_the_automatic_budget_grows_with_the_list():
    automatic = loomwire.CompileOptions()
    assert loomwire.improvement_budget_for(automatic, 10) == \
        loomwire.improvement_budget_for(options=automatic, transfers=100_000)
    assert loomwire.improvement_budget_for(automatic, 2_000_000) == 4_000_000
    assert loomwire.improvement_budget_for(loomwire.CompileOptions(improvement_budget=7), 10**6) == 7


def moved(transfers, by):
    return [Transfer(sender=t.sender, source_address=t.source_address + by, words=t.words,
                     receivers=[TransferReceiver(tile=r.tile, address=r.address + by)
                                for r in t.receivers],
                     after=list(t.after))
            for t in transfers]


@pytest.mark.parametrize("seed", [5, 6])
def test_rebind_and_the_cache_give_what_a_compile_gives(topology, seed):
    transfers = random_transfers(seed, 30)
    compiled = loomwire.compile_exchange(topology, transfers)
    other = moved(transfers, 0x40)
    fresh = loomwire.compile_exchange(topology, other)
    assert loomwire.rebind(topology, compiled, other) == fresh
    assert loomwire.structure_key(topology, other) == loomwire.structure_key(topology, transfers)
    cache = loomwire.ExchangeCache(capacity=4)
    assert cache.compile(topology, transfers) == compiled
    assert cache.compile(topology, other) == fresh
    assert (cache.hits, cache.misses, len(cache)) == (1, 1, 1)
    with pytest.raises(ValueError, match="only addresses may change"):
        loomwire.rebind(topology, compiled, moved(transfers, 0x40)[:1] + other[1:2] * 29)
    bad = moved(transfers, 0x42)
    with pytest.raises(CompileError):
        loomwire.rebind(topology, compiled, bad)
