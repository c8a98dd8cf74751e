# Pictures drawn in-process: no loomwire executable on PATH, well-formed SVG that keeps only the
# window asked for, the overview, and traces whose flows join every send to its receives.
import json
import os
import subprocess
import sys
from xml.etree import ElementTree

import pytest

import loomwire
from loomwire import Transfer, TransferReceiver

SVG = "{http://www.w3.org/2000/svg}"


@pytest.fixture(scope="module")
def exchange(topology):
    tiles = [0, 1, 46, 736]
    transfers = [
        Transfer(sender=sender, source_address=0x52000, words=4,
                 receivers=[TransferReceiver(tile=receiver, address=0x60000 + slot * 16)])
        for slot, sender in enumerate(tiles) for receiver in tiles if receiver != sender
    ]
    return transfers, loomwire.compile_exchange(topology, transfers)


def test_draws_without_the_tool(exchange):
    _, compiled = exchange
    code = ("import loomwire, sys; from xml.etree import ElementTree; "
            "svg = loomwire.draw_timeline(loomwire.ProgramSet(horizon=10, programs=[])); "
            "ElementTree.fromstring(svg)")
    environment = dict(os.environ, PATH="/nonexistent")
    environment.pop("LOOMWIRE_TOOL", None)
    subprocess.run([sys.executable, "-c", code], env=environment, check=True)


@pytest.mark.parametrize("tiles, cycles", [(None, None), ("1..46", None), ((0, 0), "100..300"),
                                           (None, (50, 60))])
def test_windows_keep_what_they_ask_for(exchange, tiles, cycles):
    _, compiled = exchange
    root = ElementTree.fromstring(loomwire.draw_timeline(compiled.programs, tiles=tiles,
                                                         cycles=cycles))
    first, last = (None, None)
    if tiles is not None:
        first, last = map(int, tiles.split("..")) if isinstance(tiles, str) else tiles
    lanes = [g for g in root.iter(SVG + "g") if g.get("class") == "lane"]
    expected = [p.logical for p in compiled.programs.programs
                if first is None or first <= p.logical <= last]
    assert [int(g.get("data-logical")) for g in lanes] == expected
    if cycles is not None:
        low, high = map(int, cycles.split("..")) if isinstance(cycles, str) else cycles
        for box in root.iter(SVG + "g"):
            if "data-start" in box.attrib:
                assert low <= int(box.get("data-start")) < int(box.get("data-end")) <= high + 1


def test_overview_and_errors(exchange):
    _, compiled = exchange
    root = ElementTree.fromstring(loomwire.draw_timeline(compiled.programs, overview=True))
    assert int(root.get("data-rows")) == 4
    assert float(root.get("width")) <= 2000 and float(root.get("height")) <= 1800
    with pytest.raises(ValueError, match="tiles 900..901: no program of the set"):
        loomwire.draw_timeline(compiled.programs, tiles="900..901")
    with pytest.raises(ValueError, match="cycles 9..3: the first is after the last"):
        loomwire.draw_timeline(compiled.programs, cycles=(9, 3), overview=True)
    with pytest.raises(ValueError, match=": not a range A..B"):
        loomwire.draw_timeline(compiled.programs, tiles="3-9")


def test_trace_joins_every_send_to_its_receives(exchange):
    transfers, compiled = exchange
    document = json.loads(loomwire.trace(compiled.programs, transfers=transfers,
                                         placements=compiled.placements))
    events = document["traceEvents"]
    starts = [e for e in events if e["ph"] == "s"]
    finishes = [e for e in events if e["ph"] == "f"]
    assert len(starts) == len(finishes) == len(transfers)
    assert sorted(e["id"] for e in starts) == sorted(e["id"] for e in finishes)
    selects = [e for e in events if e.get("name") == "receive: select"]
    assert sorted(e["args"]["transfer"] for e in selects) == list(range(len(transfers)))
    for event in selects:
        transfer = transfers[event["args"]["transfer"]]
        assert event["args"]["peer"] == transfer.sender
        assert event["args"]["tile"] == transfer.receivers[0].tile
    assert any(e.get("cat") == "idle" and e["name"] == "idle" for e in events)
    assert "displayTimeUnit" not in document
    # Without the compile's sources the slices name no transfer.
    plain = json.loads(loomwire.trace(compiled.programs))
    assert not any("transfer" in e.get("args", {}) for e in plain["traceEvents"] if e["ph"] == "X")


def test_trace_windows_and_aggregation(exchange):
    transfers, compiled = exchange
    plain = json.loads(loomwire.trace(compiled.programs))
    windowed = json.loads(loomwire.trace(compiled.programs, tiles="0..1", cycles=(100, 400)))
    kept = {i + 1 for i, p in enumerate(compiled.programs.programs) if p.logical in (0, 1)}
    for event in windowed["traceEvents"]:
        if event["ph"] == "M":
            continue
        assert event["tid"] in kept
        assert 100 <= event["ts"] and event["ts"] + event.get("dur", 1) <= 401
    # Every flow runs forward in time.
    starts = {e["id"]: e["ts"] for e in plain["traceEvents"] if e["ph"] == "s"}
    for event in plain["traceEvents"]:
        if event["ph"] == "f":
            assert starts[event["id"]] <= event["ts"]
    # Aggregated: each activity's tile-cycles add up to the plain trace's.
    aggregated = json.loads(loomwire.trace(compiled.programs, group=2, bucket=50))
    names = ["send", "receive: select", "receive: data", "idle", "other"]
    totals = {name: 0 for name in names}
    for event in plain["traceEvents"]:
        if event["ph"] == "X":
            totals["other" if event["cat"] == "other" else event["name"]] += event["dur"]
    summed = {name: sum(e["args"][name] for e in aggregated["traceEvents"] if e["ph"] == "X")
              for name in names}
    assert summed == totals
    assert aggregated["otherData"]["tiles_per_track"] == 2
    with pytest.raises(ValueError, match="group 0: a track holds at least one tile"):
        loomwire.trace(compiled.programs, group=0)
    with pytest.raises(ValueError, match="the window starts after the set ends"):
        loomwire.trace(compiled.programs, cycles=(10**9, 10**9 + 1))


def test_overview_marks_the_bottleneck(exchange):
    _, compiled = exchange
    tile = compiled.figures.bottleneck_tile
    root = ElementTree.fromstring(loomwire.draw_timeline(compiled.programs, overview=True,
                                                         bottleneck_tile=tile))
    assert root.get("data-bottleneck-tile") == str(tile)
    total = sum(int(root.get(k)) for k in ("data-data-cycles", "data-waiting-cycles",
                                           "data-idle-cycles"))
    assert total == 4 * (int(root.get("data-last-cycle")) - int(root.get("data-first-cycle")) + 1)
