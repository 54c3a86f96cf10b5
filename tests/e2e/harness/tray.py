"""Reading and clicking the app's status-bar menu over D-Bus, as a desktop
panel does: the watcher lists registered StatusNotifierItems; each item names
its dbusmenu object; the menu layout is read with GetLayout and an item is
activated with Event(id, "clicked")."""
from __future__ import annotations

import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import dbus

from .procs import Proc, wait_until

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


@dataclass
class MenuItem:
    id: int
    props: dict
    children: list["MenuItem"] = field(default_factory=list)

    @property
    def label(self) -> str:
        return str(self.props.get("label", ""))

    @property
    def visible(self) -> bool:
        return bool(self.props.get("visible", True))

    @property
    def enabled(self) -> bool:
        return bool(self.props.get("enabled", True))

    @property
    def is_separator(self) -> bool:
        return self.props.get("type") == "separator"


def _plain(v):
    """dbus-python values to plain Python ones."""
    if isinstance(v, (dbus.String, dbus.ObjectPath)):
        return str(v)
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(v)
    if isinstance(v, dbus.Double):
        return float(v)
    if isinstance(v, dbus.Array):
        return [_plain(x) for x in v]
    if isinstance(v, dbus.Dictionary):
        return {str(k): _plain(x) for k, x in v.items()}
    if isinstance(v, dbus.Struct):
        return tuple(_plain(x) for x in v)
    return v


def _layout(node) -> MenuItem:
    mid, props, children = node
    return MenuItem(int(mid), _plain(props), [_layout(c) for c in children])


class TrayWatcher:
    """Our StatusNotifierWatcher process plus the panel-side client calls."""

    def __init__(self, bus: dbus.bus.BusConnection, env: dict[str, str], log_dir: Path):
        self.bus = bus
        script = Path(__file__).with_name("sni_watcher.py")
        self.proc = Proc(["/usr/bin/python3", str(script)], env=env, log_dir=log_dir, name="sni-watcher")
        wait_until(lambda: self._check_running() and bus.name_has_owner(WATCHER), 10.0,
                   "the StatusNotifierWatcher to own its name")

    def _check_running(self) -> bool:
        if not self.proc.running():
            raise RuntimeError("watcher exited: " + self.proc.stderr())
        return True

    def close(self) -> None:
        self.proc.stop()

    def items(self) -> list[str]:
        """Registered items, each "busname/object/path"."""
        obj = self.bus.get_object(WATCHER, "/StatusNotifierWatcher")
        return [str(s) for s in obj.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=PROPS)]

    def wait_item(self, timeout: float = 10.0) -> str:
        return wait_until(lambda: (self.items() or [None])[0], timeout, "a StatusNotifierItem to register")

    @staticmethod
    def _split(item: str) -> tuple[str, str]:
        slash = item.index("/")
        return item[:slash], item[slash:]

    def item_props(self, item: str) -> dict:
        name, path = self._split(item)
        obj = self.bus.get_object(name, path)
        return _plain(obj.GetAll(ITEM_IFACE, dbus_interface=PROPS))

    def _menu(self, item: str):
        name, path = self._split(item)
        menu_path = self.item_props(item)["Menu"]
        return self.bus.get_object(name, menu_path, introspect=False)

    def menu(self, item: str) -> MenuItem:
        """The whole menu tree; the root (id 0) holds the top-level items."""
        menu = self._menu(item)
        try:
            menu.AboutToShow(0, dbus_interface=MENU_IFACE)  # panels call this before opening
        except dbus.DBusException:
            pass
        _revision, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU_IFACE)
        return _layout(layout)

    def entries(self, item: str) -> list[MenuItem]:
        """Top-level entries that are not separators, in order."""
        return [c for c in self.menu(item).children if not c.is_separator]

    def click(self, item: str, label: str) -> None:
        """Activates the top-level entry with this label, as a panel click does."""
        matches = [e for e in self.entries(item) if e.label == label]
        if len(matches) != 1:
            raise LookupError(f"{len(matches)} menu entries labelled {label!r}: "
                              f"{[e.label for e in self.entries(item)]}")
        menu = self._menu(item)
        menu.Event(matches[0].id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())),
                   dbus_interface=MENU_IFACE)
