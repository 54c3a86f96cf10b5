"""Menus and status-bar icons a page builds through the bridge of the real
app: the menu model as the page sees it, and a page-made icon as a panel sees
it on the session bus (its properties, its dbusmenu menu, a click)."""
from __future__ import annotations

import os
import stat

import dbus
import pytest

from harness.procs import wait_until
from test_operations import PageError, Pages, start

APP_ID = "app.tavrine.desktop"


@pytest.fixture
def pages(service, session):
    session.secret_store("tok-menus")  # the login page hands over to /desktop at once
    return Pages(service)


def test_a_page_builds_and_edits_a_menu(app, pages):
    start(app, pages)
    out = pages.run("main", """const m = t.menu, out = {};
        const open = await m.new({kind: 'normal', id: 'open', text: 'Open', accelerator: 'Ctrl+O'});
        const mute = await m.new({kind: 'check', id: 'mute', text: 'Mute', checked: true});
        const sep = await m.new({kind: 'separator'});
        const deep = await m.new({kind: 'normal', id: 'deep', text: 'Deep'});
        const more = await m.new({kind: 'submenu', id: 'more', text: 'More', items: [deep]});
        const menu = await m.new({items: [open, mute]});
        await m.append(menu, [sep, more]);
        const first = await m.new({kind: 'normal', id: 'first', text: 'First', enabled: false});
        await m.prepend(menu, first);
        const mid = await m.new({kind: 'normal', id: 'mid', text: 'Mid'});
        await m.insert(menu, mid, 2);
        const items = await m.items(menu);
        out.ids = items.map((i) => i.id);
        out.open = items[1]; out.openRid = open; out.sep = items[4];
        await m.setText(open, 'Open file'); out.text = await m.text(open);
        out.enabled = [await m.isEnabled(first)]; await m.setEnabled(first, true);
        out.enabled.push(await m.isEnabled(first));
        out.checked = [await m.isChecked(mute)]; await m.setChecked(mute, false);
        out.checked.push(await m.isChecked(mute));
        await m.setAccelerator(open, 'CmdOrCtrl+Shift+O'); await m.setAccelerator(mid, null);
        out.accel = (await m.items(menu))[1].accelerator;
        out.found = [await m.get(menu, 'deep') === deep, await m.get(menu, 'nope')];
        out.subItems = (await m.items(more)).map((i) => i.id);
        out.removedAt = await m.removeAt(menu, 2) === mid;
        out.beyond = await m.removeAt(menu, 99);
        await m.remove(menu, first);
        out.after = (await m.items(menu)).map((i) => i.id);
        // An item closed by the page lives on in its menu and gets a new handle.
        await t.resources.close(deep);
        const again = await m.get(menu, 'deep');
        out.reissued = again !== deep && await m.text(again) === 'Deep';
        out.installed = [await m.setAsWindowMenu(menu), await m.setAsAppMenu(menu),
                         await m.setAsHelpMenu(menu), await m.setAsWindowsMenu(menu)];
        const img = await t.image.fromRgba(new Uint8Array(4 * 4 * 4).fill(90), 4, 4);
        await m.setIcon(open, img); await m.setIcon(open, null);
        const def = await m.createDefault();
        out.defaults = (await m.items(def)).map((i) => i.id);
        const loop = await m.new({kind: 'submenu', text: 'Loop'});
        const errors = {};
        for (const [k, f] of Object.entries({
            notCheck: () => m.isChecked(open), twice: () => m.append(menu, [mute]),
            badAccel: () => m.setAccelerator(open, 'Hyper+X'), sepText: () => m.text(sep),
            cycle: () => m.append(loop, [loop]), position: () => m.insert(menu, mid, 9),
            kind: () => m.new({kind: 'radio'}), notMenu: () => m.items(open),
            checkIcon: () => m.setIcon(mute, img)})) {
          try { await f(); errors[k] = 'resolved'; } catch (e) { errors[k] = String(e); }
        }
        out.errors = errors;
        return out;""")
    assert out["ids"] == ["first", "open", "mid", "mute", str(out["sep"]["rid"]), "more"]
    assert out["open"] == {"rid": out["openRid"], "id": "open", "kind": "normal", "text": "Open",
                           "enabled": True, "checked": None, "accelerator": "Ctrl+O"}
    assert out["sep"]["kind"] == "separator" and out["sep"]["text"] is None
    assert out["text"] == "Open file"
    assert out["enabled"] == [False, True] and out["checked"] == [True, False]
    assert out["accel"] == "CmdOrCtrl+Shift+O"
    assert out["found"] == [True, None] and out["subItems"] == ["deep"]
    assert out["removedAt"] is True and out["beyond"] is None
    assert out["after"] == ["open", "mute", str(out["sep"]["rid"]), "more"]
    assert out["reissued"] is True
    assert out["installed"] == [True, True, False, False]
    assert out["defaults"] == ["undo", "redo", "separator", "cut", "copy", "paste", "select_all", "separator",
                               "close_window"]
    e = out["errors"]
    assert "has no check mark" in e["notCheck"]
    assert "already in a menu" in e["twice"]
    assert "unknown modifier" in e["badAccel"] and e["badAccel"].startswith("invalid args for command")
    assert "has no text" in e["sepText"]
    assert "holds the menu it would go into" in e["cycle"]
    assert "position must be between 0 and 4" in e["position"]
    assert "kind must be one of" in e["kind"]
    assert "not a menu or submenu" in e["notMenu"]
    assert "has no icon" in e["checkIcon"]


def _page_item(tray_watcher, own):
    return wait_until(lambda: next((i for i in tray_watcher.items() if i != own), None), 10,
                      "the page's status-bar icon to register")


def test_a_page_icon_shows_on_the_bus_with_its_menu(app, pages, tray_watcher, session, tmp_path):
    start(app, pages)
    own = tray_watcher.wait_item()
    made = pages.run("main", """window.__acts = [];
        await t.app.listen('menu-activated', (e) => window.__acts.push(e.payload));
        const m = t.menu;
        const open = await m.new({kind: 'normal', id: 'open', text: 'Open'});
        const mute = await m.new({kind: 'check', id: 'mute', text: 'Mute'});
        const menu = await m.new({items: [open, mute]});
        const img = await t.image.fromRgba(new Uint8Array(16 * 16 * 4).fill(200), 16, 16);
        const icon = await t.tray.new({id: 'page-icon', icon: img, menu: menu, title: 'Page title',
                                       tooltip: 'Page tip'});
        let dup; try { await t.tray.new({id: 'page-icon'}); dup = 'resolved'; } catch (e) { dup = e; }
        return {icon, open, mute, dup, get: await t.tray.getById('page-icon'), none: await t.tray.getById('x'),
                template: await t.tray.setIconAsTemplate(icon, true),
                left: await t.tray.setShowMenuOnLeftClick(icon, true)};""")
    assert made["get"] == made["icon"] and made["none"] is None
    assert made["template"] is False and made["left"] is False
    assert "exists already" in made["dup"]

    item = _page_item(tray_watcher, own)
    props = tray_watcher.item_props(item)
    assert props["Id"] == f"{APP_ID}-page-icon"
    assert (props["Title"], props["IconAccessibleDesc"], props["Status"]) == ("Page title", "Page tip", "Active")
    image = props["IconName"]
    st = os.stat(image)
    assert stat.S_IMODE(st.st_mode) == 0o600 and stat.S_IMODE(os.stat(os.path.dirname(image)).st_mode) == 0o700
    entries = tray_watcher.entries(item)
    assert [e.label for e in entries] == ["Open", "Mute"]
    assert entries[1].props.get("toggle-type") == "checkmark" and entries[1].props.get("toggle-state") == 0

    tray_watcher.click(item, "Open")
    tray_watcher.click(item, "Mute")
    acts = wait_until(lambda: (lambda a: a if len(a) == 2 else None)(pages.run("main", "return window.__acts;")),
                      5, "two activations in the page")
    assert acts == [{"id": "open", "rid": made["open"]}, {"id": "mute", "rid": made["mute"], "checked": True}]
    assert pages.run("main", f"return await t.menu.isChecked({made['mute']});") is True

    # Changes reach the bus; a folder of the page's is used only when private.
    folder = tmp_path / "icons"
    folder.mkdir(mode=0o700)
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    rid = made["icon"]
    moved = pages.run("main", f"""await t.tray.setTitle({rid}, 'New title');
        await t.tray.setTooltip({rid}, 'New tip');
        await t.tray.setVisible({rid}, false);
        return await t.tray.setTempDirPath({rid}, {str(folder)!r});""")
    assert moved == str(folder)
    wait_until(lambda: tray_watcher.item_props(item)["Status"] == "Passive", 5, "the icon hidden")
    props = tray_watcher.item_props(item)
    assert (props["Title"], props["IconAccessibleDesc"]) == ("New title", "New tip")
    assert os.path.dirname(props["IconName"]) == str(folder) and os.path.exists(props["IconName"])
    assert not os.path.exists(image)  # the old file went with the move
    for bad in (str(shared), str(tmp_path / "missing"), "relative"):
        with pytest.raises(PageError, match="is refused"):
            pages.run("main", f"return await t.tray.setTempDirPath({rid}, {bad!r});")

    assert pages.run("main", "return await t.tray.removeById('page-icon');") is True
    assert pages.run("main", "return await t.tray.getById('page-icon');") is None

    def gone():
        try:
            tray_watcher.item_props(item)
            return False
        except dbus.DBusException:
            return True
    wait_until(gone, 5, "the page's icon to leave the bus")
    assert list(folder.iterdir()) == []
    assert tray_watcher.item_props(own)["Status"] == "Active"  # the app's own icon is untouched
