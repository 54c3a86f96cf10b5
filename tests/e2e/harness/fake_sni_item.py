"""A minimal StatusNotifierItem with a dbusmenu, used only to test the
harness's watcher and menu client without the app:
    python3 fake_sni_item.py LABEL...     ("-" is a separator)
Registers with the watcher by object path, prints "clicked <label>" for each
activation, and exits 0 when an entry labelled "Quit" is clicked."""
import sys

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
      <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
  </interface>
</node>
"""
ITEM_PATH = "/org/example/FakeItem"
MENU_PATH = "/org/example/FakeItem/Menu"


def main():
    labels = sys.argv[1:]
    loop = GLib.MainLoop()
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def item_prop(c, sender, path, iface, name):
        return {"Id": GLib.Variant("s", "fake"), "Title": GLib.Variant("s", "Fake"),
                "Status": GLib.Variant("s", "Active"),
                "Menu": GLib.Variant("o", MENU_PATH)}.get(name)

    def menu_call(c, sender, path, iface, name, params, inv):
        if name == "GetLayout":
            children = []
            for i, label in enumerate(labels, start=1):
                props = {"type": GLib.Variant("s", "separator")} if label == "-" else \
                        {"label": GLib.Variant("s", label), "enabled": GLib.Variant("b", True)}
                children.append(GLib.Variant("v", GLib.Variant("(ia{sv}av)", (i, props, []))))
            inv.return_value(GLib.Variant("(u(ia{sv}av))",
                                          (1, (0, {"children-display": GLib.Variant("s", "submenu")}, children))))
        elif name == "Event":
            mid, kind, _data, _ts = params.unpack()
            label = labels[mid - 1] if 0 < mid <= len(labels) else f"#{mid}"
            print(f"{kind} {label}", flush=True)
            inv.return_value(None)
            if kind == "clicked" and label == "Quit":
                GLib.idle_add(loop.quit)
        elif name == "AboutToShow":
            inv.return_value(GLib.Variant("(b)", (False,)))

    conn.register_object(ITEM_PATH, node.interfaces[0], None, item_prop, None)
    conn.register_object(MENU_PATH, node.interfaces[1], menu_call, None, None)
    conn.call_sync("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                   "RegisterStatusNotifierItem", GLib.Variant("(s)", (ITEM_PATH,)), None,
                   Gio.DBusCallFlags.NONE, 5000, None)
    loop.run()


if __name__ == "__main__":
    main()
