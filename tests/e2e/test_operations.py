"""Shell operations and the key-value store, called by a page of the service
through the bridge of the real app."""
from __future__ import annotations

import json
import os
import queue
import threading
from pathlib import Path

import pytest

from harness.app import App
from harness.procs import wait_until
from harness.service import Response

TOKEN = "tok-operations"
APP_ID = "app.tavrine.desktop"

# The overlay stand-in runs this driver: it learns its own window's label
# (by sending an event to every window and keeping what comes back to it),
# then runs the snippets the test hands it, each as the body of an async
# function of `t` (the bridge global), and posts back what they returned.
DRIVER = r"""
  if (!await waitForBridge(5000)) throw new Error('no bridge');
  const t = window.tavrine;
  window.__seen = [];
  const label = await new Promise((resolve, reject) => {
    t.event.listen('whoami', (e) => resolve(e.payload))
      .then(() => t.window.list())
      .then((labels) => Promise.all(labels.map((l) => t.event.emitTo(l, 'whoami', l))))
      .catch(reject);
  });
  const AsyncFunction = (async () => {}).constructor;
  const q = '?label=' + encodeURIComponent(label);
  for (;;) {
    const step = await (await fetch('/next' + q, {cache: 'no-store'})).json();
    if (step.stop) break;
    if (!step.js) continue;
    let out;
    try {
      const value = await new AsyncFunction('t', step.js)(t);
      out = {ok: true, value: value === undefined ? null : value};
    } catch (e) {
      out = {ok: false, error: (e instanceof Error) ? String(e) : e};
    }
    await fetch('/result' + q, {method: 'POST', body: JSON.stringify(out)});
  }
  return label;
"""


class PageError(Exception):
    pass


class Pages:
    """Hands snippets to the driver pages, by window label."""

    def __init__(self, service):
        self._lock = threading.Lock()
        self._steps: dict[str, queue.Queue] = {}
        self._results: dict[str, queue.Queue] = {}
        self._seen: set[str] = set()
        self._service = service
        service.route("/next", self._next)
        service.route("/result", self._result)
        service.add_probe("/desktop", DRIVER, name="driver")

    def _queues(self, label: str) -> tuple[queue.Queue, queue.Queue]:
        with self._lock:
            self._seen.add(label)
            return (self._steps.setdefault(label, queue.Queue()),
                    self._results.setdefault(label, queue.Queue()))

    def _next(self, req) -> Response:
        steps, _ = self._queues(req.params.get("label", [""])[0])
        try:
            step = steps.get(timeout=2)
        except queue.Empty:
            step = {}
        return Response(200, json.dumps(step).encode(),
                        {"Content-Type": "application/json", "Cache-Control": "no-store"})

    def _result(self, req) -> Response:
        _, results = self._queues(req.params.get("label", [""])[0])
        results.put(json.loads(req.body))
        return Response(204, b"", {})

    def forget(self) -> None:
        """For a new app: new queues, so a poll of the old page cannot take a step."""
        with self._lock:
            self._seen.clear()
            self._steps.clear()
            self._results.clear()

    def wait(self, label: str, timeout: float = 20) -> None:
        try:
            wait_until(lambda: label in self._seen, timeout, f"the driver page in window {label!r}")
        except TimeoutError as e:
            seen = [(r.host, r.path, r.query[:40]) for r in self._service.requests()]
            raise TimeoutError(f"{e}; reports {self._service.reports()}; requests {seen}") from None

    def run(self, label: str, js: str, timeout: float = 15):
        steps, results = self._queues(label)
        steps.put({"js": js})
        try:
            out = results.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"window {label!r} did not answer {js!r} within {timeout}s") from None
        if not out["ok"]:
            raise PageError(out["error"])
        return out["value"]

    def invoke(self, label: str, name: str, args: dict | None = None):
        return self.run(label, f"return await t.invoke({json.dumps(name)}, {json.dumps(args or {})});")

    def refusal(self, label: str, name: str, args: dict | None = None) -> str:
        with pytest.raises(PageError) as e:
            self.invoke(label, name, args)
        return str(e.value)


@pytest.fixture
def pages(service, session):
    session.secret_store(TOKEN)  # the login page hands over to /desktop at once
    return Pages(service)


def start(app, pages, label="main"):
    app.start()
    app.wait_window(label)
    pages.wait(label)


def test_each_area_answers_through_the_bridge(app, pages, session):
    start(app, pages)
    main = app.window("main")

    info = pages.run("main", """return {name: await t.app.name(), version: await t.app.version(),
        id: await t.app.identifier(), shell: await t.app.shellVersion(), format: await t.app.packageFormat(),
        listener: await t.app.listen('window-destroyed', () => {})};""")
    assert info["name"] == "Tavrine" and info["version"] == "0.1.0" and info["shell"] == "0.1.0"
    assert info["id"] == APP_ID and info["format"] == "none"
    assert isinstance(info["listener"], int)

    p = pages.run("main", """return [await t.path.resolveDirectory('appData'),
        await t.path.resolveDirectory('home'), await t.path.join('a', '../b', 'c.txt'),
        await t.path.normalize('/x//y/./z/..'), await t.path.basename('/a/b.json', '.json'),
        await t.path.dirname('/a/b.json'), await t.path.extname('/a/b.tar.gz'),
        await t.path.isAbsolute('a/b'), await t.path.resolve('/r', 'q')];""")
    assert p == [f"{session.data}/{APP_ID}", str(session.home), "b/c.txt", "/x/y", "b", "/a", ".gz", False, "/r/q"]

    # A 2x1 image from pixels, a 1x1 PNG from bytes, then a handle closed.
    img = pages.run("main", """
        const a = await t.image.fromRgba(new Uint8Array([255, 0, 0, 255, 0, 0, 255, 128]), 2, 1);
        const png = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg=='), (c) => c.charCodeAt(0));
        const b = await t.image.fromBytes(png);
        const out = {a: a, sizeA: await t.image.size(a), rgbaA: Array.from(await t.image.rgba(a)),
                     sizeB: await t.image.size(b)};
        await t.resources.close(a);
        try { await t.image.size(a); out.afterClose = 'still open'; } catch (e) { out.afterClose = e; }
        try { await t.image.fromRgba([1, 2, 3], 1, 1); } catch (e) { out.badRgba = e; }
        return out;""")
    assert img["sizeA"] == {"width": 2, "height": 1}
    assert img["rgbaA"] == [255, 0, 0, 255, 0, 0, 255, 128]
    assert img["sizeB"] == {"width": 1, "height": 1}
    assert img["afterClose"] == f"resource {img['a']} is not open in this window"
    assert "must hold width * height * 4 bytes" in img["badRgba"]

    views = pages.run("main", """return {list: await t.webview.list(), size: await t.webview.size(),
        position: await t.webview.position()};""")
    assert views == {"list": [{"label": "main", "windowLabel": "main"}],
                     "size": {"width": 400, "height": 600}, "position": {"x": 0, "y": 0}}

    q = pages.run("main", """const w = t.window; return {
        list: await w.list(), monitors: await w.availableMonitors(), current: await w.currentMonitor(),
        primary: await w.primaryMonitor(), at: await w.monitorFromPoint(10, 10), cursor: await w.cursorPosition(),
        innerPosition: await w.innerPosition(), outerPosition: await w.outerPosition(),
        innerSize: await w.innerSize(), outerSize: await w.outerSize(), scale: await w.scaleFactor(),
        theme: await w.theme(), title: await w.title(), onTop: await w.isAlwaysOnTop(),
        closable: await w.isClosable(), decorated: await w.isDecorated(), enabled: await w.isEnabled(),
        focused: await w.isFocused(), fullscreen: await w.isFullscreen(), maximizable: await w.isMaximizable(),
        maximized: await w.isMaximized(), minimizable: await w.isMinimizable(), minimized: await w.isMinimized(),
        resizable: await w.isResizable(), visible: await w.isVisible()};""")
    screen = {"position": {"x": 0, "y": 0}, "size": {"width": 1280, "height": 1024}}
    assert q["list"] == ["main"]
    assert len(q["monitors"]) == 1 and {k: q["monitors"][0][k] for k in screen} == screen
    assert q["current"] == q["monitors"][0] and q["at"] == q["monitors"][0]
    assert q["innerPosition"] == {"x": main.x, "y": main.y}
    assert q["innerSize"] == {"width": main.width, "height": main.height} == {"width": 400, "height": 600}
    assert q["outerSize"]["width"] >= 400 and q["outerSize"]["height"] >= 600
    assert set(q["cursor"]) == {"x", "y"}
    assert q["scale"] == 1 and q["theme"] in ("light", "dark") and q["title"] == "Tavrine"
    assert (q["onTop"], q["decorated"], q["enabled"], q["visible"]) == (True, False, True, True)
    assert (q["fullscreen"], q["maximized"], q["minimized"]) == (False, False, False)
    assert (q["resizable"], q["maximizable"], q["closable"], q["minimizable"]) == (True, True, True, True)

    # The drag-region toggle really maximizes, and back.
    pages.run("main", "await t.window.toggleMaximize();")
    wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in app.window("main").state, 5, "maximized in X11")
    assert pages.run("main", "return await t.window.isMaximized();") is True
    pages.run("main", "await t.window.toggleMaximize();")
    wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" not in app.window("main").state, 5, "restored in X11")


@pytest.mark.parametrize("name,args", [
    ("window.set_size", {"value": {"width": 10, "height": 10}}),
    ("window.set_position", {"value": {"x": 0, "y": 0}}),
    ("window.minimize", {}),
    ("window.create", {"label": "x"}),
    ("webview.set_zoom", {"value": 2}),
    ("no.such.operation", {}),
])
def test_operations_outside_the_table_stay_refused(app, pages, name, args):
    start(app, pages)
    before = app.window("main")
    assert pages.refusal("main", name, args) == f"Command {name} not allowed by ACL"
    after = app.window("main")
    assert (after.width, after.height, after.x, after.y) == (before.width, before.height, before.x, before.y)


def test_window_actions_show_in_x11(app, pages):
    start(app, pages)
    pages.run("main", "await t.window.setAlwaysOnTop(false);")
    wait_until(lambda: not app.window("main").above, 5, "keep-above cleared in X11")
    assert pages.run("main", "return await t.window.isAlwaysOnTop();") is False
    pages.run("main", "await t.window.setAlwaysOnTop(true);")
    wait_until(lambda: app.window("main").above, 5, "keep-above set in X11")

    pages.run("main", "await t.window.hide();")
    wait_until(lambda: not app.window("main").mapped, 5, "the window unmapped")
    assert pages.run("main", "return await t.window.isVisible();") is False
    pages.run("main", "await t.window.show();")
    wait_until(lambda: app.window("main").mapped, 5, "the window mapped again")
    assert pages.run("main", "return await t.window.isVisible();") is True
    assert "invalid args for command window.set_always_on_top" in pages.refusal(
        "main", "window.set_always_on_top", {"value": "yes"})


def test_focus_and_events_between_two_windows(app, pages, tray_watcher):
    start(app, pages)
    item = tray_watcher.wait_item()
    tray_watcher.click(item, "New Window")
    second = app.wait_window("overlay-1")
    pages.wait("overlay-1")
    wait_until(lambda: app.display.active_window() == second.id, 5, "the new window focused")

    pages.run("main", "await t.window.setFocus();")
    wait_until(lambda: app.display.active_window() == app.window("main").id, 5, "main focused by its page")
    assert pages.run("main", "return await t.window.isFocused();") is True

    listen = """window.__seen = []; return await t.event.listen('ping', (e) => window.__seen.push(
                  {event: e.event, payload: e.payload, source: e.source}));"""
    main_id = pages.run("main", listen)
    pages.run("overlay-1", listen)
    assert pages.run("overlay-1", "return await t.event.emit('ping', {n: 1, s: 'hé \"quoted\"'});") == 2
    assert pages.run("overlay-1", "return await t.event.emitTo('main', 'ping', [2]);") == 1
    seen = "return window.__seen;"
    want_first = {"event": "ping", "payload": {"n": 1, "s": 'hé "quoted"'}, "source": "overlay-1"}
    got = wait_until(lambda: (lambda s: s if len(s) == 2 else None)(pages.run("main", seen)), 5, "two pings in main")
    assert got == [want_first, {"event": "ping", "payload": [2], "source": "overlay-1"}]
    assert pages.run("overlay-1", seen) == [want_first]

    # Unlistened: main hears no more; an unknown target is an error.
    pages.run("main", f"await t.event.unlisten({main_id});")
    assert pages.run("overlay-1", "return await t.event.emit('ping', 3);") == 1
    assert "no window labelled" in pages.refusal("overlay-1", "event.emit_to", {"target": "nope", "event": "ping"})

    # An application listener hears of a window that goes.
    pages.run("main", """window.__gone = [];
        await t.app.listen('window-destroyed', (e) => window.__gone.push(e.payload));""")
    pages.run("main", "await t.window.close('overlay-1');")
    wait_until(lambda: app.window("overlay-1") is None, 5, "overlay-1 gone")
    wait_until(lambda: pages.run("main", "return window.__gone;") == [{"label": "overlay-1"}], 5,
               "main told of the closed window")


def test_store_survives_a_restart_and_stays_in_its_folder(app, pages, session, app_binary, display, tmp_path):
    data = Path(session.data) / APP_ID
    outside = Path(session.root) / "outside"
    outside.mkdir()
    data.mkdir(parents=True)
    os.symlink(outside, data / "escape")

    start(app, pages)
    saved = pages.run("main", """const s = 'prefs/settings.json';
        await t.store.load(s, {defaults: {volume: 1}});
        await t.store.set(s, 'volume', 7);
        await t.store.set(s, 'name', 'Zoë');
        await t.store.set(s, 'panel', {x: 10, open: true});
        await t.store.save(s);
        return await t.store.entries(s);""")
    assert saved == [["name", "Zoë"], ["panel", {"open": True, "x": 10}], ["volume", 7]]
    file = data / "prefs" / "settings.json"
    text = file.read_text(encoding="utf-8")
    assert text == json.dumps({"name": "Zoë", "panel": {"open": True, "x": 10}, "volume": 7},
                              indent=2, ensure_ascii=False, sort_keys=True) + "\n"

    for name in ["../escape.json", "/tmp/escape.json", "prefs/../../escape.json", "escape/inside.json"]:
        for op in ("store.set", "store.save"):
            err = pages.refusal("main", op, {"path": name, "key": "k", "value": 1})
            assert "refused" in err, (name, op, err)
    assert list(outside.iterdir()) == []
    assert [p for p in Path(session.root).rglob("*") if p.name in ("escape.json", "inside.json")] == []
    assert sorted(str(p.relative_to(data)) for p in data.rglob("*")) == ["escape", "prefs", "prefs/settings.json"]

    app.stop()
    pages.forget()
    again = App(app_binary, session, display, tmp_path / "again")
    try:
        again.start()
        again.wait_window("main")
        pages.wait("main")
        back = pages.run("main", """const s = 'prefs/settings.json';
            return [await t.store.getStore(s), await t.store.load(s), await t.store.get(s, 'volume'),
                    await t.store.get(s, 'name'), await t.store.length(s)];""")
        assert back == [None, "prefs/settings.json", 7, "Zoë", 3]
    finally:
        again.stop()
