"""Xvfb + openbox, and reading window state the way a desktop would: X11
properties (role, title, class, _NET_WM_STATE, Motif hints), geometry, map
state; closing through the window manager; keys through XTEST; screenshots."""
from __future__ import annotations

import os
import select
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

from Xlib import X, Xatom, display as xdisplay, error as xerror
from Xlib.protocol import event as xevent

from .procs import Proc, wait_until


@dataclass
class WindowInfo:
    id: int
    role: str | None
    title: str | None
    wm_class: tuple[str, ...]
    width: int
    height: int
    x: int            # position of the client area on the root window
    y: int
    mapped: bool      # map state is IsViewable
    state: tuple[str, ...]   # _NET_WM_STATE atom names
    motif_decorations: int | None   # None when the hint is absent or does not set decorations
    pid: int | None
    depth: int

    @property
    def above(self) -> bool:
        return "_NET_WM_STATE_ABOVE" in self.state

    @property
    def undecorated(self) -> bool:
        return self.motif_decorations == 0


class Display:
    """One Xvfb with openbox managing it."""

    def __init__(self, log_dir: Path, home: Path, size: str = "1280x1024x24"):
        self.log_dir = log_dir
        read_fd, write_fd = os.pipe()
        try:
            # -displayfd: Xvfb picks a free display number and tells us.
            self.xvfb = Proc(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size,
                              "-nolisten", "tcp", "-noreset"],
                             env=_base_env(home), log_dir=log_dir, name="xvfb", pass_fds=(write_fd,))
            os.close(write_fd)
            write_fd = -1
            number = _read_line(read_fd, 10.0, "Xvfb display number")
        finally:
            os.close(read_fd)
            if write_fd >= 0:
                os.close(write_fd)
        self.name = f":{number}"
        self.x = xdisplay.Display(self.name)
        self.root = self.x.screen().root
        env = _base_env(home) | {"DISPLAY": self.name}
        self.openbox = Proc(["openbox", "--sm-disable"], env=env, log_dir=log_dir, name="openbox")
        wait_until(self._wm_ready, 10.0, "openbox to own the screen (_NET_SUPPORTING_WM_CHECK)")

    def _wm_ready(self) -> bool:
        if not self.openbox.running():
            raise RuntimeError("openbox exited: " + self.openbox.stderr())
        check = self._prop(self.root, "_NET_SUPPORTING_WM_CHECK")
        owner = self.x.get_selection_owner(self.atom("WM_S0"))
        return bool(check) and owner != X.NONE

    def close(self) -> None:
        try:
            self.x.close()
        except Exception:
            pass
        self.openbox.stop()
        self.xvfb.stop()

    # --- atoms and properties --------------------------------------------------
    def atom(self, name: str) -> int:
        return self.x.intern_atom(name)

    def atom_name(self, atom: int) -> str:
        return self.x.get_atom_name(atom)

    def _prop(self, win, name: str, ptype=X.AnyPropertyType):
        try:
            p = win.get_full_property(self.atom(name), ptype)
        except xerror.XError:
            return None
        return None if p is None else p.value

    def _text(self, win, name: str) -> str | None:
        v = self._prop(win, name)
        if v is None:
            return None
        return (v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v)).rstrip("\0")

    # --- windows ------------------------------------------------------------------
    def all_windows(self) -> list:
        """Every window in the tree (clients sit inside openbox frames)."""
        out, todo = [], [self.root]
        while todo:
            w = todo.pop()
            try:
                children = w.query_tree().children
            except xerror.XError:
                continue
            out.extend(children)
            todo.extend(children)
        return out

    def client_windows(self, pid: int | None = None) -> list[WindowInfo]:
        """Top-level client windows (those with WM_CLASS and a WM_STATE or a
        role: GTK's hidden client-leader window has neither), of `pid` if given."""
        self.x.sync()
        infos = []
        for w in self.all_windows():
            try:
                if self._prop(w, "WM_CLASS") is None:
                    continue
                if self._prop(w, "WM_STATE") is None and self._prop(w, "WM_WINDOW_ROLE") is None:
                    continue
                info = self.info(w.id)
            except xerror.XError:
                continue  # went away while we looked
            if pid is None or info.pid == pid:
                infos.append(info)
        return sorted(infos, key=lambda i: i.id)

    def info(self, wid: int) -> WindowInfo:
        w = self.x.create_resource_object("window", wid)
        attrs = w.get_attributes()
        geo = w.get_geometry()
        pos = w.translate_coords(self.root, 0, 0)
        cls = self._prop(w, "WM_CLASS") or b""
        if isinstance(cls, bytes):
            cls = tuple(c.decode() for c in cls.split(b"\0") if c)
        state = tuple(self.atom_name(a) for a in (self._prop(w, "_NET_WM_STATE", Xatom.ATOM) or ()))
        motif = self._prop(w, "_MOTIF_WM_HINTS")
        decorations = None
        if motif is not None and len(motif) >= 3 and motif[0] & 0x2:  # MWM_HINTS_DECORATIONS
            decorations = int(motif[2])
        pid = self._prop(w, "_NET_WM_PID", Xatom.CARDINAL)
        title = self._text(w, "_NET_WM_NAME") or self._text(w, "WM_NAME")
        return WindowInfo(id=wid, role=self._text(w, "WM_WINDOW_ROLE"), title=title, wm_class=cls,
                          width=geo.width, height=geo.height, x=-pos.x, y=-pos.y,
                          mapped=attrs.map_state == X.IsViewable, state=state,
                          motif_decorations=decorations, pid=int(pid[0]) if pid else None,
                          depth=geo.depth)

    def close_window(self, wid: int) -> None:
        """Asks the window manager to close the window (_NET_CLOSE_WINDOW), as a
        title-bar close button or a taskbar would."""
        self._client_message(wid, "_NET_CLOSE_WINDOW", [X.CurrentTime, 2, 0, 0, 0])

    def activate(self, wid: int) -> None:
        """Raise and focus through the window manager (_NET_ACTIVE_WINDOW, source: pager)."""
        self._client_message(wid, "_NET_ACTIVE_WINDOW", [2, X.CurrentTime, 0, 0, 0])

    def active_window(self) -> int | None:
        v = self._prop(self.root, "_NET_ACTIVE_WINDOW", Xatom.WINDOW)
        return int(v[0]) if v else None

    def _client_message(self, wid: int, atom: str, data: list[int]) -> None:
        ev = xevent.ClientMessage(window=self.x.create_resource_object("window", wid),
                                  client_type=self.atom(atom), data=(32, data))
        self.root.send_event(ev, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        self.x.flush()

    def key(self, keys: str, wid: int | None = None) -> None:
        """Types a key chord (xdotool syntax, e.g. "ctrl+q") through XTEST into the
        focused window, focusing `wid` through the window manager first."""
        env = {"DISPLAY": self.name, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if wid is not None:
            self.activate(wid)
            wait_until(lambda: self.active_window() == wid, 5.0, f"window {wid:#x} to get focus")
        subprocess.run(["xdotool", "key", "--clearmodifiers", keys], env=env, check=True, timeout=10)

    def screenshot(self, path: Path) -> Path:
        """The whole screen as PNG (ImageMagick's `import`)."""
        env = {"DISPLAY": self.name, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        subprocess.run(["import", "-window", "root", f"png:{path}"], env=env, check=True,
                       timeout=20, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return path


def pixel(png: Path, x: int, y: int) -> tuple[int, int, int]:
    """The RGB of one pixel of a PNG."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    pb = GdkPixbuf.Pixbuf.new_from_file(str(png))
    if not (0 <= x < pb.get_width() and 0 <= y < pb.get_height()):
        raise ValueError(f"({x},{y}) outside {pb.get_width()}x{pb.get_height()}")
    data = pb.get_pixels()
    off = y * pb.get_rowstride() + x * pb.get_n_channels()
    return data[off], data[off + 1], data[off + 2]


def _base_env(home: Path) -> dict[str, str]:
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "LANG": "C.UTF-8"}


def _read_line(fd: int, timeout: float, what: str) -> str:
    buf = b""
    deadline_left = timeout
    import time
    end = time.monotonic() + timeout
    while b"\n" not in buf:
        deadline_left = end - time.monotonic()
        if deadline_left <= 0:
            raise TimeoutError(f"timed out waiting for {what}")
        r, _, _ = select.select([fd], [], [], deadline_left)
        if not r:
            continue
        chunk = os.read(fd, 256)
        if not chunk:
            raise RuntimeError(f"EOF while waiting for {what}")
        buf += chunk
    return buf.split(b"\n", 1)[0].decode().strip()


