"""SIGINT sent to the tool while it compiles a large set: the progress line appears, the library
stops at its next poll, the tool exits 130 and leaves neither the target nor a temporary beside
it. Not timed: the signal goes once the line is seen, and the run is awaited however long."""
import os
import signal
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]


def run_interrupted(arguments, directory, target):
    process = subprocess.Popen([TOOL, "--progress", *arguments], cwd=directory,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seen = b""
    # The line is drawn with a carriage return and a share in percent.
    while b"%" not in seen:
        byte = process.stderr.read(1)
        if not byte:
            break
        seen += byte
    if b"%" not in seen:
        process.wait()
        raise AssertionError(f"{arguments}: no progress line before the end: {seen!r}")
    process.send_signal(signal.SIGINT)
    rest = process.stderr.read()
    status = process.wait()
    left = sorted(name for name in os.listdir(directory) if target in name)
    assert status == 130, f"{arguments}: exit status {status}, stderr {seen + rest!r}"
    assert not left, f"{arguments}: left behind {left}"
    assert b"\r" in seen, f"{arguments}: the line is not redrawn in place: {seen!r}"
    return rest


def main():
    with tempfile.TemporaryDirectory() as directory:
        subprocess.run([TOOL, "pattern", "all-to-all", "--tiles", "0..255", "--words", "1",
                        "-o", "list.json"], cwd=directory, check=True)
        cases = [
            (["compile", "list.json", "--json", "-o", "compiled.json"], "compiled.json"),
            (["collective", "all-to-all", "--tiles", "0..255", "--words", "1", "-o",
              "collective.json"], "collective.json"),
        ]
        for arguments, target in cases:
            run_interrupted(arguments, directory, target)
        # Without the signal the command writes its target whole, and clears its line.
        subprocess.run([TOOL, "pattern", "all-to-all", "--tiles", "0..63", "--words", "1",
                        "-o", "small.json"], cwd=directory, check=True)
        done = subprocess.run([TOOL, "--progress", "compile", "small.json", "--summary",
                               "-o", "summary.txt"], cwd=directory, stderr=subprocess.PIPE)
        assert done.returncode == 0, done.stderr
        assert os.path.getsize(os.path.join(directory, "summary.txt")) > 0
        # The line is cleared at the end: what follows the last stage text is blanks only.
        assert b"%" in done.stderr, done.stderr
        assert done.stderr.endswith(b"\r"), done.stderr[-200:]
        assert done.stderr.split(b"\r")[-2].strip() == b"", done.stderr[-200:]
    print("interrupted runs exit 130 and leave nothing behind")


main()
