# Words read as views: a WordView is a read-only buffer over a value's own words (numpy reads it
# without a copy) that keeps the value alive, and holds exactly the words the list attributes give.
import gc
import random

import pytest

import loomwire


def plans(topology, count, seed):
    generator = random.Random(seed)
    out = []
    while len(out) < count:
        sender, receiver = generator.randrange(1472), generator.randrange(1472)
        if sender != receiver:
            out.append(topology.point_to_point(sender, receiver, generator.randrange(1, 4149)))
    return out


def test_views_hold_the_rows_and_read_without_numpy(topology):
    for plan in plans(topology, 200, seed=3):
        for view, row in ((plan.sender_view, plan.sender), (plan.receiver_view, plan.receiver)):
            assert len(view) == 9 and list(view) == row and view.tolist() == row
            assert view == row and view[-1] == row[-1] and view.shape == (9,)
            assert memoryview(view).tolist() == row and memoryview(view).readonly
            assert memoryview(view).format == "I" and view.owner is plan


def test_views_of_every_word_container(topology):
    multicast = topology.multicast(0, [5, 9, 1286], 3)
    assert multicast.sender_view == multicast.sender
    assert multicast.receivers_view.shape == (3, 9)
    assert multicast.receivers_view.tolist() == multicast.receivers
    assert memoryview(multicast.receivers_view).tolist() == multicast.receivers
    assert topology.multicast(0, [5], 3).receivers_view.tolist() == \
        topology.multicast(0, [5], 3).receivers
    program = loomwire.assemble_host_xreq_program(260, 0x50120)
    assert program.instructions_view == program.instructions
    assert program.packet_words_view == program.packet_words
    words = loomwire.TileProgram(physical=3, words=range(100))
    assert words.words_view.tolist() == list(range(100))
    assert loomwire.StoredWords(words=[7, 8]).words_view == [7, 8]
    empty = loomwire.TileProgram().words_view
    assert len(empty) == 0 and memoryview(empty).tolist() == []
    with pytest.raises(IndexError, match="index 9 is outside a view of 9"):
        multicast.sender_view[9]


def test_a_view_keeps_its_value_alive(topology):
    view = topology.point_to_point(0, 1286, 3).sender_view
    wanted = topology.point_to_point(0, 1286, 3).sender
    gc.collect()
    assert view.tolist() == wanted and memoryview(view).tolist() == wanted


def test_numpy_reads_views_in_place(topology):
    numpy = pytest.importorskip("numpy", reason="numpy (Debian's python3-numpy) is not installed")
    for plan in plans(topology, 50, seed=5):
        array = numpy.asarray(plan.sender_view)
        assert array.dtype == numpy.uint32 and array.shape == (9,)
        assert not array.flags.owndata and not array.flags.writeable
        assert array.tolist() == plan.sender
        with pytest.raises(ValueError):
            array[0] = 1
    multicast = topology.multicast(0, list(range(1, 40)), 3)
    rows = numpy.asarray(multicast.receivers_view)
    del multicast
    gc.collect()
    assert rows.shape == (39, 9) and rows[:, 0].tolist() == [loomwire.SYNC_3_INSTRUCTION] * 39
