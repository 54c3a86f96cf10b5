"""Fixtures of the end-to-end suite (see README.md). Run through run.sh, which
provides the network namespace, the hosts file and the test CA."""
from __future__ import annotations

import os
import shutil
import socket
from pathlib import Path

import pytest

from harness.app import App
from harness.service import Service
from harness.session import Session
from harness.tray import TrayWatcher
from harness.x11 import Display

REPO = Path(__file__).resolve().parents[2]
REQUIRED_TOOLS = ["Xvfb", "openbox", "xdotool", "import", "dbus-daemon", "gnome-keyring-daemon", "secret-tool"]


def pytest_configure(config):
    config.addinivalue_line("markers", "needs_app: the test drives the real tavrine-desktop binary")


@pytest.fixture(scope="session")
def e2e_env() -> dict[str, str]:
    """Checks that we run inside run.sh's namespace; gives its facts."""
    certs = os.environ.get("TAVRINE_E2E_CERTS")
    if not certs or os.environ.get("TAVRINE_E2E_INSIDE") != "1":
        pytest.exit("run the end-to-end tests through tests/e2e/run.sh", returncode=2)
    missing = [t for t in REQUIRED_TOOLS if shutil.which(t) is None]
    if missing:
        pytest.exit(f"missing tools: {missing}", returncode=2)
    if socket.gethostbyname("tavrine.test") != "127.0.0.1":
        pytest.exit("tavrine.test does not resolve to 127.0.0.1", returncode=2)
    return {"certs": certs, "hosts": os.environ.get("TAVRINE_E2E_HOSTS", "")}


@pytest.fixture(scope="session")
def _service(e2e_env):
    certs = Path(e2e_env["certs"])
    svc = Service(certs / "server.pem", certs / "server.key")
    yield svc
    svc.close()


@pytest.fixture
def service(_service) -> Service:
    """The https stand-in of the service, reset to its defaults for each test."""
    _service.reset()
    return _service


@pytest.fixture(scope="session")
def display(e2e_env, tmp_path_factory) -> Display:
    """Xvfb + openbox, shared by the whole run (each test's app is gone at its end)."""
    root = tmp_path_factory.mktemp("display")
    d = Display(root / "logs", home=root)
    yield d
    d.close()


@pytest.fixture
def session(e2e_env, tmp_path) -> Session:
    """A fresh private session bus with an empty, unlocked keyring."""
    s = Session(tmp_path / "session")
    yield s
    s.close()


@pytest.fixture
def tray_watcher(session) -> TrayWatcher:
    """A StatusNotifierWatcher on the session bus; request it before starting the app."""
    w = TrayWatcher(session.bus, session.env(), session.logs)
    yield w
    w.close()


@pytest.fixture(scope="session")
def app_binary() -> Path:
    path = Path(os.environ.get("TAVRINE_BIN", REPO / "build-e2e/desktop/tavrine-desktop"))
    if not os.access(path, os.X_OK):
        pytest.skip(f"no app binary at {path} (build with -DTAVRINE_SERVICE_URL=https://tavrine.test)")
    return path


@pytest.fixture
def app(request, app_binary, session, display, service, tmp_path) -> App:
    """The app, not started yet: set up the keyring, routes and tray first, then
    `app.start()`. Killed at teardown; its stderr is shown when the test fails."""
    a = App(app_binary, session, display, tmp_path / "app")
    yield a
    a.stop()
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed and a.proc is not None:
        print(f"--- app stderr ({a.proc.stderr_path}) ---\n{a.stderr()[-4000:]}")


@pytest.hookimpl(tryfirst=True, hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)
