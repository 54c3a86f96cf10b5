"""Child processes and bounded waits.

Every process the harness starts goes through `Proc`, which ends it by its own
PID (and its process group, for programs that spawn helpers such as WebKit's
web and network processes) and never by name.
"""
from __future__ import annotations

import os
import signal
import subprocess
import time
from pathlib import Path
from typing import Callable, TypeVar

T = TypeVar("T")


def wait_until(check: Callable[[], T], timeout: float, what: str, interval: float = 0.05) -> T:
    """Polls `check` until it returns something truthy; raises after `timeout` s."""
    deadline = time.monotonic() + timeout
    last_error: Exception | None = None
    while True:
        try:
            value = check()
            if value:
                return value
        except Exception as e:  # a probe that is not ready yet may raise
            last_error = e
        if time.monotonic() >= deadline:
            detail = f" (last error: {last_error!r})" if last_error else ""
            raise TimeoutError(f"timed out after {timeout:.1f}s waiting for {what}{detail}")
        time.sleep(interval)


class Proc:
    """A started child with its output in files; `stop()` is idempotent."""

    def __init__(self, argv: list[str], env: dict[str, str], log_dir: Path, name: str,
                 stdin: int | None = subprocess.DEVNULL, own_group: bool = True,
                 pass_fds: tuple[int, ...] = (), cwd: str | None = None):
        log_dir.mkdir(parents=True, exist_ok=True)
        self.name = name
        self.stdout_path = log_dir / f"{name}.stdout"
        self.stderr_path = log_dir / f"{name}.stderr"
        self._own_group = own_group
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.popen = subprocess.Popen(argv, env=env, stdin=stdin, stdout=out, stderr=err,
                                          start_new_session=own_group, pass_fds=pass_fds, cwd=cwd)
        self.pid = self.popen.pid

    def running(self) -> bool:
        return self.popen.poll() is None

    def wait(self, timeout: float) -> int:
        """Exit status (negative: killed by that signal); TimeoutError if still running."""
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"{self.name} (pid {self.pid}) still running after {timeout:.1f}s") from None

    def stdout(self) -> str:
        return self.stdout_path.read_text(errors="replace")

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def stop(self, grace: float = 2.0) -> None:
        if self.running():
            self._signal(signal.SIGTERM)
            try:
                self.popen.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                self._signal(signal.SIGKILL)
                self.popen.wait(timeout=5)
        if self._own_group:
            # Helpers the child spawned in its group (WebKit's processes) go too.
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def _signal(self, sig: int) -> None:
        try:
            if self._own_group:
                os.killpg(self.pid, sig)
            else:
                os.kill(self.pid, sig)
        except ProcessLookupError:
            pass
