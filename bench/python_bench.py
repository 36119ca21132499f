#!/usr/bin/python3
"""Benchmarks of the Python package against the bare ctypes calls it wraps: an environment
lookup (tessel.env[NAME] against tsc_getenv) and a queue send and receive of 64 bytes
(Queue.send + Queue.receive against tsc_sendq + tsc_recvq).

Runs on a host root of its own with an IPC server of its own, and takes the options of the
other benchmark programs that scripts/bench.sh passes (repetitions, CSV output), writing the
same CSV columns, so that bench.sh prints the ratios with the others.

  python_bench.py --package DIR --tessel TESSEL [--benchmark_repetitions=N]
                  [--benchmark_out=FILE] [--benchmark_out_format=csv] [--benchmark_filter=RE]
"""
import argparse
import ctypes
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--package", required=True, help="directory holding the tessel package")
    p.add_argument("--tessel", required=True, help="the tessel command")
    p.add_argument("--benchmark_repetitions", type=int, default=1)
    p.add_argument("--benchmark_out")
    p.add_argument("--benchmark_out_format", default="csv")
    p.add_argument("--benchmark_filter", default=".")
    p.add_argument("--benchmark_min_time", default="0.2")
    args, _ = p.parse_known_args()  # other google-benchmark options do not apply here
    return args


def measure(body, min_time):
    """(iterations, real ns per iteration, cpu ns per iteration) of one repetition."""
    n = 16
    while True:
        r0, c0 = time.perf_counter_ns(), time.process_time_ns()
        body(n)
        real, cpu = time.perf_counter_ns() - r0, time.process_time_ns() - c0
        if real >= min_time * 1e9 or n >= 1 << 24:
            return n, real / n, cpu / n
        n = min(n * 10, max(n * 2, int(n * min_time * 1.4e9 / max(real, 1))))


def main():
    args = parse_args()
    min_time = float(re.sub(r"[a-z]+$", "", args.benchmark_min_time) or 0.2)
    work = tempfile.mkdtemp(prefix="tsc-pybench.")
    host = os.path.join(work, "host")
    os.environ["TSC_HOST_ROOT"] = host
    subprocess.run([args.tessel, "host", "init"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([args.tessel, "ipcd", "--daemon"], check=True, stdout=subprocess.DEVNULL)
    try:
        return run(args, min_time)
    finally:
        try:
            with open(os.path.join(host, "run", "ipcd.pid")) as f:
                pid = int(f.read().split()[0])
            os.kill(pid, signal.SIGTERM)
            for _ in range(600):
                os.kill(pid, 0)
                time.sleep(0.1)
        except (OSError, ValueError, IndexError):
            pass
        st = os.stat(host)
        shutil.rmtree(f"/dev/shm/tsc-{st.st_dev:x}-{st.st_ino:x}", ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


def run(args, min_time):
    sys.path.insert(0, args.package)
    import tessel
    from tessel import _lib

    # The bare calls: the same library, declared by hand as a ctypes user would.
    bare = ctypes.CDLL(tessel.library_path())
    bare.tsc_getenv.argtypes = [ctypes.c_char_p]
    bare.tsc_getenv.restype = ctypes.c_char_p
    bare.tsc_sendq.argtypes = [ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32]
    bare.tsc_sendq.restype = ctypes.c_int
    i32p = ctypes.POINTER(ctypes.c_int32)
    bare.tsc_recvq.argtypes = [ctypes.c_int32, ctypes.c_int32, i32p, ctypes.c_char_p,
                               ctypes.c_int32, i32p, ctypes.c_int32, i32p]
    bare.tsc_recvq.restype = ctypes.c_int

    env = tessel.env
    assert env["TSL_DATA_ROOT"] == bare.tsc_getenv(b"TSL_DATA_ROOT").decode()
    queue = tessel.Queue.create()
    payload = bytes(range(64))
    kind, length, received = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
    rbuf = ctypes.create_string_buffer(4092)
    assert _lib.library_loaded()

    def py_env(n):
        for _ in range(n):
            env["TSL_DATA_ROOT"]

    def ctypes_env(n):
        getenv = bare.tsc_getenv
        for _ in range(n):
            getenv(b"TSL_DATA_ROOT")

    def py_queue(n):
        send, receive = queue.send, queue.receive
        for _ in range(n):
            send(payload)
            receive()

    def ctypes_queue(n):
        sendq, recvq, ident = bare.tsc_sendq, bare.tsc_recvq, queue.id
        bk, bl, br = ctypes.byref(kind), ctypes.byref(length), ctypes.byref(received)
        for _ in range(n):
            if sendq(ident, 1, payload, 64) != 0:
                raise RuntimeError("tsc_sendq failed")
            if recvq(ident, 0, bk, rbuf, 4092, bl, 0, br) != 0 or received.value != 1:
                raise RuntimeError("tsc_recvq failed")

    cases = [("BM_PyEnvGet", py_env), ("BM_CtypesEnvGet", ctypes_env),
             ("BM_PyQueueSendRecv", py_queue), ("BM_CtypesQueueSendRecv", ctypes_queue)]
    wanted = re.compile(args.benchmark_filter)
    rows = []
    print(f"{'Benchmark':<32} {'Time':>12} {'CPU':>12} {'Iterations':>12}")
    for name, body in cases:
        if not wanted.search(name):
            continue
        body(100)  # warm up
        runs = [measure(body, min_time) for _ in range(max(1, args.benchmark_repetitions))]
        for label, pick in (("mean", statistics.mean), ("median", statistics.median),
                            ("stddev", lambda v: statistics.stdev(v) if len(v) > 1 else 0.0)):
            real = pick([r[1] for r in runs])
            cpu = pick([r[2] for r in runs])
            rows.append((f"{name}_{label}", len(runs), real, cpu))
            print(f"{name + '_' + label:<32} {real:>9.0f} ns {cpu:>9.0f} ns {len(runs):>12}")
    queue.delete()
    if args.benchmark_out:
        with open(args.benchmark_out, "w") as out:
            out.write("name,iterations,real_time,cpu_time,time_unit,bytes_per_second,"
                      "items_per_second,label,error_occurred,error_message\n")
            for name, iterations, real, cpu in rows:
                out.write(f'"{name}",{iterations},{real:.6g},{cpu:.6g},ns,,,,,\n')
    return 0


if __name__ == "__main__":
    sys.exit(main())
