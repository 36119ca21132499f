"""Shared-memory segments, message queues and semaphores by IPC identifier.

The objects belong to the IPC server of the host root (``tessel ipcd``); the process connects
to it on its first IPC call and leaves when it ends (or at :func:`disconnect`). An identifier is a plain integer
that other processes (Python or not) use to reach the same object.
"""

from __future__ import annotations

import ctypes
import os
import struct
import sys
import threading
import time
from typing import Iterator, NamedTuple, Optional

from . import _lib, errors

__all__ = ["Segment", "Queue", "Semaphore", "IpcObject", "ipc_table", "connect", "disconnect",
           "MAX_PAYLOAD"]

MAX_PAYLOAD = 4092
"""The largest payload of a queue message, in bytes."""

KIND_PROCESS, KIND_QUEUE, KIND_SEMAPHORE, KIND_SEGMENT = 1, 2, 5, 6
TABLE_SIZE = 560168
REGIONS_OFFSET = 24
# kind: (name, slots, offset of the hint, offset of the first record, record size),
# offsets relative to the regions.
_REGIONS = {
    KIND_PROCESS: ("process", 256, 0, 4 + 256 * 8, 2052),
    KIND_QUEUE: ("queue", 512, 527364, 527368 + 512 * 8, 24),
    KIND_SEMAPHORE: ("semaphore", 1024, 543752, 543756 + 1024 * 8, 4),
    KIND_SEGMENT: ("segment", 256, 556044, 556048 + 256 * 8, 8),
}

_connect_lock = threading.Lock()
_connected = False
_win: Optional[_lib.WinRecord] = None


def _check(code: int, what: str) -> None:
    """Raises the error of an IPC code; a broken connection is made again for the next
    call, and reported as NoServer when the server is gone."""
    global _connected
    if code == 0:
        return
    if code == 3:
        with _connect_lock:
            if _lib.fn("tsc_win_connect")() != 0:
                _connected = False
                raise errors.NoServer(3, "no IPC server answers on this host root "
                                      "(`tessel ipcd` starts one)", what)
    raise errors.ipc_error(code, what)


def connect() -> None:
    """Connects this process to the IPC server of its host root (done by the first IPC
    call). Raises :class:`tessel.NoServer` when none answers."""
    global _connected, _win
    if _connected:
        return
    with _connect_lock:
        if _connected:
            return
        code = _lib.fn("tsc_win_connect")()
        if code == 3:
            raise errors.NoServer(3, "no IPC server answers on this host root "
                                  "(`tessel ipcd` starts one)", "cannot connect")
        if code != 0:
            raise errors.ipc_error(code, "cannot connect to the IPC server")
        if _win is None:
            _win = _lib.WinRecord.in_dll(_lib.lib(), "tsc_win")
        _connected = True


def disconnect() -> None:
    """Leaves the IPC server: detaches every segment and closes the cached handles. The
    next IPC call connects again. Raises ``BufferError`` (and stays connected) while a view
    of an attached segment's buffer is alive."""
    global _connected
    with _connect_lock:
        if not _connected:
            return
        for segment in list(Segment._attached.values()):
            segment.detach()
        _lib.fn("tsc_win_disconnect")()
        _connected = False


# Nothing is torn down at interpreter exit: other threads may still be inside IPC calls
# then, and Python objects may still reach attached segments. The process's end closes the
# connection; the server notices and releases what the process held.


def _regions() -> int:
    connect()
    assert _win is not None
    if not _win.table_view:
        raise errors.NoServer(3, "no IPC table is mapped", "cannot read the IPC table")
    return int(_win.table_view) + REGIONS_OFFSET


def _valid(kind: int, ident: int) -> Optional[int]:
    """The slot index of an identifier in use, or None."""
    index = ctypes.c_int32()
    if _lib.fn("tsc_win_convert_id")(_regions(), kind, ident, ctypes.byref(index)) != 0:
        return None
    return int(index.value)


def _mapped_length(address: int) -> int:
    """Bytes mapped from address on, in one mapping (0 when no mapping starts there)."""
    try:
        with open("/proc/self/maps", encoding="latin-1") as maps:
            for line in maps:
                start, _, end = line.split(" ", 1)[0].partition("-")
                if int(start, 16) == address:
                    return int(end, 16) - address
    except OSError:
        pass
    return 0


class Segment:
    """A shared-memory segment attached to this process.

    ``Segment.create(size)`` makes one and attaches it; ``Segment.attach(ident)`` attaches
    one another process made. ``.buffer`` is a writable memoryview of its bytes. As a
    context manager it detaches on exit (the segment itself stays until :meth:`delete`).
    Detaching refuses (``BufferError``) while views taken from ``.buffer`` are still
    alive, so no Python object ever points into an unmapped segment.
    """

    _attached: dict[int, "Segment"] = {}

    def __init__(self, ident: int, address: int, size: int) -> None:
        self.id = ident
        self.size = size
        self._address: Optional[int] = address
        self._array = (ctypes.c_char * size).from_address(address)
        self._view: Optional[memoryview] = memoryview(self._array).cast("B")
        Segment._attached[address] = self

    @classmethod
    def create(cls, size: int) -> "Segment":
        """A new segment of ``size`` bytes (zero-filled), attached."""
        if not isinstance(size, int) or not 1 <= size <= 0x7FFFFFFF:
            raise errors.InvalidArgument("a segment's size is 1 to 2147483647 bytes")
        connect()
        ident = ctypes.c_int32()
        _check(_lib.fn("tsc_createm")(ctypes.byref(ident), size), "cannot create a segment")
        try:
            return cls.attach(ident.value)
        except BaseException:
            _lib.fn("tsc_deletem")(ident.value)
            raise

    @classmethod
    def attach(cls, ident: int) -> "Segment":
        """Attaches the segment ``ident`` (one process attaches an identifier once)."""
        connect()
        address = ctypes.c_void_p()
        _check(_lib.fn("tsc_attachm")(ident, ctypes.byref(address)),
               f"cannot attach segment {ident}")
        assert address.value is not None
        # The size the server recorded, never more than the mapping holds.
        mapped = _mapped_length(address.value)
        index = _valid(KIND_SEGMENT, ident)
        size = 0
        if index is not None:
            record = _regions() + _REGIONS[KIND_SEGMENT][3] + 8 * index
            size = ctypes.c_uint32.from_address(record + 4).value
        if size <= 0 or (mapped and size > mapped):
            size = mapped
        if size <= 0:
            _lib.fn("tsc_detachm")(address)
            raise errors.ipc_error(4, f"cannot attach segment {ident}: its size is unknown")
        return cls(ident, address.value, size)

    @property
    def buffer(self) -> memoryview:
        """The segment's bytes as a writable memoryview (ValueError once detached)."""
        if self._view is None:
            raise ValueError(f"segment {self.id} is detached")
        return self._view

    @property
    def attached(self) -> bool:
        """True until :meth:`detach`."""
        return self._address is not None

    def _release_views(self, force: bool = False) -> bool:
        """Releases ``.buffer``; True when no Python object can reach the memory any more.
        When something still can, raises ``BufferError`` (with ``force``, answers False)."""
        if self._view is not None:
            try:
                self._view.release()
            except BufferError:
                if force:
                    return False
                raise BufferError(f"segment {self.id}: a view of its buffer is still "
                                  "exported; release it before detaching") from None
            self._view = None
        # Slices of the buffer keep the array alive (the attribute and the argument are
        # the only references otherwise).
        if sys.getrefcount(self._array) > 2:
            if force:
                return False
            self._view = memoryview(self._array).cast("B")
            raise BufferError(f"segment {self.id}: views of its buffer are still alive; "
                              "delete them before detaching")
        return True

    def detach(self) -> None:
        """Unmaps the segment from this process (nothing when already detached)."""
        if self._address is None:
            return
        self._release_views()
        address, self._address = self._address, None
        Segment._attached.pop(address, None)
        code = _lib.fn("tsc_detachm")(ctypes.c_void_p(address))
        if code != 0 and _connected:
            raise errors.ipc_error(code, f"cannot detach segment {self.id}")

    def delete(self) -> None:
        """Deletes the segment at the server; processes that have it attached keep it."""
        connect()
        _check(_lib.fn("tsc_deletem")(self.id), f"cannot delete segment {self.id}")

    def __enter__(self) -> "Segment":
        return self

    def __exit__(self, *exc: object) -> None:
        self.detach()

    def __del__(self) -> None:
        try:
            if self._address is not None and self._release_views(force=True):
                Segment._attached.pop(self._address, None)
                _lib.fn("tsc_detachm")(ctypes.c_void_p(self._address))
                self._address = None
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "attached" if self.attached else "detached"
        return f"<tessel.Segment id={self.id} size={self.size} {state}>"


# Per-thread records and the receive buffer of Queue.receive (it copies the message out).
_scratch = threading.local()


class Queue:
    """A message queue: messages of a 32-bit type and up to :data:`MAX_PAYLOAD` bytes.

    ``Queue.create()`` makes one, ``Queue.open(ident)`` uses an existing one. Iterating over
    a queue receives its messages as they come, waiting for each.
    """

    def __init__(self, ident: int) -> None:
        self.id = ident
        self._send = _lib.fn("tsc_sendq")
        self._recv = _lib.fn("tsc_recvq")

    @classmethod
    def create(cls) -> "Queue":
        """A new queue."""
        connect()
        ident = ctypes.c_int32()
        _check(_lib.fn("tsc_createq")(ctypes.byref(ident)), "cannot create a queue")
        return cls(ident.value)

    @classmethod
    def open(cls, ident: int) -> "Queue":
        """The existing queue ``ident`` (:class:`tessel.IpcError` code 87 when no queue has
        that identifier)."""
        connect()
        if _valid(KIND_QUEUE, ident) is None:
            raise errors.ipc_error(87, f"cannot open queue {ident}")
        return cls(ident)

    def send(self, data: bytes, type: int = 1) -> None:
        """Sends one message; waits while the queue is full."""
        if not _connected:
            connect()
        payload = data if isinstance(data, bytes) else bytes(data)
        if len(payload) > MAX_PAYLOAD:
            raise errors.InvalidArgument(f"a message holds at most {MAX_PAYLOAD} bytes, "
                                         f"not {len(payload)}")
        code = self._send(self.id, type, payload, len(payload))
        if code:
            _check(code, f"cannot send to queue {self.id}")

    def receive(self, timeout: Optional[float] = None) -> tuple[int, bytes]:
        """The next message as ``(type, payload)``. Waits at most ``timeout`` seconds (None:
        without limit; 0: only takes a waiting message) and raises
        :class:`tessel.ReceiveTimeout`, a ``TimeoutError``, when none came."""
        if not _connected:
            connect()
        try:
            kind, length, received, buffer, refs = _scratch.receive
        except AttributeError:
            kind, length, received = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
            buffer = ctypes.create_string_buffer(MAX_PAYLOAD)
            refs = (ctypes.byref(kind), ctypes.byref(length), ctypes.byref(received))
            _scratch.receive = (kind, length, received, buffer, refs)
        args = (self.id, 0, refs[0], buffer, MAX_PAYLOAD, refs[1], 1, refs[2])
        code = self._recv(*args)
        if code:
            _check(code, f"cannot receive from queue {self.id}")
        if received.value:
            return kind.value, buffer.raw[:length.value]
        # Nothing waiting: poll, so that the wait keeps its limit and Ctrl-C still works.
        deadline = None if timeout is None else time.monotonic() + timeout
        pause = 0.0005
        while deadline is None or time.monotonic() < deadline:
            time.sleep(pause if deadline is None else
                       max(0.0, min(pause, deadline - time.monotonic())))
            pause = min(pause * 2, 0.02)
            code = self._recv(*args)
            if code:
                _check(code, f"cannot receive from queue {self.id}")
            if received.value:
                return kind.value, buffer.raw[:length.value]
        raise errors.ReceiveTimeout(None, f"no message within {timeout} s",
                                    f"queue {self.id}")

    def __iter__(self) -> Iterator[tuple[int, bytes]]:
        while True:
            yield self.receive()

    def delete(self) -> None:
        """Deletes the queue; a receiver waiting on it gets an error."""
        connect()
        _check(_lib.fn("tsc_deleteq")(self.id), f"cannot delete queue {self.id}")

    def __repr__(self) -> str:
        return f"<tessel.Queue id={self.id}>"


class Semaphore:
    """A machine-wide lock (locked or free) owned by the thread that locked it.

    As a context manager it locks on enter and unlocks on exit. Locking is re-entrant for
    the owning thread; a semaphore whose owner died is handed to the next locker.
    """

    def __init__(self, ident: int) -> None:
        self.id = ident

    @classmethod
    def create(cls) -> "Semaphore":
        """A new semaphore, free."""
        connect()
        ident = ctypes.c_int32()
        _check(_lib.fn("tsc_creates")(ctypes.byref(ident)), "cannot create a semaphore")
        return cls(ident.value)

    @classmethod
    def open(cls, ident: int) -> "Semaphore":
        """The existing semaphore ``ident``."""
        connect()
        if _valid(KIND_SEMAPHORE, ident) is None:
            raise errors.ipc_error(87, f"cannot open semaphore {ident}")
        return cls(ident)

    def lock(self) -> None:
        """Waits until this thread holds the semaphore."""
        connect()
        _check(_lib.fn("tsc_locks")(self.id), f"cannot lock semaphore {self.id}")

    def unlock(self) -> None:
        """Releases the semaphore (code 5 when this thread does not hold it)."""
        connect()
        _check(_lib.fn("tsc_unlocks")(self.id), f"cannot unlock semaphore {self.id}")

    def delete(self) -> None:
        """Deletes the semaphore at the server."""
        connect()
        _check(_lib.fn("tsc_deletes")(self.id), f"cannot delete semaphore {self.id}")

    def __enter__(self) -> "Semaphore":
        self.lock()
        return self

    def __exit__(self, *exc: object) -> None:
        self.unlock()

    def __repr__(self) -> str:
        return f"<tessel.Semaphore id={self.id}>"


class IpcObject(NamedTuple):
    """One object of the IPC server's identifier table.

    ``size`` is set for segments, ``pid`` and ``name`` for processes, ``creator`` (the
    client identifier of the process that made it) for queues and semaphores.
    """
    kind: str
    id: int
    slot: int
    generation: int
    size: Optional[int] = None
    pid: Optional[int] = None
    name: Optional[str] = None
    creator: Optional[int] = None


def ipc_table() -> list[IpcObject]:
    """The objects in use in the IPC server's table: processes, queues, semaphores and
    segments, each kind in slot order. The table changes while it is read; the list is a
    snapshot."""
    data = ctypes.string_at(_regions(), TABLE_SIZE - REGIONS_OFFSET)
    out = []
    for kind in (KIND_PROCESS, KIND_QUEUE, KIND_SEMAPHORE, KIND_SEGMENT):
        name, slots, hint, records, record_size = _REGIONS[kind]
        for i in range(slots):
            generation, free = struct.unpack_from("<II", data, hint + 4 + 8 * i)
            if free:
                continue
            ident = 100 + generation * slots + i
            record = records + record_size * i
            if kind == KIND_SEGMENT:
                obj = IpcObject(name, ident, i, generation,
                                size=struct.unpack_from("<I", data, record + 4)[0])
            elif kind == KIND_PROCESS:
                raw = data[record + 4:record + record_size].split(b"\0", 1)[0]
                obj = IpcObject(name, ident, i, generation,
                                pid=struct.unpack_from("<I", data, record)[0],
                                name=raw.decode("latin-1"))
            else:
                obj = IpcObject(name, ident, i, generation,
                                creator=struct.unpack_from("<i", data, record)[0])
            out.append(obj)
    return out


def _after_fork() -> None:
    # A child does not inherit the parent's connection: it connects on its own first call.
    global _connected
    _connected = False
    Segment._attached.clear()


os.register_at_fork(after_in_child=_after_fork)
