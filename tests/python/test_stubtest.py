# The stubs checked against the module by mypy's stubtest (Debian's python3-mypy), with the
# allowlist of what stubtest cannot judge (python/stubtest-allowlist.txt says what and why).
import os
import pathlib
import subprocess
import sys

import pytest

import loomwire

ALLOWLIST = pathlib.Path(__file__).resolve().parents[2] / "python" / "stubtest-allowlist.txt"


def test_stubtest_finds_no_difference(tmp_path):
    pytest.importorskip("mypy.stubtest", reason="mypy (Debian's python3-mypy) is not installed")
    package = pathlib.Path(loomwire.__file__).resolve().parents[1]
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "loomwire", "--allowlist", str(ALLOWLIST),
         "--mypy-config-file", os.devnull],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
        env={**os.environ, "PYTHONPATH": str(package), "MYPY_CACHE_DIR": str(tmp_path / "cache")})
    assert run.returncode == 0, run.stdout + run.stderr
