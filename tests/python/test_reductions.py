# Reductions in stages from Python: the table's operations, the value classes and the error.
import pickle

import pytest

import loomwire

FAST = loomwire.CompileOptions(scheduler=loomwire.Scheduler.Greedy, improvement_budget=0)


@pytest.mark.parametrize(
    "kind", [loomwire.ReductionKind.Reduce, loomwire.ReductionKind.ReduceScatter,
             loomwire.ReductionKind.AllReduce])
def test_every_kind_plans_and_states_its_trees(kind):
    topology = loomwire.Topology.t1472()
    request = loomwire.ReductionRequest(kind=kind, tiles=[3, 9, 40, 41, 700], words=5)
    reduction = topology.plan_reduction(request, FAST)
    assert reduction.algorithm != loomwire.ReductionAlgorithm.Auto
    assert reduction.compiled.figures.cost >= reduction.lower_bound
    assert reduction.lower_bound == topology.reduction_lower_bound(request)
    stages = reduction.plan.stages
    assert stages and {s.kind for s in stages} == {loomwire.StageKind.Exchange,
                                                   loomwire.StageKind.Combine}
    assert all(0 <= e.fold < len(reduction.expected.folds) for e in reduction.expected.entries)
    assert pickle.loads(pickle.dumps(request)) == request


def test_a_dict_request_and_the_algorithms():
    topology = loomwire.Topology.t1472()
    reduction = topology.plan_reduction(
        {"kind": loomwire.ReductionKind.Reduce, "tiles": range(6), "words": 2,
         "algorithm": loomwire.ReductionAlgorithm.BinomialTree}, FAST)
    assert reduction.algorithm == loomwire.ReductionAlgorithm.BinomialTree
    assert loomwire.reduction_algorithms(loomwire.ReductionKind.ReduceScatter) == [
        loomwire.ReductionAlgorithm.Direct, loomwire.ReductionAlgorithm.Ring,
        loomwire.ReductionAlgorithm.RecursiveHalving]


@pytest.mark.parametrize("fields, parameter, needed", [
    ({"root": 9}, "root", None),
    ({"scratch_bytes": 4, "algorithm": loomwire.ReductionAlgorithm.Direct}, "scratch_bytes", 96),
    ({"destination": 0}, "destination", None),
])
def test_refusals_name_the_parameter(fields, parameter, needed):
    request = {"kind": loomwire.ReductionKind.AllReduce, "tiles": range(4), "words": 8, **fields}
    with pytest.raises(loomwire.ReductionError) as raised:
        loomwire.Topology.t1472().plan_reduction(request, FAST)
    assert raised.value.parameter == parameter
    assert raised.value.needed == needed
    assert str(raised.value).startswith(parameter)
