"""A stand-alone WebKitGTK window, used only by the harness's own tests to
check, without the app, that the display, the window inspection, the test CA
and the probe pages work with the same engine the app uses:
    python3 webview_probe.py URL
The window has role "probe", no decorations, keep-above and a 400x600 view;
the page gets a stand-in `window.tavrine.invoke` that echoes its arguments.
Exits 0 when the window is closed."""
import sys

import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2

BRIDGE = """
window.tavrine = { invoke: async (name, args) => ({ echoed: name, args: args || null }) };
"""


def main():
    Gtk.init(sys.argv)
    win = Gtk.Window(title="probe")
    win.set_role("probe")
    win.set_decorated(False)
    win.set_keep_above(True)
    win.set_default_size(400, 600)
    ucm = WebKit2.UserContentManager()
    ucm.add_script(WebKit2.UserScript(BRIDGE, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                      WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView.new_with_user_content_manager(ucm)
    win.add(view)
    win.connect("destroy", Gtk.main_quit)
    view.load_uri(sys.argv[1])
    win.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
