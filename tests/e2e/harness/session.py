"""A private D-Bus session bus with a fresh, unlocked gnome-keyring Secret
Service, and helpers to look at the app's token item with `secret-tool`."""
from __future__ import annotations

import os
import subprocess
from pathlib import Path

import dbus

from .procs import Proc, wait_until

APP_ID = "app.tavrine.desktop"
TOKEN_ATTRS = ["service", APP_ID, "account", "bridge_token"]
KEYRING_PASSWORD = b"e2e-test-password"

# A session bus with no service directories: nothing gets activated behind the
# test's back (at-spi, gvfs, dconf, portals); every daemon on it is one we start.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Session:
    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.runtime = root / "runtime"
        self.data = root / "data"
        self.config = root / "config"
        self.cache = root / "cache"
        self.logs = root / "logs"
        for d in (self.home, self.runtime, self.data, self.config, self.cache, self.logs):
            d.mkdir(parents=True, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        socket = self.runtime / "bus"
        conf = root / "bus.conf"
        conf.write_text(BUS_CONFIG.format(socket=socket))
        self.address = f"unix:path={socket}"
        self.procs: list[Proc] = []
        self.dbus = self._start(["dbus-daemon", "--config-file", str(conf), "--nofork", "--nopidfile"],
                                "dbus-daemon")
        wait_until(socket.exists, 10.0, "the session bus socket")
        self.bus = wait_until(lambda: dbus.bus.BusConnection(self.address), 10.0, "the session bus")
        # --unlock reads the login keyring's password from stdin and creates
        # that keyring (the default collection) when it does not exist yet.
        self.keyring = self._start(["gnome-keyring-daemon", "--foreground", "--unlock",
                                    "--components=secrets"], "gnome-keyring", stdin=subprocess.PIPE)
        self.keyring.popen.stdin.write(KEYRING_PASSWORD)
        self.keyring.popen.stdin.close()
        wait_until(lambda: self.bus.name_has_owner("org.freedesktop.secrets"), 10.0,
                   "gnome-keyring to own org.freedesktop.secrets")
        wait_until(self._default_collection_ready, 10.0, "the default keyring collection")

    def env(self) -> dict[str, str]:
        """The environment of a desktop session: its bus, home and XDG dirs."""
        return {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "LANG": "C.UTF-8",
            "XDG_RUNTIME_DIR": str(self.runtime),
            "XDG_DATA_HOME": str(self.data),
            "XDG_CONFIG_HOME": str(self.config),
            "XDG_CACHE_HOME": str(self.cache),
            "DBUS_SESSION_BUS_ADDRESS": self.address,
        }

    def _start(self, argv: list[str], name: str, stdin=subprocess.DEVNULL) -> Proc:
        p = Proc(argv, env=self.env(), log_dir=self.logs, name=name, stdin=stdin)
        self.procs.append(p)
        return p

    def _default_collection_ready(self) -> bool:
        svc = self.bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
        path = svc.ReadAlias("default", dbus_interface="org.freedesktop.Secret.Service")
        if path == "/":
            return False
        coll = self.bus.get_object("org.freedesktop.secrets", path)
        locked = coll.Get("org.freedesktop.Secret.Collection", "Locked",
                          dbus_interface="org.freedesktop.DBus.Properties")
        return not locked

    def close(self) -> None:
        try:
            self.bus.close()
        except Exception:
            pass
        for p in reversed(self.procs):
            p.stop()

    # --- the token item -------------------------------------------------------------
    def _secret_tool(self, args: list[str], stdin: bytes | None = None) -> subprocess.CompletedProcess:
        return subprocess.run(["secret-tool", *args], input=stdin, capture_output=True,
                              env=self.env(), timeout=10)

    def secret_lookup(self) -> bytes | None:
        """The token item's secret, or None when there is no item."""
        r = self._secret_tool(["lookup", *TOKEN_ATTRS])
        if r.returncode != 0:
            if r.stderr.strip():
                raise RuntimeError(f"secret-tool lookup: {r.stderr.decode(errors='replace')}")
            return None
        return r.stdout

    def secret_store(self, token: str | bytes) -> None:
        data = token.encode() if isinstance(token, str) else token
        r = self._secret_tool(["store", "--label=Tavrine bridge token", *TOKEN_ATTRS], stdin=data)
        if r.returncode != 0:
            raise RuntimeError(f"secret-tool store: {r.stderr.decode(errors='replace')}")

    def secret_clear(self) -> None:
        self._secret_tool(["clear", *TOKEN_ATTRS])

    def secret_items(self) -> list[dict[str, str]]:
        """Attributes of every item that carries the token's service+account
        (a second item beside the first would be a bug)."""
        svc = self.bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
        unlocked, locked = svc.SearchItems(dict(zip(TOKEN_ATTRS[::2], TOKEN_ATTRS[1::2])),
                                           dbus_interface="org.freedesktop.Secret.Service")
        out = []
        for path in list(unlocked) + list(locked):
            item = self.bus.get_object("org.freedesktop.secrets", path)
            attrs = item.Get("org.freedesktop.Secret.Item", "Attributes",
                             dbus_interface="org.freedesktop.DBus.Properties")
            out.append({str(k): str(v) for k, v in attrs.items()})
        return out

    def _default_collection(self):
        svc = self.bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
        path = svc.ReadAlias("default", dbus_interface="org.freedesktop.Secret.Service")
        return svc, path

    def lock_keyring(self) -> None:
        """Locks the default collection (as a screen lock or timeout would)."""
        svc, path = self._default_collection()
        svc.Lock([path], dbus_interface="org.freedesktop.Secret.Service")

    def keyring_locked(self) -> bool:
        _svc, path = self._default_collection()
        coll = self.bus.get_object("org.freedesktop.secrets", path)
        return bool(coll.Get("org.freedesktop.Secret.Collection", "Locked",
                             dbus_interface="org.freedesktop.DBus.Properties"))

    def unlock_keyring(self) -> None:
        """Unlocks the default collection with its password, without a prompt
        (gnome-keyring's own interface for this, as a session login does)."""
        svc, path = self._default_collection()
        _out, session = svc.OpenSession("plain", dbus.String("", variant_level=1),
                                        dbus_interface="org.freedesktop.Secret.Service")
        secret = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(KEYRING_PASSWORD),
                              "text/plain"), signature="oayays")
        svc.UnlockWithMasterPassword(path, secret,
                                     dbus_interface="org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface")
        wait_until(lambda: not self.keyring_locked(), 5.0, "the keyring to unlock")
