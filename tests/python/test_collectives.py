# Collectives and patterns from Python: the requests as classes or dicts, the results, and the
# errors that name the parameter at fault.
import pickle

import pytest

import loomwire

K = loomwire.CollectiveKind
A = loomwire.CollectiveAlgorithm


def test_a_request_reads_as_a_class_or_a_dict(topology):
    fields = {"kind": K.Gather, "tiles": [4, 9, 17, 30], "words": 2, "root": 1,
              "algorithm": A.BinomialTree}
    as_class = topology.plan_collective(loomwire.CollectiveRequest(**fields))
    as_dict = topology.plan_collective(fields)
    assert as_class == as_dict
    assert as_class.algorithm == A.BinomialTree
    assert as_class.horizon is None  # only auto compiles
    assert as_class.compiled is None
    # Every block of the layout reaches the root, index 1 of the list.
    assert sorted(entry.origin_tile for entry in as_class.layout) == [4, 17, 30]
    assert all(entry.tile == 9 for entry in as_class.layout)
    assert as_class.lower_bound == topology.collective_lower_bound(request=fields)


def test_auto_hands_back_the_programs_it_compiled(topology):
    chosen = topology.plan_collective({"kind": K.Gather, "tiles": list(range(20, 60)), "words": 2})
    assert chosen.compiled is not None
    assert chosen.compiled.programs.horizon == chosen.horizon
    assert chosen.compiled == loomwire.compile_exchange(topology, chosen.transfers)


def test_left_out_fields_keep_their_defaults():
    request = loomwire.CollectiveRequest(kind=K.Shift, tiles=range(3))
    assert (request.words, request.source, request.destination, request.scratch) == (
        1, 0, 0x40000, 0xA0000)
    assert (request.distance, request.edges, request.algorithm) == (
        1, loomwire.GridEdges.Open, A.Auto)
    assert request.tiles == [0, 1, 2]
    assert pickle.loads(pickle.dumps(request)) == request
    assert loomwire.PatternRequest() == loomwire.PatternRequest(
        kind=loomwire.PatternKind.AllToAll, first=0, last=1471, words=16, transfers=1000, seed=1)


def test_auto_is_never_longer_than_direct_and_compiles_to_its_horizon(topology):
    for kind in (K.Gather, K.Scatter, K.AllGather):
        request = {"kind": kind, "tiles": range(0, 40, 3), "words": 2}
        chosen = topology.plan_collective(request)
        direct = topology.plan_collective(dict(request, algorithm=A.Direct))
        assert chosen.horizon == loomwire.compile_exchange(
            topology, chosen.transfers).programs.horizon
        direct_horizon = loomwire.compile_exchange(topology, direct.transfers).programs.horizon
        assert chosen.horizon <= direct_horizon, kind
        assert chosen.lower_bound <= chosen.horizon


def test_options_reach_the_compiler(topology):
    request = {"kind": K.AllGather, "tiles": range(6)}
    greedy = loomwire.CompileOptions(scheduler=loomwire.Scheduler.Greedy)
    chosen = topology.plan_collective(request, options=greedy)
    assert chosen.horizon == loomwire.compile_exchange(
        topology, chosen.transfers, greedy).programs.horizon
    assert topology.plan_collective(request, options={"scheduler": loomwire.Scheduler.Greedy}) \
        == chosen


@pytest.mark.parametrize("fields, parameter, value, index", [
    ({"kind": K.Broadcast, "tiles": [3, 5, 8], "root": 9}, "root", 9, None),
    ({"kind": K.Broadcast, "tiles": [3, 5, 3]}, "tiles", 3, 2),
    ({"kind": K.Gather, "tiles": []}, "tiles", 0, None),
    ({"kind": K.Shift, "tiles": [0, 1], "algorithm": A.Ring}, "algorithm", int(A.Ring), None),
    ({"kind": K.Halo, "tiles": range(4), "rows": 2, "columns": 2, "neighbours": 6},
     "neighbours", 6, None),
])
def test_a_refused_request_names_the_parameter(topology, fields, parameter, value, index):
    with pytest.raises(loomwire.CollectiveError) as caught:
        topology.plan_collective(fields)
    error = caught.value
    assert isinstance(error, ValueError)
    assert (error.parameter, error.value, error.index) == (parameter, value, index)
    assert str(error).startswith(parameter)
    assert error.debug.startswith("CollectiveError { parameter: " + parameter)
    assert topology.collective_lower_bound(fields) == 0


def test_a_field_of_the_wrong_type_or_name_is_refused_before_planning(topology):
    with pytest.raises(ValueError, match=r"root -1: must be 0 to 4294967295"):
        loomwire.CollectiveRequest(kind=K.Broadcast, root=-1)
    with pytest.raises(ValueError, match=r"request\.tiles\[1\] 70000: must be 0 to 65535"):
        topology.plan_collective({"kind": K.Broadcast, "tiles": [0, 70000]})
    with pytest.raises(TypeError, match=r"request\.colour: not a field of CollectiveRequest"):
        topology.plan_collective({"kind": K.Broadcast, "colour": 1})
    with pytest.raises(TypeError, match="kind: must be a CollectiveKind"):
        loomwire.CollectiveRequest(kind=3.5)
    with pytest.raises(TypeError, match="request: must be a CollectiveRequest"):
        topology.plan_collective([0, 1])


# Enumerations are taken by name as batch and the tool write them, or as their members are spelt;
# a misspelt name is refused at its place with the nearest name.
ENUM_NAMES = [
    ("kind_by_name", {"kind": "all-gather"}, "kind", K.AllGather),
    ("kind_by_member", {"kind": "AllGather"}, "kind", K.AllGather),
    ("algorithm_by_name", {"algorithm": "bidirectional-ring"}, "algorithm", A.BidirectionalRing),
    ("edges_by_name", {"edges": "wrapped"}, "edges", loomwire.GridEdges.Wrapped),
]


@pytest.mark.parametrize("name,fields,field,value", ENUM_NAMES, ids=[c[0] for c in ENUM_NAMES])
def test_enumerations_are_taken_by_name(topology, name, fields, field, value):
    assert getattr(loomwire.CollectiveRequest(**fields), field) == value


def test_a_misspelt_name_is_refused_with_the_nearest_one(topology):
    with pytest.raises(ValueError, match=r"^algorithm 'rign': not one of auto, direct, .*; "
                                         r"did you mean 'ring'\?$"):
        loomwire.CollectiveRequest(algorithm="rign")
    with pytest.raises(ValueError, match=r"^request\.kind 'gathr': .*did you mean 'gather'\?$"):
        topology.plan_collective({"kind": "gathr", "tiles": [0, 1]})


def test_a_collective_error_names_its_place(topology):
    with pytest.raises(loomwire.CollectiveError) as caught:
        topology.plan_collective({"kind": "gather", "tiles": [0, 1, 0]})
    assert caught.value.path == "tiles[2]"
    assert str(caught.value).startswith("tiles[2] 0: ")


def test_collective_algorithms_list_direct_first():
    assert loomwire.collective_algorithms(kind=K.Gather) == [
        A.Direct, A.BinomialTree, A.KaryTree, A.Chain]
    assert loomwire.collective_algorithms(K.AllGather) == [
        A.Direct, A.RecursiveDoubling, A.Ring, A.Hubs, A.BidirectionalRing]
    assert loomwire.collective_algorithms(K.Shift) == [A.Direct]


def test_make_pattern(topology):
    shift = topology.make_pattern({"kind": loomwire.PatternKind.Shift, "first": 10, "last": 12,
                                   "words": 4})
    assert [(t.sender, t.receivers[0].tile, t.words) for t in shift] == [
        (10, 11, 4), (11, 12, 4), (12, 10, 4)]
    same = topology.make_pattern(loomwire.PatternRequest(kind=loomwire.PatternKind.Random,
                                                         first=0, last=7, transfers=3, seed=5))
    assert len(same) == 3
    with pytest.raises(loomwire.PatternError) as caught:
        topology.make_pattern({"kind": loomwire.PatternKind.Gather, "first": 5, "last": 1500})
    assert (caught.value.kind, caught.value.value) == (loomwire.PatternErrorKind.Tiles, 1500)
    assert str(caught.value).startswith("last 1500")
