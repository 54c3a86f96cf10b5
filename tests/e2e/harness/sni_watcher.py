"""A StatusNotifierWatcher for the test bus, run as its own process:
    python3 sni_watcher.py   (DBUS_SESSION_BUS_ADDRESS names the bus)
It plays the part of a desktop panel's watcher: items register with it, and it
says a host is present so that AppIndicator publishes over D-Bus instead of
falling back to an XEmbed tray icon. Prints "ready" once it owns the name."""
import sys

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""
IFACE = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"


class Watcher:
    def __init__(self, conn: Gio.DBusConnection):
        self.conn = conn
        self.items: list[str] = []   # "busname/object/path"
        self.owners: dict[str, str] = {}   # item -> unique name of its owner
        conn.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                              "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, self._owner_changed)

    def method(self, conn, sender, path, iface, name, params, inv):
        if name == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # Items pass either their object path (the bus name is the caller)
            # or a bus name (the object is at the standard path).
            item = f"{sender}{service}" if service.startswith("/") else f"{service}/StatusNotifierItem"
            if item not in self.items:
                self.items.append(item)
                self.owners[item] = sender
                self._changed()
                conn.emit_signal(None, PATH, IFACE, "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
            inv.return_value(None)
        elif name == "RegisterStatusNotifierHost":
            inv.return_value(None)
        else:
            inv.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", name)

    def get_property(self, conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def _owner_changed(self, conn, sender, path, iface, signal, params):
        name, old, new = params.unpack()
        if new:
            return
        for item, owner in list(self.owners.items()):
            if owner == name:
                self.items.remove(item)
                del self.owners[item]
                self._changed()
                conn.emit_signal(None, PATH, IFACE, "StatusNotifierItemUnregistered", GLib.Variant("(s)", (item,)))

    def _changed(self):
        self.conn.emit_signal(None, PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                              GLib.Variant("(sa{sv}as)", (IFACE, {"RegisteredStatusNotifierItems":
                                                                  GLib.Variant("as", self.items)}, [])))


def main():
    loop = GLib.MainLoop()
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = Watcher(conn)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object(PATH, node.interfaces[0], watcher.method, watcher.get_property, None)

    def acquired(*_):
        print("ready", flush=True)

    def lost(*_):
        print("lost org.kde.StatusNotifierWatcher", file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(conn, "org.kde.StatusNotifierWatcher",
                                   Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost)
    loop.run()


if __name__ == "__main__":
    main()
