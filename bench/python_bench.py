#!/usr/bin/env python3
"""Point-to-point plans per second from Python: through the module, and through `loomwire batch`
(one subprocess, JSON Lines written and parsed in Python), over the same requests in one run.
Each door's answer is its own plan value: a Plan from the module, a parsed JSON object from the
tool. Beside it, the module's rate with every row also read out of the Plan: copied into a list
(plan.sender), as a WordView (plan.sender_view, no copy), and as a numpy array over that view
(numpy.asarray, no copy; when numpy is installed).

    /usr/bin/python3 bench/python_bench.py                  # the release preset's build tree
    /usr/bin/python3 bench/python_bench.py --build build/dev --plans 20000
    /usr/bin/python3 bench/python_bench.py --module-only    # no tool needed: the module's rates

Prints both rates and their ratio; exits 1 when the module is less than --floor (10) times
faster, or when the views hold other words than the rows.
"""
import argparse
import gc
import json
import pathlib
import random
import subprocess
import sys
import time


def requests(count, seed):
    generator = random.Random(seed)
    out = []
    while len(out) < count:
        sender, receiver = generator.randrange(1472), generator.randrange(1472)
        if sender != receiver:
            out.append((sender, receiver, generator.randrange(1, 4149)))
    return out


def through_the_module(loomwire, pairs):
    """Seconds to plan every pair as Plan values, the plans, and the seconds to read all their
    rows as lists."""
    point_to_point = loomwire.Topology.t1472().point_to_point
    start = time.perf_counter()
    plans = [point_to_point(sender, receiver, count) for sender, receiver, count in pairs]
    planned = time.perf_counter()
    rows = [(plan.sender, plan.receiver) for plan in plans]
    return planned - start, plans, time.perf_counter() - planned, rows


def reading_views(plans):
    """Seconds to read every row of every plan as a WordView, and the views."""
    start = time.perf_counter()
    views = [(plan.sender_view, plan.receiver_view) for plan in plans]
    return time.perf_counter() - start, views


def reading_arrays(numpy, plans):
    """Seconds to read every row of every plan as a numpy array over its view."""
    asarray = numpy.asarray
    start = time.perf_counter()
    arrays = [(asarray(plan.sender_view), asarray(plan.receiver_view)) for plan in plans]
    elapsed = time.perf_counter() - start
    assert all(not array.flags.owndata for pair in arrays[:100] for array in pair)
    return elapsed


def through_batch(tool, pairs):
    """Seconds to write the requests, run the tool and parse its answers, and the rows."""
    start = time.perf_counter()
    lines = "".join(
        json.dumps({"op": "point_to_point", "sender_logical": sender,
                    "receiver_logical": receiver, "count": count}) + "\n"
        for sender, receiver, count in pairs)
    run = subprocess.run([str(tool), "batch"], input=lines, capture_output=True, text=True,
                         check=True)
    answers = [json.loads(line) for line in run.stdout.splitlines()]
    elapsed = time.perf_counter() - start
    return elapsed, [(answer["ok"]["sender"], answer["ok"]["receiver"]) for answer in answers]


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=pathlib.Path, default=root / "build" / "release",
                        help="a configured and built build tree (default: build/release)")
    parser.add_argument("--plans", type=int, default=100000, help="plans per door")
    parser.add_argument("--floor", type=float, default=10.0, help="the smallest speed-up accepted")
    parser.add_argument("--module-only", action="store_true",
                        help="time the module alone (no `loomwire batch`, no floor)")
    options = parser.parse_args()

    sys.path.insert(0, str(options.build / "python"))
    import loomwire  # noqa: E402 (from the build tree given)

    pairs = requests(options.plans, seed=18)
    # As timeit does, the cyclic collector is off while either door runs: both build the same
    # number of lists, and its passes over them would time the collector rather than the door.
    gc.disable()
    module_seconds, plans, reading_seconds, module_rows = through_the_module(loomwire, pairs)
    view_seconds, views = reading_views(plans)
    try:
        import numpy  # noqa: E402 (optional)
    except ImportError:
        numpy = None
    array_seconds = reading_arrays(numpy, plans) if numpy is not None else None
    if options.module_only:
        batch_seconds, batch_rows = None, module_rows
    else:
        batch_seconds, batch_rows = through_batch(options.build / "tools" / "loomwire", pairs)
    gc.enable()
    if module_rows != batch_rows:
        print("the two doors gave different plans", file=sys.stderr)
        return 1
    if any(sender.tolist() != rows[0] or receiver.tolist() != rows[1]
           for (sender, receiver), rows in zip(views, module_rows)):
        print("the views hold other words than the rows", file=sys.stderr)
        return 1
    module_rate = options.plans / module_seconds
    with_rows_rate = options.plans / (module_seconds + reading_seconds)
    print(f"{options.plans} point_to_point plans, the same rows through both doors")
    print(f"module:             {module_rate:12,.0f} plans/s ({module_seconds:.3f} s, Plan values)")
    print(f"module, rows read:  {with_rows_rate:12,.0f} plans/s (+{reading_seconds:.3f} s copying "
          "every row into a list)")
    views_rate = options.plans / (module_seconds + view_seconds)
    print(f"module, rows viewed: {views_rate:11,.0f} plans/s (+{view_seconds:.3f} s, a WordView "
          "per row, no copy)")
    if array_seconds is not None:
        arrays_rate = options.plans / (module_seconds + array_seconds)
        print(f"module, numpy rows: {arrays_rate:12,.0f} plans/s (+{array_seconds:.3f} s, "
              "numpy.asarray over each row's view)")
    if batch_seconds is None:
        return 0
    batch_rate = options.plans / batch_seconds
    print(f"batch:              {batch_rate:12,.0f} plans/s ({batch_seconds:.3f} s, JSON Lines "
          "subprocess, answers parsed)")
    print(f"module / batch: {module_rate / batch_rate:.1f}x (floor {options.floor:g}x); "
          f"with rows read: {with_rows_rate / batch_rate:.1f}x")
    return 0 if module_rate >= options.floor * batch_rate else 1


if __name__ == "__main__":
    sys.exit(main())
