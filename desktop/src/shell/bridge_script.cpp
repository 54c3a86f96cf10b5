/*
 * Produces the script that gives each top-level page its window.tavrine object. The template does
 * nothing in a subframe, when window.tavrine already exists, or when the webkit message handler
 * named tavrine is missing. It captures postMessage, JSON.stringify and Object.freeze before page
 * scripts can replace them. Every method of the frozen namespaces ends in invoke, which posts
 * {key, cmd, args} with args as JSON text. Event handlers stay in a page-side map keyed by the ids
 * the shell returns, and __deliver calls each one, rethrowing any error on a timer so the rest
 * still run. bridge_script fills in the key and the drag attribute name.
 */
#include "shell/bridge_script.h"

#include "config.h"

namespace tavrine::shell {
namespace {

// Injected at document start into top frames only. Everything the bridge needs
// is captured before any page script runs, and the key lives only in this
// closure: frames and page scripts cannot read it, and a message posted
// without it is never answered.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, 'tavrine')) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavrine;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const KEY = '@KEY@';
  const DRAG = '@DRAG@';
  const pending = () => new Promise(() => {});
  const freeze = Object.freeze;
  const stringify = JSON.stringify;
  const toText = String;

  // The arguments travel as JSON text made here, in the page: a value that is
  // deeply nested or shares its parts many times costs the page that made it,
  // not the engine's copy of the message or the application.
  function invoke(cmd, args) {
    let sent;
    try {
      const text = stringify(args === undefined ? {} : args);
      if (typeof text !== 'string') return Promise.reject('invoke: the arguments must be a JSON object');
      sent = post({ key: KEY, cmd: cmd, args: text });
    } catch (e) {
      return Promise.reject('invoke: the arguments cannot be sent: ' + toText(e && e.message || e));
    }
    return sent.then((r) => {
      if (!r || typeof r !== 'object') return pending();
      return r.ok ? r.value : Promise.reject(r.error);
    });
  }

  const call = (cmd) => (args) => invoke(cmd, args);
  // Window and web-view helpers act on the calling window, or on the window
  // whose label is given last.
  const on = (cmd) => (label) => invoke(cmd, label === undefined ? {} : { label: label });
  const bytes = (b) => Array.from(b);

  const store = freeze({
    load: (path, options) => invoke('store.load', { path: path, options: options }),
    getStore: (path) => invoke('store.get_store', { path: path }),
    get: (path, key) => invoke('store.get', { path: path, key: key }),
    set: (path, key, value) => invoke('store.set', { path: path, key: key, value: value }),
    has: (path, key) => invoke('store.has', { path: path, key: key }),
    delete: (path, key) => invoke('store.delete', { path: path, key: key }),
    clear: (path) => invoke('store.clear', { path: path }),
    reset: (path) => invoke('store.reset', { path: path }),
    keys: (path) => invoke('store.keys', { path: path }),
    values: (path) => invoke('store.values', { path: path }),
    entries: (path) => invoke('store.entries', { path: path }),
    length: (path) => invoke('store.length', { path: path }),
    reload: (path) => invoke('store.reload', { path: path }),
    save: (path) => invoke('store.save', { path: path }),
  });
  const win = freeze({
    list: call('window.list'),
    availableMonitors: on('window.available_monitors'), currentMonitor: on('window.current_monitor'),
    primaryMonitor: on('window.primary_monitor'),
    monitorFromPoint: (x, y) => invoke('window.monitor_from_point', { x: x, y: y }),
    cursorPosition: on('window.cursor_position'),
    innerPosition: on('window.inner_position'), outerPosition: on('window.outer_position'),
    innerSize: on('window.inner_size'), outerSize: on('window.outer_size'),
    scaleFactor: on('window.scale_factor'), theme: on('window.theme'), title: on('window.title'),
    isAlwaysOnTop: on('window.is_always_on_top'), isClosable: on('window.is_closable'),
    isDecorated: on('window.is_decorated'), isEnabled: on('window.is_enabled'),
    isFocused: on('window.is_focused'), isFullscreen: on('window.is_fullscreen'),
    isMaximizable: on('window.is_maximizable'), isMaximized: on('window.is_maximized'),
    isMinimizable: on('window.is_minimizable'), isMinimized: on('window.is_minimized'),
    isResizable: on('window.is_resizable'), isVisible: on('window.is_visible'),
    toggleMaximize: on('window.toggle_maximize'),
    show: on('window.show'), hide: on('window.hide'), close: on('window.close'),
    setFocus: on('window.set_focus'),
    setAlwaysOnTop: (onTop, label) => invoke('window.set_always_on_top', { value: onTop, label: label }),
    startDragging: on('window.start_dragging'),
    startResizeDragging: (direction, label) =>
      invoke('window.start_resize_dragging', { direction: direction, label: label }),
  });
  const webview = freeze({
    list: call('webview.list'), position: on('webview.position'), size: on('webview.size'),
    toggleDevtools: on('webview.toggle_devtools'),
  });

  // Event handlers stay here; the shell only knows their ids and runs
  // __deliver in the listening window when an event comes.
  const handlers = new Map();
  const listenOn = (cmd) => (name, handler) => {
    if (typeof handler !== 'function') return Promise.reject('the handler must be a function');
    return invoke(cmd, { event: name }).then((id) => { handlers.set(id, handler); return id; });
  };
  const unlistenOn = (cmd) => (id) => { handlers.delete(id); return invoke(cmd, { id: id }); };
  function deliver(m) {
    if (!m || !Array.isArray(m.ids)) return;
    for (const id of m.ids) {
      const h = handlers.get(id);
      if (!h) continue;
      try {
        h(freeze({ event: m.event, id: id, payload: m.payload, source: m.source }));
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  }
  const event = freeze({
    listen: listenOn('event.listen'), unlisten: unlistenOn('event.unlisten'),
    emit: (name, payload) => invoke('event.emit', { event: name, payload: payload }),
    emitTo: (target, name, payload) => invoke('event.emit_to', { target: target, event: name, payload: payload }),
  });
  const app = freeze({
    name: call('app.name'), version: call('app.version'), identifier: call('app.identifier'),
    shellVersion: call('app.shell_version'), packageFormat: call('app.package_format'),
    listen: listenOn('app.listen'), unlisten: unlistenOn('app.unlisten'),
  });
  const path = freeze({
    resolveDirectory: (directory) => invoke('path.resolve_directory', { directory: directory }),
    resolve: (...paths) => invoke('path.resolve', { paths: paths }),
    normalize: (p) => invoke('path.normalize', { path: p }),
    join: (...paths) => invoke('path.join', { paths: paths }),
    basename: (p, ext) => invoke('path.basename', { path: p, ext: ext }),
    dirname: (p) => invoke('path.dirname', { path: p }),
    extname: (p) => invoke('path.extname', { path: p }),
    isAbsolute: (p) => invoke('path.is_absolute', { path: p }),
  });
  const image = freeze({
    fromRgba: (rgba, width, height) => invoke('image.from_rgba', { rgba: bytes(rgba), width: width, height: height }),
    fromBytes: (b) => invoke('image.from_bytes', { bytes: bytes(b) }),
    fromPath: (p) => invoke('image.from_path', { path: p }),
    rgba: (rid) => invoke('image.rgba', { rid: rid }).then((a) => Uint8Array.from(a)),
    size: (rid) => invoke('image.size', { rid: rid }),
  });
  const resources = freeze({ close: (rid) => invoke('resources.close', { rid: rid }) });
  // Menus, items and status-bar icons are handles (rid); a chosen item is the
  // application event 'menu-activated' (app.listen).
  const onItem = (cmd) => (rid) => invoke(cmd, { rid: rid });
  const setItem = (cmd) => (rid, value) => invoke(cmd, { rid: rid, value: value });
  const menu = freeze({
    new: (options) => invoke('menu.new', options === undefined ? {} : options),
    createDefault: call('menu.create_default'),
    append: (rid, items) => invoke('menu.append', { rid: rid, items: [].concat(items) }),
    prepend: (rid, items) => invoke('menu.prepend', { rid: rid, items: [].concat(items) }),
    insert: (rid, items, position) =>
      invoke('menu.insert', { rid: rid, items: [].concat(items), position: position }),
    remove: (rid, item) => invoke('menu.remove', { rid: rid, item: item }),
    removeAt: (rid, position) => invoke('menu.remove_at', { rid: rid, position: position }),
    items: onItem('menu.items'),
    get: (rid, id) => invoke('menu.get', { rid: rid, id: id }),
    popup: (rid, position) => invoke('menu.popup', { rid: rid, position: position }),
    text: onItem('menu.text'), setText: setItem('menu.set_text'),
    isEnabled: onItem('menu.is_enabled'), setEnabled: setItem('menu.set_enabled'),
    isChecked: onItem('menu.is_checked'), setChecked: setItem('menu.set_checked'),
    setAccelerator: setItem('menu.set_accelerator'),
    setIcon: (rid, icon) => invoke('menu.set_icon', { rid: rid, icon: icon }),
    setAsAppMenu: onItem('menu.set_as_app_menu'), setAsWindowMenu: onItem('menu.set_as_window_menu'),
    setAsHelpMenu: onItem('menu.set_as_help_menu'), setAsWindowsMenu: onItem('menu.set_as_windows_menu'),
  });
  const tray = freeze({
    new: (options) => invoke('tray.new', options === undefined ? {} : options),
    getById: (id) => invoke('tray.get_by_id', { id: id }),
    removeById: (id) => invoke('tray.remove_by_id', { id: id }),
    setIcon: (rid, icon) => invoke('tray.set_icon', { rid: rid, icon: icon }),
    setIconAsTemplate: setItem('tray.set_icon_as_template'),
    setMenu: (rid, m) => invoke('tray.set_menu', { rid: rid, menu: m }),
    setShowMenuOnLeftClick: setItem('tray.set_show_menu_on_left_click'),
    setTitle: setItem('tray.set_title'), setTooltip: setItem('tray.set_tooltip'),
    setVisible: setItem('tray.set_visible'),
    setTempDirPath: (rid, p) => invoke('tray.set_temp_dir_path', { rid: rid, path: p }),
  });

  Object.defineProperty(window, 'tavrine', {
    value: freeze({
      invoke: invoke, store: store, window: win, webview: webview, event: event, app: app, path: path,
      image: image, resources: resources, menu: menu, tray: tray, __deliver: deliver,
    }),
    enumerable: true, configurable: false, writable: false,
  });

  // Drag regions: a primary press on an element that itself carries the
  // attribute moves the window; the second press of a double click toggles
  // maximized and normal size.
  window.addEventListener('mousedown', (e) => {
    const t = e.target;
    if (e.button !== 0 || !(t instanceof Element) || !t.hasAttribute(DRAG)) return;
    e.preventDefault();
    const op = e.detail === 2 ? 'window.toggle_maximize' : e.detail === 1 ? 'window.start_dragging' : null;
    if (op) invoke(op).catch(() => {});
  }, true);
})();
)JS";

// Overwrites the first occurrence of `what` in place, and the template holds each placeholder
// once. Putting a 32-digit key from make_invoke_key in place of "@KEY@" (5 characters) grows the
// script by 27 characters.
void replace(std::string& s, std::string_view what, std::string_view with) {
  // The placeholder must be present in s, so its spelling here and in kScript have to match.
  s.replace(s.find(what), what.size(), with);
}

}  // namespace

// Builds a fresh script on each call, since kScript is a read-only view. The page sees the key
// only as a string constant inside the injected function's closure, where invoke copies it into
// every message for decode_bridge_message to compare.
std::string bridge_script(std::string_view key) {
  // In the page, invoke resolves with r.value when the reply's ok is true and rejects with r.error
  // otherwise. It never settles when the reply is not an object. Arguments that JSON.stringify
  // turns into no string, such as a bare function, are rejected before anything is posted.
  std::string s(kScript);
  // The key goes in before the drag name. A hex key cannot contain "@DRAG@", so the next search
  // still lands on the template's own placeholder.
  replace(s, "@KEY@", key);  // hex digits only: safe inside the quotes
  // This is the attribute pages put on drag regions. The capturing mousedown handler checks it on
  // the press target alone. A primary press with detail 1 starts dragging, detail 2 toggles
  // maximize, and detail 3 or more does nothing.
  replace(s, "@DRAG@", "data-tavrine-drag-region");
  return s;
}

}  // namespace tavrine::shell
