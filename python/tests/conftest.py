import os
import subprocess

import pytest


def _tool(name):
    path = os.environ.get(name)
    if not path:
        pytest.fail(f"{name} is not set: run these tests through ctest (scripts/test.sh)")
    return path


@pytest.fixture(scope="session")
def vek_file():
    return _tool("VEK_FILE")


@pytest.fixture(scope="session")
def examples(tmp_path_factory):
    """The directory of sample files the test-only writer makes."""
    out = tmp_path_factory.mktemp("examples")
    subprocess.run([_tool("VEK_SAMPLEFILE_EXAMPLES"), str(out)], check=True)
    return out
