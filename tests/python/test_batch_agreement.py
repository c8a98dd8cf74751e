# The planners answer the same through both doors: the Python module and the tool's JSON Lines
# batch interface, over many random requests, failures and diagnostic events included.
import json
import random
import subprocess

import pytest

import loomwire

COUNT_EDGES = [0, 1, 2, 5, 6, 51, 52, 53, 64, 65, 4095, 4096, 4148, 4149]


def random_tile(generator):
    # Mostly real tiles, sometimes just past the topology or far outside it.
    if generator.random() < 0.03:
        return generator.choice([1472, generator.randrange(1472, 65536)])
    return generator.randrange(1472)


def random_requests(seed, how_many):
    generator = random.Random(seed)
    requests = []
    for index in range(how_many):
        if generator.random() < 0.3:
            count = generator.choice(COUNT_EDGES)
        else:
            count = generator.randrange(1, 4149)
        sender = random_tile(generator)
        if index % 3:
            requests.append({"op": "point_to_point", "sender_logical": sender,
                             "receiver_logical": sender if generator.random() < 0.05
                             else random_tile(generator),
                             "count": count})
        else:
            receivers = [random_tile(generator) for _ in range(generator.randrange(0, 6))]
            if receivers and generator.random() < 0.1:
                receivers.append(receivers[0])  # a repeat
            requests.append({"op": "multicast", "sender_logical": sender,
                             "receiver_logical": receivers, "count": count,
                             "schedule_offset": generator.choice([0, 1, 100, 4046, 4067, 4068])})
    return requests


def through_the_module(topology, request):
    """The batch response the module's answer corresponds to."""
    arguments = {key: value for key, value in request.items() if key != "op"}
    with loomwire.collect_events() as events:
        try:
            plan = getattr(topology, request["op"])(**arguments)
            if isinstance(plan, loomwire.Plan):
                response = {"ok": {"sender": plan.sender, "receiver": plan.receiver}}
            else:
                response = {"ok": {"sender": plan.sender, "receivers": plan.receivers}}
        except loomwire.ExchangeError as error:
            response = {"error": repr(error), "message": str(error)}
    response["events"] = [
        {"level": loomwire.level_name(event.level), "target": event.target,
         "message": event.message, "fields": [list(field) for field in event.fields]}
        for event in events]
    return response


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_planners_agree_with_the_batch_interface(tool, topology, seed):
    requests = random_requests(seed, 700)
    lines = "".join(json.dumps(request) + "\n" for request in requests)
    run = subprocess.run([tool, "batch", "--events"], input=lines, capture_output=True, text=True,
                         check=True)
    responses = [json.loads(line) for line in run.stdout.splitlines()]
    assert len(responses) == len(requests)
    failures = 0
    for request, response in zip(requests, responses):
        assert through_the_module(topology, request) == response, request
        failures += "error" in response
    # The sample meets both outcomes often.
    assert 0.1 * len(requests) < failures < 0.6 * len(requests)


# Both doors are driven by one table, so every batch operation answers in Python under its own
# name with the batch keys as keyword arguments, except the few the module offers in its own
# shapes (a builder class, compile_exchange and check_exchange taking value types).
# Python takes the topology as the first argument of these (or shapes them its own way).
PYTHON_SHAPED = {"build_program", "compile_exchange", "check_exchange", "rebind"}
TOPOLOGY_METHODS = {"physical", "tile_count", "logical_to_physical", "point_to_point", "multicast",
                    "make_pattern", "plan_collective", "collective_lower_bound",
                    "plan_reduction", "reduction_lower_bound"}


def python_keywords(function):
    lines = function.__doc__.splitlines()
    line = lines[0]
    if line.endswith("(*args, **kwargs)"):
        line = next(text for text in lines if text.startswith("1. ")).removeprefix("1. ")
    inside = line[line.index("(") + 1:line.rindex(")")]
    names = [part.split(":")[0].split("=")[0].strip() for part in inside.split(", ") if part]
    return [name for name in names if name != "self"]


def batch_table(tool):
    listing = subprocess.run([tool, "batch", "--list"], capture_output=True, text=True,
                             check=True).stdout
    return [line.split() for line in listing.splitlines()]


def test_every_batch_operation_takes_the_same_keywords_in_python(tool, topology):
    table = batch_table(tool)
    assert len(table) > 70
    for op, *keys in table:
        if op in PYTHON_SHAPED:
            continue
        owner = loomwire.Topology if op in TOPOLOGY_METHODS else loomwire
        assert python_keywords(getattr(owner, op)) == keys, op


# Every single-integer operation of the table answers the same through both doors, over a sweep
# of arguments that includes each parameter type's edges.
INTEGER_EDGES = [0, 1, 2, 15, 16, 63, 64, 255, 256, 1409, 4095, 4096, 65535, 65536,
                 2**20, 2**31 - 1, 2**31, 2**32 - 1, 2**32, -1]


def batch_answers(tool, requests):
    text = "".join(json.dumps(request) + "\n" for request in requests)
    out = subprocess.run([tool, "batch"], input=text, capture_output=True, text=True,
                         check=True).stdout
    return [json.loads(line) for line in out.splitlines()]


def test_single_integer_operations_agree_with_the_batch_interface(tool):
    ops = [op for op, *keys in batch_table(tool)
           if len(keys) == 1 and op not in TOPOLOGY_METHODS | PYTHON_SHAPED
           and keys[0] not in {"row", "instructions", "operation", "chunks", "instruction",
                               "target_physical_tiles", "kind"}]
    assert {"physical_row", "physical_column", "physical_lane", "br_m", "word_kind"} <= set(ops)
    keys = {op: keys[0] for op, *keys in batch_table(tool) if keys}
    requests = [{"op": op, keys[op]: value} for op in ops for value in INTEGER_EDGES]
    for request, response in zip(requests, batch_answers(tool, requests)):
        op, key = request["op"], keys[request["op"]]
        try:
            answer = getattr(loomwire, op)(**{key: request[key]})
        except loomwire.ExchangeError as error:
            assert response == {"error": repr(error), "message": str(error)}, request
        except ValueError as error:
            assert "invalid" in response, request
            assert str(error).startswith(f"{key} {request[key]}: must be ")
            assert error.path == key
        else:
            assert "ok" in response, request
            if isinstance(answer, (int, bool, str)) and not hasattr(answer, "name"):
                assert response["ok"] == answer, request


def test_old_keywords_still_work_with_a_deprecation_warning():
    cases = [("br_m", "reg", 3), ("word_kind", "w", 5), ("instruction_advance", "w", 1084227718),
             ("put_special_from_m8", "special", 160), ("plan_event_cycles", "words", [1] * 9)]
    for op, old, value in cases:
        function = getattr(loomwire, op)
        with pytest.warns(DeprecationWarning, match=f"keyword {old} is deprecated"):
            assert function(**{old: value}) == function(value)
