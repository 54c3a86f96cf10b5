"""The app under test: started with a desktop session's environment on our
display and bus, its output captured, its windows read through X11."""
from __future__ import annotations

import os
from pathlib import Path

from .procs import Proc, wait_until
from .session import Session
from .x11 import Display, WindowInfo, pixel

# Quiet, self-contained desktop: no accessibility bus, no gvfs, no dconf (none
# of them runs on the test bus), and no DMA-BUF renderer (no GPU here).
TEST_ENV = {
    "NO_AT_BRIDGE": "1",
    "GTK_A11Y": "none",
    "GIO_USE_VFS": "local",
    "GSETTINGS_BACKEND": "memory",
    "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
}

# A sanitizer build of the app takes its options (where reports go, leak
# suppressions) from these; the suite passes on whatever its caller set.
SANITIZER_ENV = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")


class App:
    def __init__(self, binary: Path, session: Session, display: Display, log_dir: Path):
        self.binary = binary
        self.session = session
        self.display = display
        self.log_dir = log_dir
        self.proc: Proc | None = None

    # --- life ---------------------------------------------------------------------
    def env(self, with_display: bool = True) -> dict[str, str]:
        env = self.session.env() | TEST_ENV | {k: os.environ[k] for k in SANITIZER_ENV if k in os.environ}
        if with_display:
            env["DISPLAY"] = self.display.name
        return env

    def start(self, with_display: bool = True) -> "App":
        assert self.proc is None, "app already started"
        self.proc = Proc([str(self.binary)], env=self.env(with_display), log_dir=self.log_dir,
                         name="app", cwd=str(self.session.home))
        return self

    @property
    def pid(self) -> int:
        assert self.proc is not None, "app not started"
        return self.proc.pid

    def running(self) -> bool:
        return self.proc is not None and self.proc.running()

    def wait_exit(self, timeout: float = 10.0) -> int:
        assert self.proc is not None, "app not started"
        return self.proc.wait(timeout)

    def stderr(self) -> str:
        return self.proc.stderr() if self.proc else ""

    def stdout(self) -> str:
        return self.proc.stdout() if self.proc else ""

    def stop(self) -> None:
        if self.proc is not None:
            self.proc.stop()

    # --- windows --------------------------------------------------------------------
    def windows(self) -> list[WindowInfo]:
        """The app's top-level windows, mapped or not."""
        return self.display.client_windows(self.pid)

    def window(self, role: str) -> WindowInfo | None:
        found = [w for w in self.windows() if w.role == role]
        assert len(found) <= 1, f"{len(found)} windows with role {role!r}"
        return found[0] if found else None

    def wait_window(self, role: str, timeout: float = 10.0, mapped: bool = True) -> WindowInfo:
        """Waits until the window with this role exists (and is mapped, by default)
        and the window manager has finished managing it."""
        def check():
            self._alive()
            w = self.window(role)
            if w and (not mapped or (w.mapped and self._managed(w))):
                return w
            return None
        return wait_until(check, timeout, f"a window with role {role!r}")

    def wait_windows(self, roles: set[str], timeout: float = 10.0) -> list[WindowInfo]:
        """Waits until the set of mapped window roles is exactly `roles`."""
        def check():
            self._alive()
            ws = [w for w in self.windows() if w.mapped]
            return ws if {w.role for w in ws} == roles and len(ws) == len(roles) else None
        return wait_until(check, timeout, f"windows {sorted(roles)}")

    def _managed(self, w: WindowInfo) -> bool:
        # openbox sets _NET_FRAME_EXTENTS when it has framed the window.
        win = self.display.x.create_resource_object("window", w.id)
        return self.display._prop(win, "_NET_FRAME_EXTENTS") is not None

    def _alive(self) -> None:
        if not self.running():
            raise AssertionError(f"app exited with {self.proc.popen.returncode}; stderr:\n{self.stderr()}")

    def close_window(self, role: str) -> None:
        w = self.window(role)
        assert w is not None, f"no window with role {role!r}"
        self.display.close_window(w.id)

    def key(self, keys: str, role: str = "main") -> None:
        w = self.window(role)
        assert w is not None, f"no window with role {role!r}"
        self.display.key(keys, w.id)

    def screenshot(self, name: str = "screen") -> Path:
        return self.display.screenshot(self.log_dir / f"{name}.png")

    def pixel_in(self, role: str, dx: int, dy: int, shot: Path | None = None) -> tuple[int, int, int]:
        """The screen's colour at (dx, dy) inside the window's client area."""
        w = self.window(role)
        assert w is not None, f"no window with role {role!r}"
        shot = shot or self.screenshot()
        return pixel(shot, w.x + dx, w.y + dy)
