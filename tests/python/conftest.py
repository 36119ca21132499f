"""Fixtures of the Python package's tests. They run against an installed package (the client
stage sets PYTHONPATH to the prefix's Python directory) on a host root of their own."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

_work = tempfile.mkdtemp(prefix="tessel-py.")
os.environ["TSC_HOST_ROOT"] = os.path.join(_work, "host")

import tessel  # noqa: E402  (after the host root is chosen)
from tessel import _command  # noqa: E402

TESSEL = _command.path()
subprocess.run([TESSEL, "host", "init"], check=True, stdout=subprocess.DEVNULL)


def tessel_cmd(*args, check=True, stdin=None):
    """Runs the installed tessel command; its standard output as text."""
    done = subprocess.run([TESSEL, *args], input=stdin, capture_output=True, text=True,
                          timeout=120)
    if check and done.returncode != 0:
        raise AssertionError(f"tessel {' '.join(args)}: exit {done.returncode}: {done.stderr}")
    return done.stdout


def tessel_cmd_failure(*args):
    """Runs the installed tessel command, which must fail; its standard error."""
    done = subprocess.run([TESSEL, *args], capture_output=True, text=True, timeout=120)
    assert done.returncode != 0, f"tessel {' '.join(args)} succeeded"
    return done.stderr


def tessel_json(*args):
    return json.loads(tessel_cmd(*args, "--json"))


def run_python(code, *args, timeout=120, env=None):
    """Runs a Python program in a new interpreter with this one's environment."""
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, env=env or os.environ.copy())


def _stop_ipcd():
    try:
        with open(os.path.join(os.environ["TSC_HOST_ROOT"], "run", "ipcd.pid")) as f:
            pid = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    for _ in range(600):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.1)


@pytest.fixture(scope="session")
def ipcd():
    """An IPC server on the tests' host root for the whole session."""
    out = tessel_cmd("ipcd", "--daemon")
    assert out.strip() == "ready"
    yield
    tessel.disconnect()
    _stop_ipcd()


def pytest_sessionfinish(session, exitstatus):
    _stop_ipcd()
    # The host root's kernel objects live in memory, named after its device and inode.
    try:
        st = os.stat(os.environ["TSC_HOST_ROOT"])
        shutil.rmtree(f"/dev/shm/tsc-{st.st_dev:x}-{st.st_ino:x}", ignore_errors=True)
    except OSError:
        pass
    shutil.rmtree(_work, ignore_errors=True)


@pytest.fixture(scope="session", autouse=True)
def installed_package():
    """The package under test is the installed one, not the source tree's."""
    here = os.path.dirname(os.path.abspath(__file__))
    source = os.path.normpath(os.path.join(here, "..", "..", "python"))
    assert not tessel.__file__.startswith(source + os.sep), tessel.__file__
