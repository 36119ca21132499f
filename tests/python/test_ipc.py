"""IPC through the package: a segment and a queue shared with another Python process, a
semaphore whose holder is killed, the identifier table, and the errors."""
import os
import signal
import subprocess
import sys
import threading

import pytest

import tessel
from conftest import run_python

pytestmark = pytest.mark.usefixtures("ipcd")


def test_segment_shared_between_two_processes():
    with tessel.Segment.create(10000) as seg:
        assert seg.size == 10000 and len(seg.buffer) == 10000
        assert bytes(seg.buffer[:16]) == bytes(16)
        seg.buffer[:6] = b"parent"
        child = run_python(
            "import sys, tessel\n"
            "with tessel.Segment.attach(int(sys.argv[1])) as s:\n"
            "    assert s.size == 10000, s.size\n"
            "    print(bytes(s.buffer[:6]).decode())\n"
            "    s.buffer[9990:10000] = b'child-end!'\n", seg.id)
        assert child.returncode == 0, child.stderr
        assert child.stdout == "parent\n"
        assert bytes(seg.buffer[9990:]) == b"child-end!"
        assert any(o.kind == "segment" and o.id == seg.id and o.size == 10000
                   for o in tessel.ipc_table())
        seg.delete()
    assert not seg.attached
    with pytest.raises(ValueError):
        seg.buffer


def test_detach_waits_for_the_views_to_go():
    seg = tessel.Segment.create(64)
    try:
        part = seg.buffer[8:16]
        with pytest.raises(BufferError):
            seg.detach()
        part[:] = b"12345678"  # still mapped
        del part
        seg.detach()
        again = tessel.Segment.attach(seg.id)
        assert bytes(again.buffer[8:16]) == b"12345678"
        again.detach()
    finally:
        seg.delete()


def test_queue_shared_between_two_processes():
    inbox, outbox = tessel.Queue.create(), tessel.Queue.create()
    big = bytes(range(256)) * 15 + bytes(range(252))
    assert len(big) == tessel.MAX_PAYLOAD
    child = subprocess.Popen(
        [sys.executable, "-c",
         "import sys, tessel\n"
         "q = tessel.Queue.open(int(sys.argv[1]))\n"
         "q.send(b'first')\n"
         "q.send(b'', type=2)\n"
         "q.send(bytes(range(256)) * 15 + bytes(range(252)), type=-7)\n"
         "kind, data = tessel.Queue.open(int(sys.argv[2])).receive(timeout=60)\n"
         "print(kind, data.decode())\n", str(inbox.id), str(outbox.id)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        received = [inbox.receive(timeout=60) for _ in range(3)]
        assert received == [(1, b"first"), (2, b""), (-7, big)]
        outbox.send(b"done", type=9)
        out, err = child.communicate(timeout=60)
        assert child.returncode == 0, err
        assert out == "9 done\n"
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        inbox.delete()
        outbox.delete()


def test_queue_time_out_iteration_and_limits():
    q = tessel.Queue.create()
    try:
        with pytest.raises(TimeoutError) as info:
            q.receive(timeout=0.05)
        assert isinstance(info.value, tessel.TesselError)
        with pytest.raises(tessel.ReceiveTimeout):
            q.receive(timeout=0)
        for n in range(3):
            q.send(str(n).encode(), type=n + 1)
        messages = iter(q)
        assert [next(messages) for _ in range(3)] == [(1, b"0"), (2, b"1"), (3, b"2")]
        with pytest.raises(tessel.InvalidArgument):
            q.send(bytes(tessel.MAX_PAYLOAD + 1))
    finally:
        q.delete()
    with pytest.raises(tessel.IpcError) as info:
        q.send(b"to a deleted queue")
    assert info.value.code == 3
    with pytest.raises(tessel.IpcError) as info:
        tessel.Queue.open(q.id)
    assert info.value.code == 87


def test_semaphore_held_by_a_killed_process():
    sem = tessel.Semaphore.create()
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sys, time, tessel\n"
         "tessel.Semaphore.open(int(sys.argv[1])).lock()\n"
         "print('locked', flush=True)\n"
         "time.sleep(600)\n", str(sem.id)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    got, release, done = threading.Event(), threading.Event(), threading.Event()

    def take():
        with sem:  # waits while the holder lives, then gets the abandoned semaphore
            got.set()
            release.wait(120)
        done.set()

    try:
        assert holder.stdout.readline() == "locked\n", holder.stderr.read()
        taker = threading.Thread(target=take, daemon=True)
        taker.start()
        assert not got.wait(0.2)  # held by the other process
        os.kill(holder.pid, signal.SIGKILL)
        holder.wait(60)
        assert got.wait(60), "the semaphore of a killed holder was not handed on"
        release.set()
        assert done.wait(60)
        with sem:  # re-entrant for this thread, free again
            with sem:
                pass
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
        release.set()
        sem.delete()
    with pytest.raises(tessel.IpcError) as info:
        sem.lock()
    assert info.value.code == 5


def test_table_and_errors():
    sem = tessel.Semaphore.create()
    try:
        table = tessel.ipc_table()
        assert any(o.kind == "semaphore" and o.id == sem.id for o in table)
        me = [o for o in table if o.kind == "process" and o.pid == os.getpid()]
        assert len(me) == 1
        with pytest.raises(tessel.IpcError) as info:
            sem.unlock()  # not held by this thread
        assert info.value.code == 5
    finally:
        sem.delete()
    with pytest.raises(tessel.IpcError) as info:
        tessel.Segment.attach(99)
    assert info.value.code == 4 and info.value.message
    with pytest.raises(tessel.InvalidArgument):
        tessel.Segment.create(0)


def test_no_server(tmp_path):
    env = dict(os.environ, TSC_HOST_ROOT=str(tmp_path / "empty"))
    done = run_python(
        "import tessel\n"
        "try:\n"
        "    tessel.Queue.create()\n"
        "except tessel.NoServer as e:\n"
        "    print(type(e).__name__, e.code, isinstance(e, tessel.IpcError))\n", env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "NoServer 3 True\n"
