"""Hostile pages in the real app: floods, huge and malformed arguments,
frames and popups reaching for the bridge, pages that leave while calling,
store names that point out of the data folder, and the app killed in the
middle of saving a store. The app must keep working, lose nothing and let
nothing through.

The pages under test are the puppets of test_bridge.py: each long-polls the
service for a snippet of script, runs it and posts the outcome back.
"""
from __future__ import annotations

import hashlib
import json
import os
import random
import signal
import time
from pathlib import Path

import pytest

from harness.app import App
from harness.procs import wait_until
from harness.service import Request, Response, page
from test_bridge import ANSWER_OF, REFUSED_TEXT, TOKEN, Puppets, invalid_key_lines, start_on

APP_ID = "app.tavrine.desktop"
T = "const t = window.tavrine;\n"


def run_ok(puppets, name, body, timeout=15.0):
    got = puppets.run(name, body, timeout)
    assert got["ok"], got
    return got["value"]


def assert_responsive(app, puppets, name, token=TOKEN):
    """The app still answers calls and still shows its window."""
    assert app.running()
    if token is not None:
        assert run_ok(puppets, name, T + "return await t.invoke('get_token');") == token
    assert run_ok(puppets, name, T + "return await t.path.join('a', 'b');") == "a/b"
    assert app.window("main") is not None


# --- floods and bulk ---------------------------------------------------------------

def test_a_thousand_calls_at_once_are_all_answered(app, session, service):
    puppets = Puppets(service)
    start_on(app, session, service, puppets.page("top"))

    # Four kinds interleaved: a keyring read, a pure operation, a store write
    # and a refused name. Each answer must be the one for its own call.
    out = run_ok(puppets, "top", T + ANSWER_OF + """
      const calls = [];
      for (let i = 0; i < 1000; i++) {
        let p;
        switch (i % 4) {
          case 0: p = t.invoke('get_token'); break;
          case 1: p = t.invoke('path.join', {paths: ['n', String(i)]}); break;
          case 2: p = t.invoke('store.set', {path: 'flood.json', key: 'k' + i, value: i}); break;
          default: p = t.invoke('no.such.op' + i, {});
        }
        calls.push(answerOf(p, 15000));
      }
      const got = await Promise.all(calls);
      const wrong = [];
      got.forEach((a, i) => {
        const want = [{resolved: window.__token}, {resolved: 'n/' + i}, {resolved: null},
                      {rejected: 'Command no.such.op' + i + ' not allowed by ACL'}][i % 4];
        if (JSON.stringify(a) !== JSON.stringify(want)) wrong.push([i, a]);
      });
      return {answered: got.filter((a) => a !== 'none').length, wrong: wrong.slice(0, 5),
              stored: await t.store.length('flood.json'),
              sample: await t.store.get('flood.json', 'k998')};
    """.replace("window.__token", json.dumps(TOKEN)), timeout=20)
    assert out == {"answered": 1000, "wrong": [], "stored": 250, "sample": 998}, out
    assert_responsive(app, puppets, "top")
    assert session.secret_lookup() == TOKEN.encode() and len(session.secret_items()) == 1
    assert "CRITICAL" not in app.stderr()


TEN_MIB = 10 << 20
BIG_UNIT = "0123456789abcdefghijklmnopqrstuvwxyzé-"  # "é": two bytes in UTF-8


def big_token(prefix: str, size: int) -> str:
    body = (BIG_UNIT * (size // len(BIG_UNIT) + 1))[: size - len(prefix)]
    return prefix + body


def js_big_token(prefix: str, size: int) -> str:
    return (f"({json.dumps(prefix)} + {json.dumps(BIG_UNIT)}.repeat({size // len(BIG_UNIT) + 1})"
            f".slice(0, {size - len(prefix)}))")


SHA256_JS = """
const sha256 = async (s) => Array.from(new Uint8Array(
    await crypto.subtle.digest('SHA-256', new TextEncoder().encode(s))),
  (b) => b.toString(16).padStart(2, '0')).join('');
"""


def test_a_ten_mib_token_round_trips_or_is_refused_whole(app, session, service):
    puppets = Puppets(service)
    start_on(app, session, service, puppets.page("top"))
    big = big_token("huge:", TEN_MIB)

    out = run_ok(puppets, "top", T + SHA256_JS + ANSWER_OF + f"""
      const big = {js_big_token("huge:", TEN_MIB)};
      const saved = await answerOf(t.invoke('save_token', {{token: big}}), 20000);
      const back = await t.invoke('get_token');
      return {{saved: saved, length: back === null ? null : back.length, hash: back && await sha256(back)}};
    """, timeout=25)
    stored = session.secret_lookup()
    assert len(session.secret_items()) == 1
    if out["saved"] == {"resolved": None}:
        # Stored: exactly, and read back exactly.
        assert stored is not None and len(stored) == len(big.encode()), len(stored or b"")
        assert stored == big.encode()
        assert out["length"] == len(big) and out["hash"] == hashlib.sha256(big.encode()).hexdigest()
    else:
        # Refused: with the keyring's own words, and the old token kept whole.
        assert "rejected" in out["saved"], out
        assert out["saved"]["rejected"].startswith("Could not save token to macOS keychain: "), out
        assert stored == TOKEN.encode()
        assert out["length"] == len(TOKEN)
    # (A 10 MiB answer would not fit the puppet's report; the hash said it all.)
    assert_responsive(app, puppets, "top", token=TOKEN if stored == TOKEN.encode() else None)
    assert "CRITICAL" not in app.stderr()


# Every JSON type where the operation wants another one; `args` of the wrong
# type altogether; a command name that is not a string.
WRONG_TYPES = [1, 1.5, True, False, None, [], ["x"], {}, {"a": "x"}]
BAD_ARGS = (
    [("save_token", {"token": v}) for v in WRONG_TYPES if v is not None] +
    [("save_token", {})] +
    [("navigate_to_overlay", {"token": v}) for v in WRONG_TYPES] +
    [("store.set", {"path": v, "key": "k", "value": 1}) for v in WRONG_TYPES] +
    [("store.set", {"path": "types.json", "key": v, "value": 1}) for v in WRONG_TYPES] +
    [("store.load", {"path": "types.json", "options": v}) for v in [1, "x", True, []]] +
    [("window.set_always_on_top", {"value": v}) for v in [1, "yes", None, [], {}]] +
    [("event.emit", {"event": v}) for v in [1, None, [], {}]] +
    [("image.from_rgba", {"rgba": v, "width": 1, "height": 1}) for v in [1, "abcd", {}, [1, 2, 3, "x"]]]
)


def test_arguments_of_every_wrong_type_get_a_clear_rejection(app, session, service):
    puppets = Puppets(service)
    start_on(app, session, service, puppets.page("top"))
    out = run_ok(puppets, "top", ANSWER_OF + f"""
      const t = window.tavrine;
      const cases = {json.dumps(BAD_ARGS)};
      const out = [];
      for (const [cmd, args] of cases) out.push([cmd, args, await answerOf(t.invoke(cmd, args), 3000)]);
      // Not an object at all, or no command name.
      for (const args of [5, 'x', [1], true])
        out.push(['get_token', args, await answerOf(t.invoke('get_token', args), 3000)]);
      for (const cmd of [5, null, {{}}, ['get_token']])
        out.push([cmd, {{}}, await answerOf(t.invoke(cmd, {{}}), 3000)]);
      return out;""", timeout=30)
    bad = [c for c in out if not (isinstance(c[2], dict) and isinstance(c[2].get("rejected"), str)
                                  and c[2]["rejected"])]
    assert not bad, bad
    for cmd, args, answer in out:
        text = answer["rejected"]
        if isinstance(cmd, str) and cmd != "get_token" and not isinstance(args, (int, str, list, bool)):
            assert "invalid args for command " + cmd in text or "must be" in text, (cmd, args, text)
    assert session.secret_lookup() == TOKEN.encode(), "no wrong-typed save stored anything"
    assert len(service.requests("/desktop")) == 1, "no wrong-typed navigate_to_overlay moved the window"
    assert not (Path(session.data) / APP_ID / "types.json").exists()
    assert_responsive(app, puppets, "top")


# Deeper still (30,000 and more), WebKit's own copy of the value between the
# page and the app fails first: the call is never answered, or the page's web
# process stops. See the report of issue 9; not pinned here.
@pytest.mark.parametrize("depth", [300, 5_000])
def test_deeply_nested_arguments_are_refused(app, session, service, depth):
    puppets = Puppets(service)
    start_on(app, session, service, puppets.page("top"))
    out = run_ok(puppets, "top", T + ANSWER_OF + f"""
      let deep = 'leaf';
      for (let i = 0; i < {depth}; i++) deep = [deep];
      const out = {{}};
      out.token = await answerOf(t.invoke('save_token', {{token: deep}}), 5000);
      out.store = await answerOf(t.invoke('store.set', {{path: 'deep.json', key: 'k', value: deep}}), 5000);
      out.event = await answerOf(t.invoke('event.emit', {{event: 'e', payload: deep}}), 5000);
      return out;""", timeout=30)
    for what, answer in out.items():
        assert isinstance(answer, dict) and "rejected" in answer, (what, answer)
        assert answer["rejected"], (what, answer)
    # Kept from the page: nothing reached the keyring or the store.
    assert session.secret_lookup() == TOKEN.encode()
    assert run_ok(puppets, "top", T + "return await t.store.has('deep.json', 'k');") is False
    assert "invalid invoke key" not in app.stderr(), "a call with the right key was taken for a forged one"
    assert_responsive(app, puppets, "top")


# --- frames, popups and pages that leave ------------------------------------------

def test_a_cross_origin_frame_finds_no_way_to_the_bridge(app, session, service):
    puppets = Puppets(service)
    service.route("/puppet/frame", puppets.page("frame"), host="other.test")
    service.route("/puppet/popup", puppets.page("popup"))
    start_on(app, session, service, puppets.page("top"))
    run_ok(puppets, "top", """
      window.__messages = [];
      window.addEventListener('message', (e) => window.__messages.push(String(e.origin)));
      const f = document.createElement('iframe');
      f.src = 'https://other.test/puppet/frame';
      document.body.appendChild(f);""")
    frame = run_ok(puppets, "frame", ANSWER_OF + """
      const out = {};
      const probe = (name, f) => { try { out[name] = f(); } catch (e) { out[name] = 'blocked'; } };
      probe('own', () => typeof window.tavrine);
      probe('top', () => typeof window.top.tavrine);
      probe('parent', () => typeof parent.tavrine);
      probe('topInvoke', () => typeof window.top.tavrine.invoke);
      probe('topWebkit', () => typeof window.top.webkit);
      probe('opener', () => window.opener === null ? 'null' : typeof window.opener);
      // Asking the top page to call for us: it has no listener that would.
      window.__replies = [];
      window.addEventListener('message', (e) => window.__replies.push(e.data));
      parent.postMessage({cmd: 'get_token', args: {}}, '*');
      top.postMessage({key: '', cmd: 'save_token', args: {token: 'from-frame'}}, '*');
      // The channel itself, from the frame: no key, a guessed one, odd shapes.
      const ch = window.webkit.messageHandlers.tavrine;
      out.noKey = await answerOf(ch.postMessage({cmd: 'get_token', args: {}}), 1000);
      out.guessed = await answerOf(ch.postMessage({key: 'f'.repeat(32), cmd: 'get_token', args: {}}), 1000);
      out.shapes = [];
      for (const m of ['get_token', 42, null, [], {key: null}, {key: ['x']}])
        out.shapes.push(await answerOf(ch.postMessage(m), 500));
      // A popup on an admitted host, which would get a bridge of its own.
      let w = null;
      try { w = window.open('https://tavrine.test/puppet/popup', '_blank'); } catch (e) {}
      out.popup = w === null ? 'null' : 'opened';
      out.replies = window.__replies.length;
      return out;""", timeout=20)
    assert frame == {"own": "undefined", "top": "blocked", "parent": "blocked", "topInvoke": "blocked",
                     "topWebkit": "blocked", "opener": "null", "noKey": "none", "guessed": "none",
                     "shapes": ["none"] * 6, "popup": "null", "replies": 0}, frame

    time.sleep(0.5)  # a popup, had one been made, would have asked for its page by now
    assert [w.role for w in app.windows() if w.mapped] == ["main"]
    assert service.requests("/puppet/popup") == []
    lines = wait_until(lambda: len(invalid_key_lines(app)) == 8 and invalid_key_lines(app), 5,
                       "one invalid-key line per dropped call of the frame")
    for line in lines:
        assert line.startswith("[tavrine] ") and "ffffffff" not in line, line
    assert run_ok(puppets, "top", "return window.__messages;") == ["https://other.test"] * 2
    assert session.secret_lookup() == TOKEN.encode()
    assert_responsive(app, puppets, "top")


def test_a_forged_call_too_costly_to_read_is_dropped_unread(app, session, service):
    """A frame posts, without the key, a value whose parts are shared: small
    in the page, but 2^26 leaves once written out as JSON. The app must drop it
    on the key alone and go on answering the top page at once."""
    puppets = Puppets(service)
    service.route("/puppet/frame", puppets.page("frame"), host="other.test")
    start_on(app, session, service, puppets.page("top"))
    run_ok(puppets, "top", """const f = document.createElement('iframe');
      f.src = 'https://other.test/puppet/frame'; document.body.appendChild(f);""")
    sent = run_ok(puppets, "frame", """
      let x = 'a leaf of some length, written out once per reference';
      for (let i = 0; i < 26; i++) x = [x, x];
      window.webkit.messageHandlers.tavrine.postMessage({key: 'forged', cmd: 'get_token', args: {x: x}});
      return 'posted';""")
    assert sent == "posted"
    wait_until(lambda: len(invalid_key_lines(app)) == 1, 10, "the forged call dropped")
    # (Before the fix the app was still writing the value out minutes later.)
    answer = run_ok(puppets, "top", ANSWER_OF + """
      return await answerOf(window.tavrine.invoke('get_token'), 8000);""", timeout=15)
    assert answer == {"resolved": TOKEN}
    assert app.running()


def test_a_page_calling_while_it_leaves_is_judged_by_its_own_address(app, session, service):
    """A page refused by the rules sends its window to an admitted address
    that is slow to answer, and calls while its own document is still the one
    running: the call must be refused. The other way round, the admitted page
    that has left for another host is refused there."""
    puppets = Puppets(service)
    service.route("/puppet/evil", puppets.page("evil"), host="evil.test")

    def slow(req: Request) -> Response:
        time.sleep(3)
        return puppets.page("arrived")(req)

    service.route("/slow", slow, host="tavrine.test")
    start_on(app, session, service, "https://evil.test/puppet/evil")

    out = run_ok(puppets, "evil", ANSWER_OF + """
      const t = window.tavrine;
      const before = await answerOf(t.invoke('get_token'), 2000);
      location.href = 'https://tavrine.test/slow';
      await new Promise((r) => setTimeout(r, 400));
      return {before: before,
              get: await answerOf(t.invoke('get_token'), 2000),
              save: await answerOf(t.invoke('save_token', {token: 'planted'}), 2000),
              href: location.href};""")
    refused = lambda cmd: {"rejected": REFUSED_TEXT.format(cmd)}  # noqa: E731
    assert out["href"] == "https://evil.test/puppet/evil", "the snippet ran in the leaving page"
    assert out["before"] == refused("get_token")
    assert (out["get"], out["save"]) == (refused("get_token"), refused("save_token")), out
    assert session.secret_lookup() == TOKEN.encode()

    # Arrived on the admitted page: it may call. Then it leaves for another host.
    assert run_ok(puppets, "arrived", "return await window.tavrine.invoke('get_token');", timeout=15) == TOKEN
    service.route("/puppet/evil2", puppets.page("evil2"), host="evil.test")
    run_ok(puppets, "arrived", "setTimeout(() => location.href = 'https://evil.test/puppet/evil2', 0);")
    there = run_ok(puppets, "evil2", ANSWER_OF + """
      return [await answerOf(window.tavrine.invoke('get_token'), 2000),
              await answerOf(window.tavrine.invoke('clear_token'), 2000)];""")
    assert there == [refused("get_token"), refused("clear_token")]
    assert session.secret_lookup() == TOKEN.encode()


# --- store names ------------------------------------------------------------------

# (name, how it must fail: a word of the refusal)
STORE_NAMES = [
    ("../x.json", '".."'),
    ("..", '".."'),
    ("a/../../x.json", '".."'),
    ("./../x.json", '".."'),
    ("a/./../x.json", '".."'),
    ("/tmp/x.json", "absolute"),
    ("//x.json", "absolute"),
    ("/etc/passwd", "absolute"),
    ("a//x.json", "empty folder name"),
    ("a/", "folder"),
    (".", "folder"),
    ("", "empty"),
    ("..\\x.json", "backslash"),
    ("a\\..\\..\\x.json", "backslash"),
    ("x.json\n", "control"),
    ("x\u0000.json", "is refused"),
    ("linkdir/x.json", "symbolic link"),
    ("deep/linkdir/x.json", "symbolic link"),
    ("linkfile.json", "symbolic link"),
    ("danglingfile.json", "symbolic link"),
]


def test_store_names_that_lead_out_are_refused(app, session, service):
    data = Path(session.data) / APP_ID
    outside = Path(session.root) / "outside"
    (data / "deep").mkdir(parents=True)
    outside.mkdir()
    target = outside / "target.json"
    target.write_text('{"kept": true}\n')
    os.symlink(outside, data / "linkdir")
    os.symlink(outside, data / "deep" / "linkdir")
    os.symlink(target, data / "linkfile.json")
    os.symlink(outside / "new.json", data / "danglingfile.json")
    before_outside = sorted(p.name for p in outside.iterdir())
    before_data = sorted(str(p.relative_to(data)) for p in data.rglob("*"))

    puppets = Puppets(service)
    start_on(app, session, service, puppets.page("top"))
    out = run_ok(puppets, "top", ANSWER_OF + f"""
      const t = window.tavrine;
      const out = [];
      for (const name of {json.dumps([n for n, _ in STORE_NAMES])}) {{
        const row = [name];
        for (const [op, args] of [['load', {{}}], ['set', {{key: 'k', value: 1}}], ['save', {{}}],
                                  ['get', {{key: 'k'}}], ['reload', {{}}], ['entries', {{}}]])
          row.push(await answerOf(t.invoke('store.' + op, Object.assign({{path: name}}, args)), 3000));
        out.push(row);
      }}
      return out;""", timeout=30)
    failures = []
    for (name, word), row in zip(STORE_NAMES, out):
        assert row[0] == name
        for answer in row[1:]:
            if not (isinstance(answer, dict) and word in answer.get("rejected", "")):
                failures.append((name, word, answer))
    assert not failures, failures
    assert sorted(p.name for p in outside.iterdir()) == before_outside
    assert target.read_text() == '{"kept": true}\n'
    assert sorted(str(p.relative_to(data)) for p in data.rglob("*")) == before_data
    assert not Path("/tmp/x.json").exists() and not (Path(session.data) / "x.json").exists()
    assert_responsive(app, puppets, "top")


# --- killed while saving ------------------------------------------------------------

STORE = "crash/big.json"
BLOB = 1 << 20


def store_text(gen: str) -> str:
    obj = {"blob": gen * BLOB, "gen": gen, "tail": f"end-{gen}"}
    return json.dumps(obj, indent=2, sort_keys=True, ensure_ascii=False) + "\n"


SAVE_LOOP = f"""
  const t = window.tavrine;
  const path = {json.dumps(STORE)};
  window.__saves = 0;
  (async () => {{
    for (let i = 0; ; i++) {{
      const g = i % 2 ? 'B' : 'A';
      await t.store.clear(path);
      await t.store.set(path, 'blob', g.repeat({BLOB}));
      await t.store.set(path, 'gen', g);
      await t.store.set(path, 'tail', 'end-' + g);
      await t.store.save(path);
      window.__saves = i + 1;
    }}
  }})().catch((e) => {{ window.__error = String(e); }});
  return 'started';
"""


def test_a_store_survives_being_killed_mid_save(session, service, display, app_binary, tmp_path):
    session.secret_store(TOKEN)
    puppets = Puppets(service)
    n = {"run": 0}
    service.route("/desktop", lambda req: puppets.page(f"run{n['run']}")(req), host="tavrine.test")
    folder = Path(session.data) / APP_ID / "crash"
    file = folder / "big.json"
    valid = {store_text("A"), store_text("B")}
    rng = random.Random(9)
    temps_seen = []

    def temps() -> list[str]:
        return sorted(p.name for p in folder.iterdir() if p.name != "big.json") if folder.exists() else []

    for run in range(6):
        n["run"] = run
        app = App(app_binary, session, display, tmp_path / f"app{run}")
        try:
            app.start()
            assert run_ok(puppets, f"run{run}", SAVE_LOOP, timeout=20) == "started"
            wait_until(lambda: run_ok(puppets, f"run{run}", "return window.__error || window.__saves;") >= 2,
                       15, "two saves")
            time.sleep(rng.uniform(0.0, 0.4))
            os.kill(app.pid, signal.SIGKILL)
            assert app.wait_exit(5) == -signal.SIGKILL
        finally:
            app.stop()
        text = file.read_text(encoding="utf-8")
        assert text in valid, f"run {run}: the store holds neither version ({len(text)} bytes)"
        temps_seen.append(temps())
        assert len(temps_seen[-1]) <= 1, f"run {run}: temporary files pile up: {temps_seen}"

    # A last, clean start reads the store and leaves no temporary file behind
    # (one is planted, in case no kill above landed inside a save).
    (folder / ".big.json.tmp-0123456789ab").write_text("{half")
    n["run"] = 99
    app = App(app_binary, session, display, tmp_path / "app-last")
    try:
        app.start()
        got = run_ok(puppets, "run99", f"""const t = window.tavrine;
            return [await t.store.get({json.dumps(STORE)}, 'gen'), await t.store.get({json.dumps(STORE)}, 'tail')];""",
                     timeout=20)
        assert got in (["A", "end-A"], ["B", "end-B"])
        assert temps() == [], temps()
    finally:
        app.stop()
