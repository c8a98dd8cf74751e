# Shared fixtures of the Python tests: the topology, and the built command-line tool (CTest passes
# its path in LOOMWIRE_TOOL).
import os

import pytest

import loomwire


@pytest.fixture(scope="session")
def topology():
    return loomwire.Topology.t1472()


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("LOOMWIRE_TOOL")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("LOOMWIRE_TOOL does not name the built loomwire tool")
    return os.path.abspath(path)
