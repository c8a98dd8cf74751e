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
            response = {"error": repr(error)}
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
