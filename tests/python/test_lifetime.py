"""The package in a process's life: import, the host root, exit with objects still in use,
and the server seeing the process go."""
import os
import time

import pytest

import tessel
from conftest import run_python

USE_EVERYTHING = """
import os, sys, threading, tessel
print(len(tessel.profiles()), tessel.env["ORBIS_GROUP_NAME"], flush=True)
seg = tessel.Segment.create(4096)
view = seg.buffer[10:20]            # a live view: the exit must not unmap under it
view[:] = b"0123456789"
q = tessel.Queue.create()
sem = tessel.Semaphore.create()
sem.lock()                          # held at exit
waiter = threading.Thread(target=lambda: q.receive(), daemon=True)
waiter.start()                      # a thread waiting for a message at exit
def read_profiles():
    while True:
        tessel.profiles()
        tessel.env.reload()
        tessel.env["TSL_DATA_ROOT"]
if sys.argv[2] == "exit":            # (a fork must not happen while a thread is inside)
    threading.Thread(target=read_profiles, daemon=True).start()  # inside the library at exit
kept = tessel.Segment.attach(int(sys.argv[1]))
print(os.getpid(), q.id, sem.id, seg.id, flush=True)
if sys.argv[2] == "fork":
    pid = os.fork()
    if pid == 0:
        print("child", tessel.env["TESSEL_VERSION"], bytes(kept.buffer[:4]), flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
"""


@pytest.mark.usefixtures("ipcd")
@pytest.mark.parametrize("mode", ["exit", "fork"])
def test_exit_with_objects_in_use(mode):
    shared = tessel.Segment.create(16)
    shared.buffer[:4] = b"kept"
    try:
        done = run_python(USE_EVERYTHING, shared.id, mode)
        assert done.returncode == 0, done.stderr
        assert done.stderr == ""
        lines = done.stdout.splitlines()
        assert lines[0] == "1 group200"
        pid, queue, sem, seg = map(int, lines[1].split())
        if mode == "fork":
            assert lines[2] == "child 17.0 b'kept'"
        # The server notices the process is gone and drops it from the table.
        for _ in range(600):
            if not any(o.kind == "process" and o.pid == pid for o in tessel.ipc_table()):
                break
            time.sleep(0.1)
        else:
            pytest.fail(f"process {pid} is still in the IPC table")
        # Its objects outlive it: a held semaphore is handed on.
        with tessel.Semaphore.open(sem):
            pass
        tessel.Queue.open(queue).delete()
        tessel.Semaphore.open(sem).delete()
        delete_segment(seg)
    finally:
        shared.delete()
        shared.detach()


def delete_segment(ident):
    """Deletes the segment the exited process left, checking what it wrote."""
    with tessel.Segment.attach(ident) as s:
        assert bytes(s.buffer[10:20]) == b"0123456789"
        s.delete()


def test_import_alone_and_the_host_root(tmp_path):
    env = dict(os.environ)
    env.pop("TSC_HOST_ROOT")
    done = run_python(
        "import sys, tessel\n"
        "assert tessel.host_root() == '/var/lib/tessel'\n"
        "tessel.use_host_root(sys.argv[1])\n"
        "print(tessel.profiles()[0].name)\n"
        "tessel.use_host_root(sys.argv[1])  # the same root: accepted\n"
        "try:\n"
        "    tessel.use_host_root('/elsewhere')\n"
        "except tessel.HostRootInUse as e:\n"
        "    print('refused')\n"
        "print(tessel.__version__ == tessel.library_version())\n",
        os.environ["TSC_HOST_ROOT"], env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["TSLProfile1", "refused", "True"]
    assert done.stderr == ""


def test_help_is_a_useful_page():
    import pydoc
    page = pydoc.render_doc(tessel, renderer=pydoc.plaintext)
    for name in ("profiles", "Profile", "env", "Segment", "Queue", "Semaphore", "TesselError",
                 "registry", "service_status"):
        assert name in page
    public = [getattr(tessel, n) for n in tessel.__all__ if not n.startswith("__")]
    missing = [getattr(o, "__name__", repr(o)) for o in public
               if callable(o) and not (o.__doc__ or "").strip()]
    assert missing == []
