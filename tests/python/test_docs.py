# The Python guide runs as written: its Python blocks in order in one namespace, and every shown
# run of Python prints what the guide says: `$ ... python3 -c "..."` exactly, and
# `$ ... python3 SCRIPT.py` as the last lines the blocks before it printed (a script the guide
# builds up block by block).
import contextlib
import io
import pathlib
import re

GUIDE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md"
BLOCK = re.compile(r"```(\w*)\n(.*?)```", re.S)
INLINE_RUN = re.compile(r'^\$ .*python3 -c "(.*)"$')
SCRIPT_RUN = re.compile(r"^\$ .*python3 \w+\.py$")  # the guide's own script, not a repository one


def run(code, namespace):
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        exec(compile(code, str(GUIDE), "exec"), namespace)  # noqa: S102 (the guide's own code)
    return output.getvalue().splitlines()


def test_the_guide_runs_as_written(tool, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the examples write their pictures here
    monkeypatch.setenv("LOOMWIRE_TOOL", tool)
    blocks = BLOCK.findall(GUIDE.read_text())
    namespace, printed, checked = {}, [], 0
    for language, code in blocks:
        lines = code.splitlines()
        shown_run = lines[0] if lines and lines[0].startswith("$ ") else ""
        if language == "python":
            printed += run(code, namespace)
            continue
        inline = INLINE_RUN.match(shown_run)
        if inline:
            assert run(inline.group(1), {}) == lines[1:], shown_run
            checked += 1
        elif SCRIPT_RUN.match(shown_run):
            assert printed[len(printed) - len(lines[1:]):] == lines[1:], shown_run
            checked += 1
    assert checked == 3
    assert (tmp_path / "all_to_all.svg").read_text().startswith("<?xml")
