"""The stale-token reset: the start-up window landing on the service's login
page forgets the token and leaves one fresh login window; no other window's
loads count. Real keyring, real https stand-in, real binary."""
from __future__ import annotations

import pytest

from harness.procs import wait_until

TOKEN = "tok-e2e-stale"
STALE_LINE = "[tavrine] stale token \u2014 resetting to login"
# Reports how many history entries the window has: 1 when it opened straight
# on this page, 2 when a login page handed over to it.
HISTORY_PROBE = "return {search: location.search, history: history.length}"


def stale_lines(app) -> int:
    return app.stderr().splitlines().count(STALE_LINE)


def _at_start(app, service, tray_watcher) -> str:
    service.redirect("/desktop", service.url("/login"))
    app.start()
    return "login-1"


def _with_two_overlay_windows(app, service, tray_watcher) -> str:
    # The token works at first; the service then turns it down, and "Refresh"
    # sends all three windows (main included) to its login page.
    service.add_probe("/desktop", HISTORY_PROBE)
    app.start()
    item = tray_watcher.wait_item()
    tray_watcher.click(item, "New Window")
    tray_watcher.click(item, "New Window")
    app.wait_windows({"main", "overlay-1", "overlay-2"})
    wait_until(lambda: len(service.reports()) == 3 or None, 10, "three overlay pages")
    service.redirect("/desktop", service.url("/login"))
    tray_watcher.click(item, "Refresh")
    return "login-3"


@pytest.mark.parametrize("scenario", [_at_start, _with_two_overlay_windows], ids=["at-start", "main-and-two-overlays"])
def test_main_landing_on_the_service_login_page_resets_to_one_login_window(app, service, session, tray_watcher,
                                                                          scenario):
    session.secret_store(TOKEN)
    login = scenario(app, service, tray_watcher)

    app.wait_windows({login})
    wait_until(lambda: [w.role for w in app.windows()] == [login] or None, 10,
               "every earlier window to close")
    assert service.requests("/login"), "the start-up window reached the service's login page"
    assert session.secret_lookup() is None
    assert stale_lines(app) == 1, app.stderr()
    assert app.running()


def test_new_window_opens_on_the_overlay_page_and_its_loads_set_off_no_reset(app, service, session, tray_watcher):
    session.secret_store(TOKEN)
    service.add_probe("/desktop", HISTORY_PROBE)
    app.start()
    item = tray_watcher.wait_item()
    main = service.wait_report()
    assert main["ok"] and main["value"]["history"] == 2, main  # through its login page

    # From now on the service sends every overlay load to its login page; the
    # login page reports once it has finished loading.
    service.redirect("/desktop", service.url("/login"))
    service.add_probe("/login", "if (document.readyState !== 'complete')"
                                " await new Promise(r => addEventListener('load', r));"
                                " return history.length", name="login")
    tray_watcher.click(item, "New Window")
    app.wait_window("overlay-1")
    wait_until(lambda: len(service.requests("/desktop")) == 2 or None, 10, "the new window's overlay load")
    req = service.requests("/desktop")[1]
    assert req.params == {"bridge_token": [TOKEN], "mode": ["overlay"]}
    report = service.wait_report("login")
    # Opened straight on the overlay address (then redirected): one history entry.
    assert report["ok"] and report["value"] == 1, report

    # A second new window is a fence: its creation is handled after the first
    # window's finished load, and it too lands on the login page.
    tray_watcher.click(item, "New Window")
    app.wait_window("overlay-2")
    wait_until(lambda: len([r for r in service.reports() if r.get("probe") == "login"]) == 2 or None, 10,
               "the second window on the service's login page")

    assert stale_lines(app) == 0, app.stderr()
    assert session.secret_lookup() == TOKEN.encode()
    assert sorted(w.role for w in app.windows()) == ["main", "overlay-1", "overlay-2"]
