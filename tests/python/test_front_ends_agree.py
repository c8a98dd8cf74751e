# One value, one JSON form: the tool's --json output, the batch interface's answer (inside its
# {"ok": VALUE} envelope) and the module's writers give the same bytes for the same transfer list,
# compiled exchange, check report, collective and decoded word, over seeded inputs.
import json
import random
import subprocess

import pytest

import loomwire


def run(tool, *arguments, stdin=None):
    return subprocess.run([tool, *arguments], input=stdin, capture_output=True, text=True,
                          check=True).stdout


def batch_values(tool, requests):
    """The VALUE of each {"ok": VALUE} answer, as the bytes batch wrote it."""
    text = "".join(json.dumps(request) + "\n" for request in requests)
    answers = run(tool, "batch", stdin=text).splitlines()
    assert len(answers) == len(requests)
    values = []
    for request, answer in zip(requests, answers):
        assert answer.startswith('{"ok":') and answer.endswith("}"), (request["op"], answer[:200])
        values.append(answer[len('{"ok":'):-1])
    return values


def transfer_lists(seed):
    generator = random.Random(seed)
    first = generator.randrange(0, 1400)
    last = first + generator.randrange(1, 12)
    kind = generator.choice(["all-to-all", "shift", "transpose", "random", "broadcast", "gather"])
    words = generator.randrange(1, 40)
    return kind, first, last, words


@pytest.mark.parametrize("seed", range(6))
def test_exchanges_agree_across_front_ends(tool, topology, tmp_path, seed):
    kind, first, last, words = transfer_lists(seed)
    listed = run(tool, "pattern", kind, "--tiles", f"{first}..{last}", "--words", str(words),
                 "--transfers", "20", "--seed", str(seed)).rstrip("\n")
    transfers = loomwire.read_transfer_list(listed)
    list_file = tmp_path / "transfers.json"
    list_file.write_text(listed)
    compiled_text = run(tool, "compile", str(list_file), "--json").rstrip("\n")
    compiled_file = tmp_path / "compiled.json"
    compiled_file.write_text(compiled_text)
    checked_text = run(tool, "check", str(compiled_file), "--transfers", str(list_file),
                       "--json").rstrip("\n")

    batch_list = json.loads(listed)["transfers"]
    batch_compiled, batch_checked = batch_values(tool, [
        {"op": "compile_exchange", "transfers": batch_list},
        {"op": "check_exchange", "set": json.loads(compiled_text), "transfers": batch_list},
    ])

    compiled = loomwire.compile_exchange(topology, transfers)
    report = loomwire.check_exchange(topology, loomwire.read_program_set(compiled_text),
                                     transfers)
    assert loomwire.write_transfer_list(transfers) == listed
    # The tool adds the checker's warnings when there are any; these sets have none.
    assert '"warnings"' not in compiled_text
    assert batch_compiled == loomwire.write_compiled_exchange(compiled) == compiled_text
    assert batch_checked == loomwire.write_check_report(report) == checked_text


COLLECTIVES = [
    ("broadcast", loomwire.CollectiveKind.Broadcast),
    ("scatter", loomwire.CollectiveKind.Scatter),
    ("gather", loomwire.CollectiveKind.Gather),
    ("all-gather", loomwire.CollectiveKind.AllGather),
    ("all-to-all", loomwire.CollectiveKind.AllToAll),
    ("shift", loomwire.CollectiveKind.Shift),
]


@pytest.mark.parametrize("name,kind", COLLECTIVES)
def test_collectives_agree_across_front_ends(tool, topology, name, kind):
    generator = random.Random(name)
    first = generator.randrange(0, 1400)
    tiles = list(range(first, first + generator.randrange(2, 10)))
    words = generator.randrange(1, 9)
    for algorithm in ["auto", "direct"]:
        written = run(tool, "collective", name, "--tiles", f"{tiles[0]}..{tiles[-1]}",
                      "--words", str(words), "--algorithm", algorithm, "--json").rstrip("\n")
        request = {"kind": name, "tiles": tiles, "words": words, "algorithm": algorithm}
        (batch,) = batch_values(tool, [{"op": "plan_collective", "request": request}])
        collective = topology.plan_collective(loomwire.CollectiveRequest(
            kind=kind, tiles=tiles, words=words,
            algorithm=loomwire.CollectiveAlgorithm.Auto if algorithm == "auto"
            else loomwire.CollectiveAlgorithm.Direct))
        assert loomwire.write_collective(collective, kind) == written, algorithm
        # Batch adds the programs auto compiled, written as compile_exchange answers them.
        expected = written
        if collective.compiled is not None:
            expected = (written[:-1] + ',"compiled":'
                        + loomwire.write_compiled_exchange(collective.compiled) + "}")
        assert batch == expected, algorithm
        assert loomwire.read_layout(loomwire.write_layout(collective.layout)) == collective.layout


def test_decoded_words_agree_across_front_ends(tool):
    generator = random.Random(31)
    words = [0, 1, 0xFFFFFFFF, 0x40A00086, 0x784A4081, 0x43A00000, loomwire.delay(134),
             loomwire.delay_pic(48, 1, 81920), loomwire.encode_ld32_m_immediate(3, 11, 15, 7),
             loomwire.encode_add_m_immediate(8, 2, -1545)]
    words += [generator.getrandbits(32) for _ in range(400)]
    written = run(tool, "decode", "--json", *[str(word) for word in words]).rstrip("\n")
    module = "[" + ",".join(loomwire.write_decoded(loomwire.decode(word)) for word in words) + "]"
    batch = "[" + ",".join(batch_values(tool, [{"op": "decode", "word": word}
                                               for word in words])) + "]"
    assert batch == module == written
    # What decode answers, encode and format read back.
    decoded = json.loads(written)
    encoded = batch_values(tool, [{"op": "encode", "instruction": value} for value in decoded])
    texts = batch_values(tool, [{"op": "format", "instruction": value} for value in decoded])
    for word, value, encoded_word, text in zip(words, decoded, encoded, texts):
        assert int(encoded_word) == word
        assert json.loads(text) == value["text"]


REDUCTIONS = [("reduce", "binomial"), ("reduce-scatter", "ring"), ("all-reduce", "auto")]


@pytest.mark.parametrize("name,algorithm", REDUCTIONS)
def test_reductions_agree_between_tool_and_batch(tool, name, algorithm):
    generator = random.Random(name)
    first = generator.randrange(0, 1400)
    tiles = list(range(first, first + generator.randrange(2, 9)))
    words = len(tiles) * generator.randrange(1, 4)
    written = run(tool, "collective", name, "--tiles", f"{tiles[0]}..{tiles[-1]}",
                  "--words", str(words), "--algorithm", algorithm, "--json").rstrip("\n")
    request = {"kind": name, "tiles": tiles, "words": words, "algorithm": algorithm}
    (batch,) = batch_values(tool, [{"op": "plan_reduction", "request": request}])
    # Batch adds the compiled stages after the document the tool prints.
    assert batch.startswith(written[:-1] + ',"compiled":{"stages":['), name
    assert json.loads(batch)["compiled"]["figures"] == json.loads(written)["reduction"]["figures"]


def test_batch_argument_errors_name_their_place_as_the_library_does(tool, topology):
    transfers = [{"sender": 0, "words": 1, "receivers": [{"tile": 1}]},
                 {"sender": 0, "words": 1, "receivers": [{"tile": 70000}]}]
    answer = json.loads(run(tool, "batch", stdin=json.dumps(
        {"op": "compile_exchange", "transfers": transfers}) + "\n"))
    with pytest.raises(ValueError) as raised:
        loomwire.read_transfer_list(json.dumps({"transfers": transfers}))
    assert answer["path"] == "transfers[1].receivers[0].tile"
    assert answer["invalid"] in str(raised.value)
