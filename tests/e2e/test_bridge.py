"""The script bridge, the page commands and the access rules, seen from pages
that the real app shows in its start-up window.

How a page under test gets into the window: with a token stored, the login
page sends the window to https://tavrine.test/desktop?bridge_token=...; the
service answers there with the page under test, or redirects to it on another
host, scheme or port. Each page under test is a "puppet": it long-polls the
service for snippets of script, runs each one (an async function body) and
posts the outcome back, so one app start serves a whole series of checks and
the test can look at the keyring between them.
"""
from __future__ import annotations

import json
import re
import threading
from urllib.parse import quote

from harness.procs import wait_until
from harness.service import Request, Response, page

# Stored with secret-tool before start: it has to be read back byte for byte
# and needs encoding in the overlay address (blank, "+", "/", "=", "&", "%", "é").
TOKEN = "tk_9Az -._~ +/=&% é"
REFUSED_TEXT = "Command {} not allowed by ACL"
INVALID_KEY = "invalid invoke key"

PUPPET_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>puppet {name}</title></head><body>
<p>puppet {name}</p>
<script>
(function () {{
  const name = {name_json};
  const AsyncFunction = Object.getPrototypeOf(async function () {{}}).constructor;
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  (async () => {{
    for (;;) {{
      let job;
      try {{
        const r = await fetch('/puppet/next?name=' + encodeURIComponent(name), {{cache: 'no-store'}});
        if (r.status !== 200) continue;
        job = await r.json();
      }} catch (e) {{
        await pause(100);
        continue;
      }}
      let out;
      try {{
        const v = await new AsyncFunction(job.body)();
        out = {{ok: true, value: v === undefined ? null : v}};
      }} catch (e) {{
        out = {{ok: false, error: (e instanceof Error) ? String(e) : e}};
      }}
      out.seq = job.seq;
      out.href = location.href;
      // A beacon still goes out when the snippet has sent the page away.
      navigator.sendBeacon('/puppet/done', JSON.stringify(out));
    }}
  }})();
}})();
</script></body></html>
"""

# Races a promise against a pause: "none" when it neither resolved nor
# rejected in time (a dropped call is never answered).
ANSWER_OF = """
const answerOf = (p, ms) => Promise.race([
  Promise.resolve(p).then((v) => ({resolved: v === undefined ? null : v}),
                          (e) => ({rejected: String(e)})),
  new Promise((r) => setTimeout(() => r('none'), ms))]);
"""


class Puppets:
    """Pages, served by the test service, that run script sent by the test."""

    def __init__(self, service):
        self._cv = threading.Condition()
        self._jobs: dict[str, list[dict]] = {}
        self._results: dict[int, dict] = {}
        self._polled: set[str] = set()
        self._seq = 0
        service.route("/puppet/next", self._next)
        service.route("/puppet/done", self._done)

    def page(self, name: str):
        """A route handler serving the puppet `name`."""
        return page(PUPPET_PAGE.format(name=name, name_json=json.dumps(name)))

    def run(self, name: str, body: str, timeout: float = 10.0) -> dict:
        """Runs `body` (inside an async function) in puppet `name`, once it is up;
        gives {ok, value|error, href}."""
        with self._cv:
            if not self._cv.wait_for(lambda: name in self._polled, timeout):
                raise TimeoutError(f"puppet {name!r} did not come up within {timeout}s")
            self._seq += 1
            seq = self._seq
            self._jobs.setdefault(name, []).append({"seq": seq, "body": body})
            self._cv.notify_all()
            if not self._cv.wait_for(lambda: seq in self._results, timeout):
                raise TimeoutError(f"puppet {name!r} did not answer within {timeout}s: {body[:80]!r}")
            return self._results.pop(seq)

    def _next(self, req: Request) -> Response:
        name = req.params.get("name", [""])[0]
        with self._cv:
            self._polled.add(name)
            self._cv.notify_all()
            # Long poll, short enough that a page gone away frees its thread soon.
            if self._cv.wait_for(lambda: self._jobs.get(name), 2.0):
                job = self._jobs[name].pop(0)
                return Response(200, json.dumps(job).encode(),
                                {"Content-Type": "application/json", "Cache-Control": "no-store"})
        return Response(204, b"", {"Cache-Control": "no-store"})

    def _done(self, req: Request) -> Response:
        out = json.loads(req.body)
        with self._cv:
            self._results[out["seq"]] = out
            self._cv.notify_all()
        return Response(204, b"")


def overlay_query(token: str) -> str:
    # Unreserved characters stay, every other UTF-8 byte becomes %XX (upper case).
    return "bridge_token=" + quote(token.encode(), safe="-._~") + "&mode=overlay"


def invoke(cmd: str, args: dict | None = None) -> str:
    return f"return await window.tavrine.invoke({json.dumps(cmd)}, {json.dumps(args or {})});"


def invalid_key_lines(app) -> list[str]:
    return [line for line in app.stderr().splitlines() if INVALID_KEY in line]


def start_on(app, session, service, landing) -> None:
    """Stores TOKEN and starts the app. The start-up window ends on `landing`:
    a route handler serving /desktop itself, or an address /desktop redirects to."""
    session.secret_store(TOKEN)
    if isinstance(landing, str):
        service.redirect("/desktop", landing, host="tavrine.test")
    else:
        service.route("/desktop", landing, host="tavrine.test")
    app.start()


def test_admitted_page_runs_each_command(app, session, service):
    puppets = Puppets(service)
    served = []

    def desktop(req: Request) -> Response:
        served.append(req)
        return puppets.page(f"desktop{len(served)}")(req)

    start_on(app, session, service, desktop)

    got = puppets.run("desktop1", invoke("get_token"))
    assert got["ok"] and got["value"] == TOKEN, got
    assert served[0].query == overlay_query(TOKEN), "the login page handed over the stored token"

    saved = "saved by the page é"
    assert puppets.run("desktop1", invoke("save_token", {"token": saved}))["value"] is None
    assert session.secret_lookup() == saved.encode()
    assert len(session.secret_items()) == 1, "a save replaces the item, it does not add one"
    assert puppets.run("desktop1", invoke("get_token"))["value"] == saved

    for _ in range(2):  # clearing what is not there is no failure either
        cleared = puppets.run("desktop1", invoke("clear_token"))
        assert cleared["ok"] and cleared["value"] is None, cleared
        assert session.secret_lookup() is None
    assert puppets.run("desktop1", invoke("get_token"))["value"] is None

    nav_token = "nav/token é+1"
    nav = puppets.run("desktop1", invoke("navigate_to_overlay", {"token": nav_token}))
    assert nav["ok"] and nav["value"] is None, nav
    # The window itself moves: the next page it shows is the overlay address.
    moved = puppets.run("desktop2", "return location.href;")
    assert moved["value"] == "https://tavrine.test/desktop?" + overlay_query(nav_token)
    assert [r.query for r in served] == [overlay_query(TOKEN), overlay_query(nav_token)]
    assert served[1].scheme == "https" and served[1].port == 443
    assert session.secret_lookup() is None, "navigation stores nothing"
    assert "CRITICAL" not in app.stderr()


# Visited in this order in one window; each page calls all four commands.
PAGES = [
    # (address, admitted)
    ("https://a.b.tavrine.test/puppet/deep-subdomain", True),
    ("https://evil.test/puppet/other-host", False),
    ("https://eviltavrine.test/puppet/suffix-host", False),
    ("http://tavrine.test/puppet/plain-http", False),
    ("https://tavrine.test:8443/puppet/other-port", False),
    ("https://tavrine.test/puppet/service-host", True),
]

ALL_COMMANDS = """
const out = {};
const calls = {get_token: {}, save_token: {token: 'planted'}, clear_token: {},
               navigate_to_overlay: {token: 'planted'}};
for (const [cmd, args] of Object.entries(calls)) {
  try { out[cmd] = {ok: true, value: await window.tavrine.invoke(cmd, args)}; }
  catch (e) { out[cmd] = {ok: false, error: String(e)}; }
  if (cmd === 'get_token' && out[cmd].ok) break;  // admitted: leave the token alone
}
return out;
"""


def test_only_the_service_host_and_its_subdomains_over_https_may_call(app, session, service):
    puppets = Puppets(service)
    for url, _ in PAGES:
        service.route(re.sub(r"^\w+://[^/]+", "", url), puppets.page(url))
    start_on(app, session, service, PAGES[0][0])

    failures = []
    for i, (url, admitted) in enumerate(PAGES):
        got = puppets.run(url, ALL_COMMANDS)
        assert got["ok"] and got["href"] == url, got
        calls = got["value"]
        if admitted:
            expect = {"get_token": {"ok": True, "value": TOKEN}}
        else:
            expect = {cmd: {"ok": False, "error": REFUSED_TEXT.format(cmd)}
                      for cmd in ("get_token", "save_token", "clear_token", "navigate_to_overlay")}
            if TOKEN in json.dumps(got, ensure_ascii=False):
                failures.append(f"{url}: the token reached the page")
        if calls != expect:
            failures.append(f"{url}: {calls}")
        if i + 1 < len(PAGES):
            puppets.run(url, f"setTimeout(() => location.href = {json.dumps(PAGES[i + 1][0])}, 0);")

    assert not failures, "\n".join(failures)
    # Nothing a refused page tried had an effect.
    assert session.secret_lookup() == TOKEN.encode()
    assert len(service.requests("/desktop")) == 1, "no refused navigate_to_overlay moved the window"


def test_calls_without_the_invoke_key_are_dropped(app, session, service):
    puppets = Puppets(service)
    service.route("/puppet/frame", puppets.page("frame"), host="other.test")
    start_on(app, session, service, puppets.page("top"))
    assert puppets.run("top", invoke("get_token"))["value"] == TOKEN

    # A cross-origin frame inside the admitted page: no bridge global, and a
    # message it posts to the channel itself is never answered.
    puppets.run("top", """
      const f = document.createElement('iframe');
      f.src = 'https://other.test/puppet/frame';
      document.body.appendChild(f);""")
    frame = puppets.run("frame", ANSWER_OF + """
      const out = {tavrine: typeof window.tavrine};
      try { out.topTavrine = typeof window.top.tavrine; } catch (e) { out.topTavrine = 'blocked'; }
      const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavrine;
      out.channel = !!channel;
      if (channel)
        out.answer = await answerOf(channel.postMessage(
            {key: 'frame-guessed-key', cmd: 'get_token', args: {}}), 1500);
      return out;""")
    assert frame["ok"], frame
    assert frame["value"] == {"tavrine": "undefined", "topTavrine": "blocked", "channel": True,
                              "answer": "none"}
    lines = wait_until(lambda: invalid_key_lines(app), 5, "the invalid-key line of the frame's call")
    assert len(lines) == 1, lines

    # The top page itself, going around its bridge global: no key, or a
    # wrong one of the right shape.
    forged = puppets.run("top", ANSWER_OF + """
      const post = (m) => window.webkit.messageHandlers.tavrine.postMessage(m);
      return [await answerOf(post({cmd: 'get_token', args: {}}), 1500),
              await answerOf(post({key: '0123456789abcdef0123456789abcdef', cmd: 'get_token', args: {}}), 1500)];""")
    assert forged["ok"] and forged["value"] == ["none", "none"], forged
    lines = wait_until(lambda: len(invalid_key_lines(app)) == 3 and invalid_key_lines(app), 5,
                       "one invalid-key line per dropped call")
    for line in lines:
        assert line.startswith("[tavrine] "), line
        assert "frame-guessed-key" not in line and not re.search(r"[0-9a-f]{32}", line), line

    # The bridge still answers calls that carry the key, and the calls kept
    # unanswered go quietly with the window at the end.
    assert puppets.run("top", invoke("get_token"))["value"] == TOKEN
    app.key("ctrl+q")
    assert app.wait_exit(10) == 0
    assert "CRITICAL" not in app.stderr() and len(invalid_key_lines(app)) == 3
