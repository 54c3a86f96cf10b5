"""The login page as the user meets it in the real app: what it shows, what
typing and clicking do, where the window goes, and the page's delivery
policy at work.

Screens are compared against committed references in reference/ (see
reference/README.md for the command that writes them). The page is read
through pixels only: the app gets no test hooks.
"""
from __future__ import annotations

import base64
import hashlib
import json
import os
import re
import subprocess
import time
from pathlib import Path
from urllib.parse import quote

import gi
import pytest
from Xlib import X

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402

from harness.procs import wait_until
from harness.service import Response

REFERENCE_DIR = Path(__file__).parent / "reference"
WRITE_REFERENCE = os.environ.get("TAVRINE_E2E_WRITE_REFERENCE") == "1"
REPO = Path(__file__).resolve().parents[2]

CARD = (0xFA, 0xFA, 0xFA)
TEAL = (0x0D, 0x7D, 0x6E)
OVERLAY_STAND_IN = (0x2E, 0x7D, 0x32)   # the service's /desktop page background
CARD_POINTS = [(16, 100), (16, 300), (16, 500), (384, 300), (200, 585)]
BUTTON_COLUMN = 80          # inside the button (280px wide, centred), outside the logo
CORNER = 14                 # the card's 12px rounded corners show what is behind the window


def near(rgb, want, tol=6):
    return all(abs(a - b) <= tol for a, b in zip(rgb, want))


def overlay_query(token: str) -> str:
    return "bridge_token=" + quote(token.encode(), safe="-._~") + "&mode=overlay"


# --- the screen ------------------------------------------------------------------

class Shot:
    """The window's client area as it is on the screen now (read straight from
    the X server: much faster than a screenshot tool, and the same pixels)."""

    def __init__(self, app, role: str = "main", name: str = "shot"):
        w = app.window(role)
        assert w is not None, f"no window {role!r}"
        self.width, self.height = w.width, w.height
        raw = app.display.root.get_image(w.x, w.y, w.width, w.height, X.ZPixmap, 0xFFFFFFFF).data
        rgb = bytearray(w.width * w.height * 3)   # the root's 24-bit visual keeps pixels as BGRX
        rgb[0::3], rgb[1::3], rgb[2::3] = raw[2::4], raw[1::4], raw[0::4]
        self._data = bytes(rgb)
        self.pb = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(self._data), GdkPixbuf.Colorspace.RGB,
                                                  False, 8, w.width, w.height, w.width * 3)
        self.path = app.log_dir / f"{name}-window.png"
        self.path.parent.mkdir(parents=True, exist_ok=True)
        self.pb.savev(str(self.path), "png", [], [])

    def px(self, x: int, y: int) -> tuple[int, int, int]:
        off = (y * self.width + x) * 3
        return self._data[off], self._data[off + 1], self._data[off + 2]

    def button_rows(self) -> tuple[int, int] | None:
        """First and last row of the Connect button: the longest teal run in a
        column that crosses the button but not the logo (the focused field's
        1px teal border makes runs of 1)."""
        best, start = None, None
        for y in range(self.height + 1):
            teal = y < self.height and near(self.px(BUTTON_COLUMN, y), TEAL, 4)
            if teal and start is None:
                start = y
            elif not teal and start is not None:
                if best is None or y - start > best[1] - best[0] + 1:
                    best = (start, y - 1)
                start = None
        return best if best and best[1] - best[0] >= 20 else None

    def error_box(self) -> tuple[int, int, int, int]:
        """Where the error line sits: the strip under the button."""
        rows = self.button_rows()
        assert rows, f"no Connect button in {self.path}"
        return (CORNER, rows[1] + 2, self.width - 2 * CORNER, 26)

    def red_pixels(self) -> int:
        x0, y0, w, h = self.error_box()
        return sum(1 for y in range(y0, y0 + h) for x in range(x0, x0 + w)
                   if (lambda p: p[0] > 150 and p[0] - p[1] > 60)(self.px(x, y)))


def _masked(pb, box=None):
    """A copy with the window's corners painted out, or just `box` (x, y, w, h)."""
    pb = pb.copy() if box is None else pb.new_subpixbuf(*box).copy()
    if box is None:
        w, h = pb.get_width(), pb.get_height()
        for x, y in ((0, 0), (w - CORNER, 0), (0, h - CORNER), (w - CORNER, h - CORNER)):
            pb.new_subpixbuf(x, y, CORNER, CORNER).fill(0xFF00FFFF)
    return pb


def differing_pixels(a, b, tmp: Path) -> int:
    """Pixels that differ by more than ImageMagick's 10% fuzz."""
    if (a.get_width(), a.get_height()) != (b.get_width(), b.get_height()):
        return a.get_width() * a.get_height()
    pa, pb = tmp.with_suffix(".a.png"), tmp.with_suffix(".b.png")
    a.savev(str(pa), "png", [], [])
    b.savev(str(pb), "png", [], [])
    r = subprocess.run(["compare", "-metric", "AE", "-fuzz", "10%", str(pa), str(pb), "null:"],
                       capture_output=True, text=True, timeout=20)
    return int(float(r.stderr.split()[0]))


_written: set[str] = set()


def matches_reference(shot: Shot, name: str, box: bool = False, limit: int = 0) -> tuple[bool, str]:
    """Compares the whole window (corners left out), or with `box` only the error
    strip, with reference/<name>.png."""
    ref_path = REFERENCE_DIR / f"{name}.png"
    assert ref_path.exists(), f"no reference {ref_path}: see {REFERENCE_DIR / 'README.md'}"
    ref = GdkPixbuf.Pixbuf.new_from_file(str(ref_path))
    if box:
        region = shot.error_box()
        a, b = _masked(shot.pb, region), _masked(ref, region)
    else:
        a, b = _masked(shot.pb), _masked(ref)
    n = differing_pixels(a, b, shot.path.with_name(f"{shot.path.stem}-vs-{name}{'-box' if box else ''}"))
    return n <= limit, f"{n} pixels differ from {ref_path} (limit {limit}); see {shot.path}"


# Caret blinking and text antialiasing: well below what a changed word or a
# moved element makes (a few hundred pixels at least).
WINDOW_LIMIT = 80
BOX_LIMIT = 12


def wait_screen(app, what: str, check, timeout: float = 10.0) -> Shot:
    """Looks at the window until `check(shot)` holds."""
    n = [0]

    def attempt():
        n[0] += 1
        shot = Shot(app, name=f"{what.replace(' ', '-')}-{n[0]}")
        return shot if check(shot) else None
    return wait_until(attempt, timeout, what, interval=0.2)


def assert_screen(app, name: str, box: bool = False, timeout: float = 10.0) -> Shot:
    """Waits for the window (or its error strip) to match reference/<name>.png:
    the page's 0.2s transitions may still be running when a state is reached."""
    if WRITE_REFERENCE and name not in _written:
        # Written once per run, from the state this test has reached, after
        # its transitions are surely over.
        _written.add(name)
        time.sleep(1.0)
        REFERENCE_DIR.mkdir(exist_ok=True)
        Shot(app, name=f"{name}-reference").pb.savev(str(REFERENCE_DIR / f"{name}.png"), "png", [], [])
    last = ["nothing compared"]

    def check(shot):
        ok, last[0] = matches_reference(shot, name, box, BOX_LIMIT if box else WINDOW_LIMIT)
        return ok
    try:
        return wait_screen(app, name, check, timeout)
    except TimeoutError:
        raise AssertionError(last[0]) from None


# --- input ---------------------------------------------------------------------------

def xdo(app, *args: str) -> None:
    env = {"DISPLAY": app.display.name, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    subprocess.run(["xdotool", *args], env=env, check=True, timeout=20)


def park_pointer(app) -> None:
    """Off every window, so nothing shows a hover state."""
    xdo(app, "mousemove", "1", "1")


def focus(app, role: str = "main") -> None:
    w = app.window(role)
    app.display.activate(w.id)
    wait_until(lambda: app.display.active_window() == w.id, 5.0, f"{role} to get the focus")


def type_text(app, text: str) -> None:
    focus(app)
    xdo(app, "type", "--delay", "20", text)


def click_at(app, x: int, y: int, role: str = "main") -> None:
    w = app.window(role)
    xdo(app, "mousemove", str(w.x + x), str(w.y + y), "click", "1")


def login_view(app) -> Shot:
    """Waits until the login view is drawn (card, focused field, button)."""
    app.wait_window("main")
    park_pointer(app)
    return wait_screen(app, "login view", lambda s: s.button_rows() and all(
        near(s.px(x, y), CARD) for x, y in CARD_POINTS))


def click_connect(app, shot: Shot) -> None:
    top, bottom = shot.button_rows()
    click_at(app, shot.width // 2, (top + bottom) // 2)


def assert_nothing_called(session, service) -> None:
    assert session.secret_lookup() is None
    assert service.requests("/desktop") == []


# --- tests ------------------------------------------------------------------------------

def test_first_start_shows_the_login_view(app, session, service):
    app.start()
    login_view(app)

    shot = assert_screen(app, "login")
    top, bottom = shot.button_rows()
    assert bottom - top + 1 in range(34, 42), "10px padding twice around one line of 13px text"
    assert near(shot.px(BUTTON_COLUMN, (top + bottom) // 2), TEAL, 2)
    # The field, 12px above, has the focus: its border turns teal (a 0.2s transition).
    wait_screen(app, "focused field", lambda s: near(s.px(200, top - 13), TEAL, 2))
    assert all(near(shot.px(x, y), CARD, 2) for x, y in CARD_POINTS)
    assert shot.red_pixels() == 0, "no error line at first"
    assert_nothing_called(session, service)


def _submit_enter(app, shot):
    focus(app)
    xdo(app, "key", "Return")


def _submit_click(app, shot):
    click_connect(app, shot)
    park_pointer(app)


SUBMITS = [_submit_enter, _submit_click]
SUBMIT_IDS = ["enter", "connect-button"]


@pytest.mark.parametrize("typed", ["", "   "], ids=["empty", "blanks"])
@pytest.mark.parametrize("submit", SUBMITS, ids=SUBMIT_IDS)
def test_a_blank_entry_is_refused_without_calling_anything(app, session, service, submit, typed):
    app.start()
    shot = login_view(app)
    if typed:
        type_text(app, typed)
    submit(app, shot)

    shot = assert_screen(app, "login-empty-error", box=True)
    assert shot.red_pixels() > 50
    assert_nothing_called(session, service)


@pytest.mark.parametrize("submit", SUBMITS, ids=SUBMIT_IDS)
def test_a_typed_token_is_trimmed_stored_and_handed_over(app, session, service, submit):
    token = "e2e-Token+/=&%_42"
    app.start()
    shot = login_view(app)
    type_text(app, f"  {token}   ")
    submit(app, shot)

    req = service.wait_request("/desktop", host="tavrine.test")
    assert (req.scheme, req.port, req.query) == ("https", 443, overlay_query(token))
    assert session.secret_lookup() == token.encode()
    wait_screen(app, "overlay page", lambda s: near(s.px(200, 300), OVERLAY_STAND_IN))


def test_a_failed_save_shows_its_message_keeps_the_entry_and_can_be_retried(app, session, service):
    token = "locked-out-7"
    session.lock_keyring()
    app.start()
    shot = login_view(app)
    type_text(app, f" {token} ")
    xdo(app, "key", "Return")

    shot = assert_screen(app, "login-save-failed", box=True)
    # The whole view: back on the login view, the field still holding the
    # entry as typed (14 masked characters, blanks included).
    shot = assert_screen(app, "login-save-failed")
    assert service.requests("/desktop") == []

    session.unlock_keyring()
    assert session.secret_lookup() is None
    # The field has the focus again: Enter retries.
    xdo(app, "key", "Return")
    req = service.wait_request("/desktop", host="tavrine.test")
    assert req.query == overlay_query(token)
    assert session.secret_lookup() == token.encode()


def test_a_second_start_with_a_stored_token_goes_straight_to_the_overlay(app, session, service):
    token = "stored é/1"
    session.secret_store(token)
    app.start()

    req = service.wait_request("/desktop", host="tavrine.test")
    assert req.query == overlay_query(token)
    app.wait_window("main")
    park_pointer(app)
    wait_screen(app, "overlay page", lambda s: near(s.px(200, 300), OVERLAY_STAND_IN))
    assert [w.role for w in app.windows()] == ["main"]
    assert session.secret_lookup() == token.encode()
    assert len(service.requests("/desktop")) == 1


def _drag(app, x: int, y: int, steps: int = 12) -> None:
    w = app.window("main")
    xdo(app, "mousemove", str(w.x + x), str(w.y + y), "mousedown", "1")
    for _ in range(steps):
        xdo(app, "sleep", "0.05", "mousemove_relative", "--", "6", "4")
    xdo(app, "mouseup", "1")


def test_the_card_moves_the_window_and_its_button_does_not(app, session, service):
    app.start()
    shot = login_view(app)
    top, bottom = shot.button_rows()
    before = app.window("main")

    _drag(app, shot.width // 2, (top + bottom) // 2)           # on the Connect button
    after_button = app.window("main")
    _drag(app, 16, 300)                                         # on the card's padding
    moved = wait_until(lambda: (lambda w: (w.x, w.y) != (before.x, before.y) and w)(app.window("main")),
                       5, "the window to move")

    assert (after_button.x, after_button.y) == (before.x, before.y)
    assert moved.x > before.x and moved.y > before.y, (before, moved)


# --- the served policy --------------------------------------------------------------

def _login_page_and_policy(service_host: str = "tavrine.test") -> tuple[str, str, str]:
    """The login page as the app serves it, and its policy: the configured
    policy plus the hash of the page's one inline script and a style nonce
    (rebuilt here from the sources, the way the app's delivery builds it)."""
    text = (REPO / "src/index.html").read_text()
    head, _, tld = service_host.rpartition(".")
    for k, v in (("__TAVRINE_SERVICE_HOST_HEAD__", head), ("__TAVRINE_SERVICE_HOST_TLD__", "." + tld),
                 ("__TAVRINE_SERVICE_HOST__", service_host)):
        text = text.replace(k, v)
    nonce = "4815162342"
    text = text.replace("__TAVRINE_STYLE_NONCE__", nonce)
    scripts = re.findall(r"<script>(.*?)</script>", text, re.S)
    assert len(scripts) == 1
    script = scripts[0]
    digest = base64.b64encode(hashlib.sha256(script.encode()).digest()).decode()
    config = json.loads((REPO / "desktop/config.json").read_text())
    directives = []
    for name, *sources in config["security"]["policy"]:
        sources = [s.replace("{serviceHost}", service_host).replace("{fontHost}", config["service"]["fontHost"])
                   for s in sources]
        if name == "script-src":
            sources += [f"'sha256-{digest}'"]
        if name == "style-src":
            sources += [f"'nonce-{nonce}'"]
        directives.append(" ".join([name, *sources]))
    return text, script, "; ".join(directives)


def test_an_inline_script_one_byte_off_its_hash_does_not_run(app, session, service):
    """The login page, served by the test service with the policy the app serves
    it with, in the app's window: first as built, then with one byte of its
    script changed (inside a comment, so only the hash tells them apart). With
    a token stored, a running script hands over to /desktop at once."""
    text, script, policy = _login_page_and_policy()
    changed = script.replace("Fire and forget", "Fire and Forget", 1)
    assert len(changed) == len(script) and sum(a != b for a, b in zip(script, changed)) == 1
    # Only for the test: the engine's violation reports tell when it has
    # decided about the script.
    headers = {"Content-Security-Policy": policy + "; report-uri /csp-report"}
    service.add_page("/as-built", text, headers=headers)
    service.add_page("/one-byte-off", text.replace(script, changed), headers=headers)
    order = iter(["/as-built", "/one-byte-off", "/unexpected"])
    service.route("/desktop", lambda req: Response(302, b"", {"Location": next(order),
                                                              "Cache-Control": "no-store"}),
                  host="tavrine.test")
    service.route("/csp-report", lambda req: Response(204, b""))
    session.secret_store("t1")
    app.start()

    # The app's login page -> /desktop -> /as-built, whose script runs and
    # hands over -> /desktop -> /one-byte-off, whose script is refused.
    service.wait_request("/one-byte-off")
    report = service.wait_request("/csp-report")
    body = json.loads(report.body)["csp-report"]
    assert body["document-uri"] == "https://tavrine.test/one-byte-off"
    assert body["violated-directive"].startswith("script-src")
    with pytest.raises(TimeoutError):
        service.wait_request("/unexpected", timeout=3)
    assert len(service.requests("/desktop")) == 2
    assert len(service.requests("/csp-report")) == 1, "the page as built runs under its policy"
