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

  function invoke(cmd, args) {
    let sent;
    try {
      sent = post({ key: KEY, cmd: cmd, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    return sent.then((r) => {
      if (!r || typeof r !== 'object') return pending();
      return r.ok ? r.value : Promise.reject(r.error);
    });
  }

  const call = (cmd) => (args) => invoke(cmd, args);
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
    show: call('window.show'), hide: call('window.hide'), close: call('window.close'),
    setFocus: call('window.set_focus'),
    setAlwaysOnTop: (onTop) => invoke('window.set_always_on_top', { value: onTop }),
    isVisible: call('window.is_visible'), isAlwaysOnTop: call('window.is_always_on_top'),
    isMaximized: call('window.is_maximized'), isFocused: call('window.is_focused'),
    innerSize: call('window.inner_size'), outerSize: call('window.outer_size'),
    innerPosition: call('window.inner_position'), outerPosition: call('window.outer_position'),
    title: call('window.title'), scaleFactor: call('window.scale_factor'),
    startDragging: call('window.start_dragging'), toggleMaximize: call('window.toggle_maximize'),
  });

  Object.defineProperty(window, 'tavrine', {
    value: freeze({ invoke: invoke, store: store, window: win }),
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

void replace(std::string& s, std::string_view what, std::string_view with) {
  s.replace(s.find(what), what.size(), with);
}

}  // namespace

std::string bridge_script(std::string_view key) {
  std::string s(kScript);
  replace(s, "@KEY@", key);  // hex digits only: safe inside the quotes
  replace(s, "@DRAG@", "data-tavrine-drag-region");
  return s;
}

}  // namespace tavrine::shell
