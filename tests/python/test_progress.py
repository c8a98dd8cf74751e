# Long calls report progress to a callable and stop when it raises, or on Ctrl-C: the exception
# propagates, nothing is returned, and no worker thread is left running afterwards.
import _thread
import threading
import time

import pytest

import loomwire


@pytest.fixture(scope="module")
def big_list(topology):
    # Large enough that a Debug build spends well over 20 ms on it, so a report is delivered.
    return topology.make_pattern({"kind": loomwire.PatternKind.AllToAll, "first": 0,
                                  "last": 127, "words": 1})


class Stop(Exception):
    pass


def assert_nothing_left(threads_before):
    assert loomwire._loomwire._workers_running() == 0
    assert threading.active_count() == threads_before


def test_compile_reports_stages_and_gives_the_same_result(topology):
    transfers = topology.make_pattern({"kind": loomwire.PatternKind.Random, "first": 0,
                                       "last": 63, "transfers": 300})
    seen = []
    watched = loomwire.compile_exchange(topology, transfers,
                                        progress=lambda stage, done: seen.append((stage, done)))
    assert watched == loomwire.compile_exchange(topology, transfers)
    for stage, done in seen:
        assert stage in {"preparing", "bounding", "placing", "searching", "building"}
        assert 0.0 <= done <= 1.0


@pytest.mark.parametrize("after", [1, 2, 3])
def test_compile_stops_when_the_callback_raises(topology, big_list, after):
    before = threading.active_count()
    calls = []

    def progress(stage, done):
        calls.append(stage)
        if len(calls) == after:
            raise Stop(stage)

    with pytest.raises(Stop):
        loomwire.compile_exchange(topology, big_list, progress=progress)
    assert len(calls) == after
    assert_nothing_left(before)


def test_compile_ctrl_c_raises_keyboard_interrupt_and_stops_the_work(topology, big_list):
    before = threading.active_count()
    stages = []

    def progress(stage, done):
        stages.append(stage)
        if len(stages) == 1:
            _thread.interrupt_main()  # as Ctrl-C: a pending SIGINT for the calling thread

    with pytest.raises(KeyboardInterrupt):
        loomwire.compile_exchange(topology, big_list, progress=progress)
    assert_nothing_left(before)
    # Nothing runs on after the interrupt: the process uses no CPU while it sleeps.
    start = time.process_time()
    time.sleep(0.2)
    assert time.process_time() - start < 0.1


def test_check_and_writers_stop_when_the_callback_raises(topology, big_list):
    compiled = loomwire.compile_exchange(
        topology, big_list, loomwire.CompileOptions(scheduler=loomwire.Scheduler.Greedy))
    before = threading.active_count()

    def stop(stage, done):
        raise Stop(stage)

    calls = [
        lambda: loomwire.check_exchange(topology, compiled.programs, big_list, progress=stop),
        lambda: loomwire.write_compiled_exchange(compiled, progress=stop),
    ]
    for call in calls:
        try:
            call()
        except Stop:
            pass  # stopped mid-way
        # A call over before its first delivery returns whole; either way no thread is left.
        assert_nothing_left(before)
    assert loomwire.write_compiled_exchange(compiled, progress=lambda s, d: None) == \
        loomwire.write_compiled_exchange(compiled)
