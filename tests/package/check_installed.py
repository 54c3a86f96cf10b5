#!/usr/bin/python3
"""Checks an installed tavrine-desktop the way a desktop sees it, then starts it
the way a launcher does and looks at its window the way a taskbar does.

Usage: check_installed.py CONFIG_JSON PREFIX LOG_DIR
  CONFIG_JSON  desktop/config.json the package was built from
  PREFIX       where the package put its files (/usr)
  LOG_DIR      logs of Xvfb, openbox, the bus, the keyring and the app

Run by run.sh, as root, after the package is installed. Exits non-zero with a
"FAIL:" line at the first check that does not hold.
"""
from __future__ import annotations

import json
import os
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from harness.app import App  # noqa: E402
from harness.procs import wait_until  # noqa: E402
from harness.session import Session  # noqa: E402
from harness.x11 import Display  # noqa: E402

import gi  # noqa: E402
gi.require_version("Gio", "2.0")
from gi.repository import Gio  # noqa: E402


class Failed(Exception):
    pass


def check(ok: bool, what: str) -> None:
    if not ok:
        raise Failed(what)
    print(f"ok: {what}")


def png_size(path: Path) -> tuple[int, int]:
    head = path.read_bytes()[:24]
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise Failed(f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


def check_files(config: dict, config_dir: Path, prefix: Path) -> Gio.DesktopAppInfo:
    identity = config["identity"]
    app_id = identity["identifier"]
    share = prefix / "share"
    desktop_path = share / "applications" / f"{app_id}.desktop"
    metainfo_path = share / "metainfo" / f"{app_id}.metainfo.xml"

    # The validators launchers and software centres trust.
    for argv in (["desktop-file-validate", str(desktop_path)],
                 # --no-net: the screenshot and homepage are not fetched here.
                 ["appstreamcli", "validate", "--no-net", str(metainfo_path)]):
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        sys.stdout.write(r.stdout + r.stderr)
        check(r.returncode == 0, f"{argv[0]} accepts {argv[-1]}")

    # The desktop entry, read with GLib's parser, the one GNOME's launcher uses.
    entry = Gio.DesktopAppInfo.new_from_filename(str(desktop_path))
    check(entry is not None, f"GLib parses {desktop_path}")
    check(entry.get_name() == identity["productName"], f"Name is {identity['productName']!r}")
    argv = shlex.split(entry.get_commandline() or "")
    check(len(argv) == 1, f"Exec has no arguments or field codes ({entry.get_commandline()!r})")
    binary = shutil.which(argv[0], path=os.environ.get("PATH"))
    check(binary == str(prefix / "bin" / argv[0]), f"Exec {argv[0]!r} is the installed {binary}")
    check(os.access(binary, os.X_OK), f"{binary} is executable")
    check(bool(entry.get_categories()), f"Categories: {entry.get_categories()}")
    icon = entry.get_string("Icon")
    check(icon == app_id, f"Icon is the application identifier {app_id!r}")
    check(bool(entry.get_startup_wm_class()), f"StartupWMClass: {entry.get_startup_wm_class()!r}")

    # Every PNG of the bundle is in the hicolor theme, at the size it really is.
    theme = share / "icons" / "hicolor"
    wanted = sorted(png_size(config_dir / p)[0] for p in config["bundle"]["icons"] if p.endswith(".png"))
    installed = sorted(theme.glob(f"*/apps/{icon}.png"))
    check(len(installed) == len(wanted), f"{len(wanted)} theme icons named {icon}.png ({[str(p) for p in installed]})")
    for p in installed:
        w, h = png_size(p)
        check(p.parent.parent.name == f"{w}x{h}", f"{p} is {w}x{h}")
    check(sorted(png_size(p)[0] for p in installed) == wanted, f"theme icon sizes {wanted} match the bundle's PNGs")

    # The AppStream metadata names this application and this version.
    root = ET.parse(metainfo_path).getroot()
    check(root.get("type") == "desktop-application" and root.findtext("id") == app_id,
          f"metainfo is the desktop-application {app_id!r}")
    check(root.findtext("name") == identity["productName"], "metainfo name is the product name")
    check(root.findtext("launchable[@type='desktop-id']") == desktop_path.name,
          f"metainfo launches {desktop_path.name}")
    check([r.get("version") for r in root.iter("release")] == [identity["version"]],
          f"metainfo has the one release {identity['version']!r}")
    check(root.find("content_rating") is not None and root.find("screenshots/screenshot/image") is not None,
          "metainfo has a content rating and a screenshot")
    return entry


def check_launch(entry: Gio.DesktopAppInfo, log_dir: Path) -> None:
    """Starts the Exec line of the entry on a desktop (Xvfb + openbox, a session
    bus with gnome-keyring) and finds the "main" window under the entry's class."""
    root = Path(tempfile.mkdtemp(prefix="tavrine-package-launch."))
    display = session = app = None
    try:
        display = Display(log_dir / "display", home=root)
        session = Session(root / "session")
        binary = shutil.which(shlex.split(entry.get_commandline())[0])
        app = App(Path(binary), session, display, log_dir / "app")
        app.start()
        # A cold WebKitGTK start on a busy two-core machine can take a while.
        main = app.wait_window("main", timeout=60)
        print(f"main window {main.id:#x}: class {main.wm_class}, title {main.title!r}, "
              f"{main.width}x{main.height}, state {main.state}")
        check(main.mapped, "the installed app shows its \"main\" window")
        wm_class = entry.get_startup_wm_class()
        check(len(main.wm_class) == 2 and main.wm_class[1] == wm_class,
              f"WM_CLASS class of \"main\" is StartupWMClass {wm_class!r}")

        # Launchers find the entry's icon by name through the icon theme.
        lookup = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk; "
                  "import sys; Gtk.init([]); i = Gtk.IconTheme.get_default().lookup_icon(sys.argv[1], 256, 0); "
                  "print(i.get_filename() if i else '')")
        found = subprocess.run(["/usr/bin/python3", "-c", lookup, entry.get_string("Icon")],
                               env=app.env(), capture_output=True, text=True, timeout=30).stdout.strip()
        check(found.endswith(f"/hicolor/256x256/apps/{entry.get_string('Icon')}.png"),
              f"the icon theme resolves Icon={entry.get_string('Icon')} at 256 px to {found!r}")

        # What a taskbar lists: the window manager's client list, with classes.
        env = {"DISPLAY": display.name, "PATH": os.environ["PATH"]}
        out = subprocess.run(["wmctrl", "-l", "-x"], env=env, capture_output=True, text=True,
                             timeout=10, check=True).stdout
        listed = {int(line.split()[0], 16): line.split()[2] for line in out.splitlines() if line.strip()}
        check(main.id in listed, "the window manager lists \"main\" among its clients")
        check(listed[main.id].split(".", 1)[1] == wm_class,
              f"taskbar class {listed[main.id]!r} groups under StartupWMClass {wm_class!r}")

        # Ctrl+Q is the standard quit: a clean end, exit status 0.
        app.key("ctrl+q", "main")
        status = app.wait_exit(15)
        check(status == 0, f"the installed app quits with status 0 (got {status})")
    except BaseException:
        if app is not None and app.proc is not None:
            sys.stdout.write("--- app stderr ---\n" + app.stderr())
        raise
    finally:
        for part in (app, session, display):
            if part is not None:
                (part.stop if part is app else part.close)()
        shutil.rmtree(root, ignore_errors=True)


def main() -> int:
    # run.sh ends us with SIGTERM when it is interrupted: unwind, so that the
    # finally blocks stop every process we started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    config_path, prefix, log_dir = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    config = json.loads(config_path.read_text())
    try:
        entry = check_files(config, config_path.parent, prefix)
        check_launch(entry, log_dir)
    except (Failed, TimeoutError, AssertionError) as e:
        print(f"FAIL: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
