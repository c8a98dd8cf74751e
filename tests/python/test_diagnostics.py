# The library's diagnostic events collected into Python lists, on the collecting thread only.
import threading

import pytest

import loomwire
from loomwire import Level

P2P_EVENT = ("assembled point-to-point exchange",
             [("sender_logical", "0"), ("receiver_logical", "1286"), ("count", "3")])


def summary(events):
    return [(event.level, event.target, event.message, event.fields) for event in events]


def test_each_plan_assembled_is_one_event(topology):
    with loomwire.collect_events() as events:
        topology.point_to_point(0, 1286, 3)
        topology.multicast(0, [274, 1286], 3, 0)
        with pytest.raises(loomwire.ExchangeError):
            topology.point_to_point(0, 0, 3)  # a failed call emits nothing
    assert summary(events) == [
        (Level.Debug, loomwire.LIBRARY_TARGET, *P2P_EVENT),
        (Level.Debug, "loomwire", "assembled multicast exchange",
         [("sender_logical", "0"), ("receiver_logical", "[274, 1286]"), ("count", "3"),
          ("schedule_offset", "0")]),
    ]
    assert str(events[0]) == ("debug loomwire: assembled point-to-point exchange "
                              "sender_logical=0 receiver_logical=1286 count=3")
    topology.point_to_point(0, 1286, 3)
    assert len(events) == 2  # nothing after the block


def test_levels_above_most_verbose_are_left_out(topology):
    with loomwire.collect_events(most_verbose=Level.Info) as events:
        topology.point_to_point(0, 1286, 3)
    assert events == []


def test_collectors_nest_and_the_innermost_wins(topology):
    with loomwire.collect_events() as outer:
        topology.point_to_point(0, 1286, 1)
        with loomwire.collect_events() as inner:
            topology.point_to_point(0, 1286, 2)
        topology.point_to_point(0, 1286, 3)
    assert [event.fields[2] for event in outer] == [("count", "1"), ("count", "3")]
    assert [event.fields[2] for event in inner] == [("count", "2")]


def test_other_threads_are_not_collected(topology):
    def plan_elsewhere():
        topology.point_to_point(5, 6, 7)

    with loomwire.collect_events() as events:
        worker = threading.Thread(target=plan_elsewhere)
        worker.start()
        worker.join()
    assert events == []


def test_collectors_are_left_innermost_first():
    outer, inner = loomwire.collect_events(), loomwire.collect_events()
    outer.__enter__()
    inner.__enter__()
    with pytest.raises(RuntimeError, match="innermost first"):
        outer.__exit__(None, None, None)
    with pytest.raises(RuntimeError, match="already collecting"):
        inner.__enter__()
    inner.__exit__(None, None, None)
    outer.__exit__(None, None, None)
    with pytest.raises(RuntimeError, match="not collecting"):
        outer.__exit__(None, None, None)
