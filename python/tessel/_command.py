"""Running the installed ``tessel`` command, for what the library's C interface does not
offer (the host root's registry, the state of the task service)."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from typing import Any, Optional, Sequence, Union

from . import _lib, errors

_found: Optional[str] = None


def path() -> str:
    """The tessel command installed beside the package, else the one on the PATH."""
    global _found
    if _found:
        return _found
    bindir = _lib.package_relative(_lib.config("BINDIR"))
    candidates = [os.path.join(bindir, "tessel")] if bindir else []
    which = shutil.which("tessel")
    if which:
        candidates.append(which)
    for candidate in candidates:
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            _found = candidate
            return candidate
    raise errors.TesselError(None, "the tessel command is not installed beside the package "
                             "nor on the PATH")


class Result:
    """The outcome of one run: exit status, standard output (bytes), the error message and
    its JSON object (with --json)."""

    def __init__(self, status: int, out: bytes, error: str, detail: dict[str, Any],
                 stderr: str) -> None:
        self.status = status
        self.out = out
        self.error = error
        self.detail = detail
        self.stderr = stderr


def run(args: Sequence[Union[bytes, str]], stdin: Optional[bytes] = None, json_errors: bool = True,
        timeout: float = 120) -> Result:
    """Runs ``tessel ARGS... [--json]``; the environment (and so the host root) is this
    process's."""
    argv: list[Union[bytes, str]] = [path(), *args]
    if json_errors:
        argv.append("--json")
    try:
        done = subprocess.run(argv, input=stdin if stdin is not None else b"",
                              capture_output=True, timeout=timeout, check=False)
    except subprocess.TimeoutExpired:
        raise errors.TesselError(None, f"the tessel command did not finish within {timeout} s")
    err = done.stderr.decode("utf-8", "replace").strip()
    detail: dict[str, Any] = {}
    lines = err.splitlines()
    message = lines[-1] if lines else ""
    if message.startswith("tessel: "):
        message = message[len("tessel: "):]
    if json_errors and err:
        for line in reversed(err.splitlines()):
            try:
                parsed = json.loads(line)
            except ValueError:
                continue
            if isinstance(parsed, dict) and "error" in parsed:
                detail = parsed
                message = str(parsed["error"])
                break
    return Result(done.returncode, done.stdout, message, detail, err)
