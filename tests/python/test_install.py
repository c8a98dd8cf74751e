# `pip install .` from the source tree: into a fresh virtual environment that sees the system's
# packages, offline, with Debian's setuptools. The package's build step reuses the build tree
# these tests run against, so the install compiles nothing new. `pip show` finds the metadata,
# the installed package imports from anywhere, and `pip uninstall` removes it again.
import os
import pathlib
import subprocess
import sys
import venv

import pytest

import loomwire

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD_TREE = pathlib.Path(loomwire.__file__).resolve().parents[2]


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **options)


@pytest.fixture(scope="module")
def environment(tmp_path_factory):
    if not (BUILD_TREE / "CMakeCache.txt").exists():
        pytest.skip("the package under test is not in a CMake build tree")
    where = tmp_path_factory.mktemp("venv")
    try:
        venv.EnvBuilder(system_site_packages=True, with_pip=True).create(where)
    except (OSError, subprocess.CalledProcessError) as problem:
        pytest.skip(f"no virtual environments with pip here: {problem}")
    return where / "bin" / "python"


def test_pip_installs_shows_and_uninstalls_the_package(environment, tmp_path):
    python = str(environment)
    clean = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    installed = run(python, "-m", "pip", "install", "-v", "--no-build-isolation", "--no-index",
                    "--no-deps", str(SOURCE), cwd=SOURCE,
                    env={**clean, "LOOMWIRE_BUILD_DIR": str(BUILD_TREE)})
    assert installed.returncode == 0, installed.stdout + installed.stderr
    # With -v pip shows the build's stages, one line each, in order.
    said = installed.stdout + installed.stderr
    stages = [said.find(f"loomwire: {stage}: ") for stage in ("configure", "build", "install")]
    assert -1 not in stages and stages == sorted(stages), said

    shown = run(python, "-m", "pip", "show", "--files", "loomwire", env=clean)
    assert shown.returncode == 0, shown.stderr
    assert f"Version: {loomwire.__version__}" in shown.stdout
    for name in ("loomwire/__init__.py", "loomwire/__init__.pyi", "loomwire/py.typed",
                 "loomwire/_loomwire"):
        assert name in shown.stdout

    imported = run(python, "-c", "import loomwire; print(loomwire.__file__); "
                   "print(loomwire.Topology.t1472().point_to_point(0, 1286, 3).sender[0])",
                   cwd=tmp_path, env=clean)
    assert imported.returncode == 0, imported.stderr
    where, word = imported.stdout.split()
    assert pathlib.Path(where).is_relative_to(environment.parents[1])
    assert int(word) == loomwire.Topology.t1472().point_to_point(0, 1286, 3).sender[0]

    removed = run(python, "-m", "pip", "uninstall", "-y", "loomwire", env=clean)
    assert removed.returncode == 0, removed.stderr
    # Gone from the environment (a copy installed system-wide may still be found).
    gone = run(python, "-c", "import loomwire; print(loomwire.__file__)", cwd=tmp_path, env=clean)
    assert "No module named 'loomwire'" in gone.stderr or \
        not pathlib.Path(gone.stdout.strip()).is_relative_to(environment.parents[1])


def test_a_package_without_its_extension_says_what_to_build(tmp_path):
    package = tmp_path / "loomwire"
    package.mkdir()
    (package / "__init__.py").write_text(pathlib.Path(loomwire.__file__).read_text())
    failed = run(sys.executable, "-c", "import loomwire", cwd=tmp_path,
                 env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert failed.returncode != 0
    assert "ImportError: the compiled part of loomwire (_loomwire) is missing from " \
        f"{package}: build the CMake target loomwire_python" in failed.stderr
    assert "circular import" not in failed.stderr
