"""The harness's own checks: that the pieces every feature test stands on
(name resolution, the test CA, the service, the keyring, the tray watcher, the
window inspection) really work, independent of the app."""
from __future__ import annotations

import ssl
import subprocess
import urllib.request
from pathlib import Path

import gi
import pytest

gi.require_version("Soup", "3.0")
from gi.repository import Soup  # noqa: E402

from harness.app import TEST_ENV  # noqa: E402
from harness.procs import Proc, wait_until  # noqa: E402
from harness.service import Service  # noqa: E402
from gi.repository import GLib  # noqa: E402

HARNESS = Path(__file__).with_name("harness")

URLS = [
    "https://tavrine.test/desktop",
    "https://a.b.tavrine.test/desktop",
    "https://www.tavrine.test:8443/desktop",
    "https://evil.test/desktop",
    "https://eviltavrine.test/desktop",
    "http://tavrine.test/desktop",
]


def fetch_curl(url):
    r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", url],
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 0, r.stderr
    return int(r.stdout)


def fetch_python(url):
    with urllib.request.urlopen(url, timeout=10, context=ssl.create_default_context()) as resp:
        return resp.status


def fetch_soup(url):
    # libsoup over glib-networking/GnuTLS: the TLS stack of WebKitGTK's network process.
    session = Soup.Session(timeout=10)
    msg = Soup.Message.new("GET", url)
    session.send_and_read(msg, None)
    assert msg.get_tls_peer_certificate_errors() == 0
    return msg.get_status()


@pytest.mark.parametrize("fetch", [fetch_curl, fetch_python, fetch_soup], ids=["curl", "python", "soup"])
@pytest.mark.parametrize("url", URLS)
def test_test_hosts_resolve_and_test_ca_is_trusted(service, fetch, url):
    assert fetch(url) == 200
    host = url.split("/")[2].split(":")[0]
    [req] = service.requests("/desktop", host=host)
    assert req.scheme == url.split(":")[0]


def test_a_certificate_from_another_ca_is_refused(tmp_path):
    """The trust above comes from the test CA, not from checks being off."""
    key, cert = tmp_path / "k.pem", tmp_path / "c.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-keyout", str(key), "-out", str(cert), "-subj", "/CN=tavrine.test",
                    "-addext", "subjectAltName=DNS:tavrine.test"], check=True, capture_output=True, timeout=20)
    rogue = Service(cert, key, https_ports=(9443,), http_ports=())
    try:
        msg = Soup.Message.new("GET", "https://tavrine.test:9443/desktop")
        with pytest.raises(GLib.Error):
            Soup.Session(timeout=10).send_and_read(msg, None)
        assert msg.get_tls_peer_certificate_errors() != 0
        r = subprocess.run(["curl", "-sS", "https://tavrine.test:9443/desktop"], capture_output=True, timeout=10)
        assert r.returncode == 60  # peer certificate cannot be authenticated
    finally:
        rogue.close()


def test_unknown_path_is_404_and_redirects_are_configurable(service):
    service.redirect("/desktop", "https://tavrine.test/login?from=desktop")
    r = subprocess.run(["curl", "-sS", "-L", "-o", "/dev/null", "-w", "%{http_code} %{url_effective}",
                        "https://tavrine.test/desktop?bridge_token=x&mode=overlay"],
                       capture_output=True, text=True, timeout=10)
    assert r.stdout == "200 https://tavrine.test/login?from=desktop"
    assert service.requests("/desktop")[0].params == {"bridge_token": ["x"], "mode": ["overlay"]}
    assert fetch_curl("https://tavrine.test/nothing-here") == 404


def test_probe_page_reports_from_a_real_webview_window(service, display, session, tmp_path):
    """WebKitGTK (the app's engine) loads a probe page over https with the test
    CA; the probe's invoke result comes back through /report; the window's X11
    state reads as set."""
    service.add_probe("/probe", "await waitForBridge(3000); return await window.tavrine.invoke('get_token', {a: 1});")
    env = session.env() | TEST_ENV | {"DISPLAY": display.name}
    proc = Proc(["/usr/bin/python3", str(HARNESS / "webview_probe.py"), "https://a.b.tavrine.test/probe"],
                env=env, log_dir=tmp_path, name="webview-probe")
    try:
        rep = service.wait_report("/probe", timeout=15)
        assert rep["ok"] is True, rep
        assert rep["value"] == {"echoed": "get_token", "args": {"a": 1}}
        assert rep["host"] == "a.b.tavrine.test"

        win = wait_until(lambda: [w for w in display.client_windows(proc.pid) if w.mapped], 10, "probe window")
        [w] = win
        assert (w.role, w.title, w.width, w.height) == ("probe", "probe", 400, 600)
        assert w.above and w.undecorated

        display.close_window(w.id)
        assert proc.wait(10) == 0
    finally:
        proc.stop()


def test_keyring_starts_empty_and_helpers_round_trip(session):
    assert session.secret_lookup() is None
    session.secret_store("tok-1 ünï")
    assert session.secret_lookup() == "tok-1 ünï".encode()
    session.secret_store("tok-2")   # secret-tool replaces the item with the same attributes
    assert session.secret_lookup() == b"tok-2"
    assert len(session.secret_items()) == 1
    session.secret_clear()
    assert session.secret_lookup() is None
    assert session.secret_items() == []


def test_keyring_can_be_locked_and_unlocked(session):
    session.secret_store("locked-away")
    session.lock_keyring()
    assert session.keyring_locked()
    # A locked item reads as absent (no prompter runs on the test bus), yet it is there.
    assert session.secret_lookup() is None
    assert len(session.secret_items()) == 1
    session.unlock_keyring()
    assert session.secret_lookup() == b"locked-away"


def test_tray_watcher_lists_reads_and_clicks_an_item(session, tray_watcher, tmp_path):
    labels = ["Alpha", "-", "Beta", "Quit"]
    item = Proc(["/usr/bin/python3", str(HARNESS / "fake_sni_item.py"), *labels],
                env=session.env(), log_dir=tmp_path, name="fake-item")
    try:
        ref = tray_watcher.wait_item()
        assert ref.endswith("/org/example/FakeItem")
        assert tray_watcher.item_props(ref)["Menu"] == "/org/example/FakeItem/Menu"
        assert [e.label for e in tray_watcher.entries(ref)] == ["Alpha", "Beta", "Quit"]

        tray_watcher.click(ref, "Beta")
        wait_until(lambda: "clicked Beta" in item.stdout(), 5, "the fake item to see the click")
        tray_watcher.click(ref, "Quit")
        assert item.wait(5) == 0
        wait_until(lambda: tray_watcher.items() == [], 5, "the item to unregister when its owner left")
    finally:
        item.stop()
