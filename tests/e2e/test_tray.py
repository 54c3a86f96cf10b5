"""The status-bar icon and its menu, driven over D-Bus the way a desktop panel
drives it (GetLayout, then Event(id, "clicked")), against the real binary."""
from __future__ import annotations

import os
import signal
import stat
import subprocess
from pathlib import Path

from Xlib import Xatom

from harness.procs import wait_until

LABELS = ["Show / Hide", "New Window", "Refresh", "Always on Top", "Change Token", "Quit"]
TOKEN = "tok-e2e-tray"
ABOVE = "_NET_WM_STATE_ABOVE"


# --- helpers --------------------------------------------------------------------
def start_with_tray(app, tray_watcher) -> str:
    app.start()
    app.wait_window("main")
    return tray_watcher.wait_item()


def click(tray_watcher, item: str, label: str) -> None:
    tray_watcher.click(item, label)


def wait_mapped(app, want: dict[str, bool]):
    """Waits until each role's X11 map state (IsViewable) is as given."""
    def check():
        app._alive()
        ws = {w.role: w for w in app.windows()}
        return ws if all(r in ws and ws[r].mapped == m for r, m in want.items()) else None
    return wait_until(check, 10, f"map states {want}")


def wait_above(app, want: dict[str, bool]):
    """Waits until each role's _NET_WM_STATE_ABOVE is as given."""
    def check():
        app._alive()
        ws = {w.role: w for w in app.windows()}
        return ws if all(r in ws and ws[r].above == a for r, a in want.items()) else None
    return wait_until(check, 10, f"always-on-top states {want}")


def wm_state(app, role: str, add: bool, name: str) -> None:
    """Changes a _NET_WM_STATE flag through the window manager, as a pager does."""
    w = app.window(role)
    d = app.display
    d._client_message(w.id, "_NET_WM_STATE", [1 if add else 0, d.atom(name), 0, 2, 0])


def minimize(app, role: str) -> None:
    """Minimizes through the window manager (WM_CHANGE_STATE IconicState)."""
    w = app.window(role)
    env = {"DISPLAY": app.display.name, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    subprocess.run(["xdotool", "windowminimize", str(w.id)], env=env, check=True, timeout=10)


def icon_file(tray_watcher, item: str) -> Path:
    props = tray_watcher.item_props(item)
    name = props["IconName"]
    if name.startswith("/"):
        return Path(name)
    return Path(props["IconThemePath"]) / f"{name}.png"


def net_wm_icon_32(app, role: str) -> bytes:
    """The 32x32 entry of the window's _NET_WM_ICON, as RGBA bytes."""
    w = app.window(role)
    data = app.display._prop(app.display.x.create_resource_object("window", w.id), "_NET_WM_ICON",
                             Xatom.CARDINAL)
    assert data is not None, "the window has no _NET_WM_ICON"
    data, i = list(data), 0
    while i + 2 <= len(data):
        width, height = data[i], data[i + 1]
        pixels = data[i + 2:i + 2 + width * height]
        if (width, height) == (32, 32):
            out = bytearray()
            for argb in pixels:
                out += bytes(((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF, (argb >> 24) & 0xFF))
            return bytes(out)
        i += 2 + width * height
    raise AssertionError("no 32x32 entry in _NET_WM_ICON")


def png_rgba(path: Path) -> tuple[int, int, bool, bytes]:
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    pb = GdkPixbuf.Pixbuf.new_from_file(str(path))
    w, h, n, stride = pb.get_width(), pb.get_height(), pb.get_n_channels(), pb.get_rowstride()
    raw = pb.get_pixels()
    rows = b"".join(raw[y * stride:y * stride + w * n] for y in range(h))
    return w, h, pb.get_has_alpha(), rows


# --- tests ----------------------------------------------------------------------
def test_item_menu_and_icon_file_then_quit_with_hidden_windows(app, tray_watcher, session):
    item = start_with_tray(app, tray_watcher)

    # The registered item and its six plain entries, in order.
    props = tray_watcher.item_props(item)
    assert props["Status"] == "Active"
    assert props.get("XAyatanaLabel", "") == "", "no text beside the image"
    root = tray_watcher.menu(item)
    assert [c.label for c in root.children] == LABELS, "six entries, no separators"
    for entry in root.children:
        assert entry.enabled and entry.visible, entry.props
        assert not entry.children and entry.props.get("children-display", "") == "", entry.props
        for plain in ("toggle-type", "icon-name", "icon-data", "shortcut"):
            assert not entry.props.get(plain), f"{entry.label}: {plain}={entry.props.get(plain)!r}"

    # The image: a PNG in a private folder of the app under XDG_RUNTIME_DIR,
    # the default window icon in full colour.
    png = icon_file(tray_watcher, item)
    folder = png.parent
    assert folder.parent == session.runtime, png
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    width, height, alpha, rgba = png_rgba(png)
    assert (width, height, alpha) == (32, 32, True)
    assert rgba == net_wm_icon_32(app, "main"), "the tray image is the window icon"
    coloured = sum(1 for i in range(0, len(rgba), 4)
                   if rgba[i + 3] and max(rgba[i:i + 3]) - min(rgba[i:i + 3]) > 24)
    assert coloured > 0, "the image is not a grey template"

    # Quit with every window hidden: a normal end, and the folder is gone.
    click(tray_watcher, item, "New Window")
    app.wait_window("overlay-1")
    click(tray_watcher, item, "Show / Hide")
    wait_mapped(app, {"main": False, "overlay-1": False})
    click(tray_watcher, item, "Quit")
    assert app.wait_exit(10) == 0, app.stderr()
    assert not folder.exists()


def test_session_end_by_signal_cleans_up_like_quit(app, tray_watcher):
    # A logout sends SIGTERM: the app ends normally and removes its icon files.
    item = start_with_tray(app, tray_watcher)
    folder = icon_file(tray_watcher, item).parent
    assert folder.exists()
    os.kill(app.pid, signal.SIGTERM)
    assert app.wait_exit(10) == 0, app.stderr()
    assert not folder.exists()


def test_icon_folder_failure_is_fatal(app, tray_watcher, session, tmp_path):
    # XDG_RUNTIME_DIR naming a plain file: the icon's folder cannot be made.
    blocker = tmp_path / "not-a-dir"
    blocker.write_text("")
    env = app.env
    app.env = lambda with_display=True: env(with_display) | {"XDG_RUNTIME_DIR": str(blocker)}
    app.start()
    assert app.wait_exit(10) == 101
    err = app.stderr()
    assert "error while running tavrine desktop" in err and "status-bar icon" in err, err
    assert tray_watcher.items() == []


def test_new_window_twice_then_change_token_leaves_login_3_and_no_token(app, tray_watcher, session, service):
    session.secret_store(TOKEN)
    item = start_with_tray(app, tray_watcher)
    click(tray_watcher, item, "New Window")
    click(tray_watcher, item, "New Window")
    app.wait_windows({"main", "overlay-1", "overlay-2"})
    # A stored token: main hands over through its login page, the new windows
    # open on the overlay page; the service sees all three.
    wait_until(lambda: len(service.requests("/desktop")) >= 3 or None, 10, "three overlay page loads")
    assert {r.params["bridge_token"][0] for r in service.requests("/desktop")} == {TOKEN}
    # One of them hidden: it is replaced all the same.
    minimize(app, "overlay-1")
    click(tray_watcher, item, "Show / Hide")  # hides main and overlay-2, shows overlay-1
    wait_mapped(app, {"main": False, "overlay-1": True, "overlay-2": False})

    click(tray_watcher, item, "Change Token")
    app.wait_windows({"login-3"})
    wait_until(lambda: [w.role for w in app.windows()] == ["login-3"] or None, 10,
               "the old windows, hidden ones included, to close")
    assert session.secret_lookup() is None
    assert app.running()


def test_show_hide_swaps_each_window_by_what_the_window_system_says(app, tray_watcher):
    item = start_with_tray(app, tray_watcher)
    click(tray_watcher, item, "New Window")
    app.wait_window("overlay-1")

    # Minimized by the window manager: GTK still calls it shown, X11 does not.
    minimize(app, "overlay-1")
    wait_mapped(app, {"main": True, "overlay-1": False})
    click(tray_watcher, item, "Show / Hide")
    ws = wait_mapped(app, {"main": False, "overlay-1": True})
    wait_until(lambda: app.display.active_window() == ws["overlay-1"].id or None, 10,
               "the shown window to get the focus")

    click(tray_watcher, item, "Show / Hide")
    ws = wait_mapped(app, {"main": True, "overlay-1": False})
    wait_until(lambda: app.display.active_window() == ws["main"].id or None, 10,
               "the shown window to get the focus")
    # Hiding does not change the always-on-top setting.
    assert ws["main"].above, ws["main"].state

    # Every window out of sight: each is shown again.
    minimize(app, "main")
    wait_mapped(app, {"main": False, "overlay-1": False})
    click(tray_watcher, item, "Show / Hide")
    wait_mapped(app, {"main": True, "overlay-1": True})


def test_always_on_top_flips_each_window_by_its_window_manager_state(app, tray_watcher):
    item = start_with_tray(app, tray_watcher)
    click(tray_watcher, item, "New Window")
    app.wait_window("overlay-1")
    wait_above(app, {"main": True, "overlay-1": True})

    click(tray_watcher, item, "Always on Top")
    wait_above(app, {"main": False, "overlay-1": False})
    click(tray_watcher, item, "Always on Top")
    wait_above(app, {"main": True, "overlay-1": True})

    # Taken off the top by the window manager, not by us: the next flip starts
    # from what the window manager says.
    wm_state(app, "overlay-1", add=False, name=ABOVE)
    wait_above(app, {"main": True, "overlay-1": False})
    click(tray_watcher, item, "Always on Top")
    wait_above(app, {"main": False, "overlay-1": True})

    # Off the top, hidden and shown again: still off the top.
    click(tray_watcher, item, "Show / Hide")
    wait_mapped(app, {"main": False, "overlay-1": False})
    click(tray_watcher, item, "Show / Hide")
    ws = wait_mapped(app, {"main": True, "overlay-1": True})
    assert not ws["main"].above and ws["overlay-1"].above, (ws["main"].state, ws["overlay-1"].state)


def test_refresh_loads_each_window_again_at_its_address(app, tray_watcher, session, service):
    session.secret_store(TOKEN)
    probe = service.add_probe("/desktop", "return location.search")
    item = start_with_tray(app, tray_watcher)
    first = service.wait_report(probe)
    assert first["ok"] and "mode=overlay" in first["value"], first

    click(tray_watcher, item, "Refresh")
    wait_until(lambda: len(service.requests("/desktop")) == 2 or None, 10, "a second /desktop request")
    a, b = service.requests("/desktop")
    assert a.query == b.query and a.params["bridge_token"] == [TOKEN]
    assert [w.role for w in app.windows()] == ["main"]
