"""The keyring failing under the running app: the Secret Service going away
and coming back, an item far larger than a token, and another program
writing the item while the app reads it."""
from __future__ import annotations

import hashlib
import os
import signal
import subprocess
import threading

import dbus

from harness.procs import wait_until
from harness.session import KEYRING_PASSWORD, TOKEN_ATTRS
from test_bridge import ANSWER_OF, TOKEN, Puppets, start_on
from test_hostile import SHA256_JS, big_token, js_big_token, run_ok

OPEN_FAILED = "Could not open macOS keychain: "
SECRETS = "org.freedesktop.secrets"


def kill_keyring(session) -> None:
    """Ends the Secret Service as a crash would: SIGKILL, no goodbye on the bus."""
    os.kill(session.keyring.pid, signal.SIGKILL)
    session.keyring.wait(5)
    wait_until(lambda: not session.bus.name_has_owner(SECRETS), 5, "the Secret Service to leave the bus")


def restart_keyring(session) -> None:
    """A new gnome-keyring-daemon on the same bus and the same keyring files."""
    session.keyring = session._start(["gnome-keyring-daemon", "--foreground", "--unlock",
                                      "--components=secrets"], "gnome-keyring-2", stdin=subprocess.PIPE)
    session.keyring.popen.stdin.write(KEYRING_PASSWORD)
    session.keyring.popen.stdin.close()
    wait_until(lambda: session.bus.name_has_owner(SECRETS), 10, "the Secret Service back on the bus")
    wait_until(session._default_collection_ready, 10, "the default keyring collection, unlocked")


CALLS = ANSWER_OF + """
  const t = window.tavrine;
  return {get: await answerOf(t.invoke('get_token'), 8000),
          save: await answerOf(t.invoke('save_token', {token: SAVED}), 8000),
          clear: await answerOf(t.invoke('clear_token'), 8000)};
"""


def test_the_secret_service_going_away_and_coming_back(app, session, service):
    puppets = Puppets(service)
    start_on(app, session, service, puppets.page("top"))
    assert run_ok(puppets, "top", "return await window.tavrine.invoke('get_token');") == TOKEN

    kill_keyring(session)
    for _ in range(2):  # and again: nothing is left half-open by the first failure
        out = run_ok(puppets, "top", CALLS.replace("SAVED", "'while-gone'"), timeout=30)
        assert out["get"] == {"resolved": None}, out
        for op in ("save", "clear"):
            assert "rejected" in out[op] and out[op]["rejected"].startswith(OPEN_FAILED), out
            assert len(out[op]["rejected"]) > len(OPEN_FAILED), "the status text is there"
    assert app.running() and app.window("main") is not None

    restart_keyring(session)
    # The item written before the crash is on disk; the app reaches the new
    # service without a restart of its own.
    assert session.secret_lookup() == TOKEN.encode()
    got = run_ok(puppets, "top", ANSWER_OF + """const t = window.tavrine;
        return [await answerOf(t.invoke('get_token'), 8000),
                await answerOf(t.invoke('save_token', {token: 'after-return'}), 8000),
                await answerOf(t.invoke('get_token'), 8000)];""", timeout=30)
    assert got == [{"resolved": TOKEN}, {"resolved": None}, {"resolved": "after-return"}], got
    assert session.secret_lookup() == b"after-return" and len(session.secret_items()) == 1
    assert run_ok(puppets, "top", "return await window.tavrine.invoke('clear_token');") is None
    assert session.secret_lookup() is None
    assert "CRITICAL" not in app.stderr()


MIB = 1 << 20


def store_over_dbus(session, data: bytes) -> None:
    """Stores the token item through the Secret Service API itself: `secret-tool
    store` keeps only the first 8 KiB of what it reads from stdin."""
    svc = session.bus.get_object(SECRETS, "/org/freedesktop/secrets")
    _out, plain = svc.OpenSession("plain", dbus.String("", variant_level=1),
                                  dbus_interface="org.freedesktop.Secret.Service")
    coll = session.bus.get_object(SECRETS, svc.ReadAlias("default", dbus_interface="org.freedesktop.Secret.Service"))
    attrs = dbus.Dictionary(dict(zip(TOKEN_ATTRS[::2], TOKEN_ATTRS[1::2])), signature="ss")
    props = {"org.freedesktop.Secret.Item.Label": dbus.String("another program"),
             "org.freedesktop.Secret.Item.Attributes": attrs}
    secret = dbus.Struct((plain, dbus.ByteArray(b""), dbus.ByteArray(data), "text/plain"), signature="oayays")
    coll.CreateItem(props, secret, True, dbus_interface="org.freedesktop.Secret.Collection")


def test_a_one_mib_item_reads_back_exactly(app, session, service):
    puppets = Puppets(service)
    start_on(app, session, service, puppets.page("top"))
    assert run_ok(puppets, "top", "return await window.tavrine.invoke('get_token');") == TOKEN
    # Replaced by another program while the app runs.
    outside = big_token("outside:", MIB)
    store_over_dbus(session, outside.encode())
    assert session.secret_lookup() == outside.encode()
    read = run_ok(puppets, "top", SHA256_JS + """
        const v = await window.tavrine.invoke('get_token');
        return {length: v.length, hash: await sha256(v)};""", timeout=20)
    assert read == {"length": len(outside), "hash": hashlib.sha256(outside.encode()).hexdigest()}

    # Written by the app: the keyring holds the bytes exactly, still one item.
    mine = big_token("app:", MIB)
    saved = run_ok(puppets, "top", f"""
        return await window.tavrine.invoke('save_token', {{token: {js_big_token("app:", MIB)}}});""", timeout=20)
    assert saved is None
    assert session.secret_lookup() == mine.encode()
    assert len(session.secret_items()) == 1
    assert app.running() and "CRITICAL" not in app.stderr()


def test_other_writers_between_the_apps_reads(app, session, service):
    puppets = Puppets(service)
    start_on(app, session, service, puppets.page("top"))
    assert run_ok(puppets, "top", "return await window.tavrine.invoke('get_token');") == TOKEN

    # Values of different lengths, so a mix of two would show.
    written = {TOKEN}
    stop = threading.Event()
    errors = []

    def writer():
        i = 0
        while not stop.is_set() and i < 200:
            value = f"w{i}:" + "xyz"[i % 3] * (1 + (i * 37) % 500)
            written.add(value)
            try:
                session.secret_store(value)
            except Exception as e:  # noqa: BLE001 (reported below)
                errors.append(repr(e))
            i += 1

    th = threading.Thread(target=writer)
    th.start()
    try:
        # The app reads, and writes too, while secret-tool writes.
        out = run_ok(puppets, "top", """
          const t = window.tavrine;
          const seen = new Set(), saves = [];
          for (let i = 0; i < 150; i++) {
            const v = await t.invoke('get_token');
            seen.add(v);
            if (i % 10 === 0) {
              const mine = 'app' + i + ':' + 'q'.repeat(i);
              saves.push(mine);
              await t.invoke('save_token', {token: mine});
            }
          }
          return {seen: Array.from(seen), saves: saves};""", timeout=60)
    finally:
        stop.set()
        th.join(30)
    assert not errors, errors[:3]
    allowed = written | set(out["saves"])
    assert None not in out["seen"], "a read in the middle of a replace found no item"
    strays = [v for v in out["seen"] if v not in allowed]
    assert not strays, [s[:40] for s in strays]
    assert len(out["seen"]) > 2, "the reads saw other writers' values"
    items = session.secret_items()
    assert len(items) == 1, items
    assert session.secret_lookup().decode() in allowed
    assert app.running() and "CRITICAL" not in app.stderr()
