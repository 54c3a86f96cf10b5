// Menus pages build: GtkMenu and GtkMenuItem (GtkCheckMenuItem for check
// items), kept in the calling window's resource table. A chosen item is told
// to the window that made it as the application event "menu-activated".
//
// Our windows are frameless web views with no menu bar, so a menu installed
// as the window menu becomes the context menu of the window's page, and the
// application menu the context menu of every window without its own. The
// help and windows menus have no place here: they are recorded and the call
// answers false.
#include <webkit2/webkit2.h>

#include <algorithm>
#include <functional>

#include "shell/gtk/gtk_handles.h"
#include "shell/gtk/gtk_menu_objects.h"
#include "shell/menu_support.h"

namespace tavrine::shell::gtk::ops {
namespace {

constexpr const char* kWindowMenuKey = "tavrine-window-menu";
constexpr const char* kHookedKey = "tavrine-menu-hooked";
// Icons given to menu.set_icon are scaled to this many pixels on each side before they go into the
// item.
constexpr int kIconSize = 16;

// The application menu: shown by every window that has no menu of its own,
// for as long as the window that made it keeps it.
std::weak_ptr<Menu>& app_menu() {
  // A weak reference, so the application menu does not keep its Menu alive: once every shared
  // owner lets it go, lock() yields null and windows fall back to WebKit's own context menu.
  static std::weak_ptr<Menu> m;
  return m;
}

// Used in error texts and as the "kind" field of describe; the trailing return covers a value
// outside the four enumerators.
std::string_view kind_name(ItemKind k) {
  switch (k) {
    case ItemKind::Normal: return "normal";
    case ItemKind::Check: return "check";
    case ItemKind::Separator: return "separator";
    case ItemKind::Submenu: return "submenu";
  }
  return "normal";
}

// Null when the calling window has no native window any more; callers turn that into the closed()
// error.
ResourceTable* table_of(Call& c) { return resources_or_null(c.app, c.window); }

std::unexpected<std::string> closed(Call& c) { return std::unexpected("window " + c.window.label() + " is closed"); }

// Predefined items of the default menu act on the application window the
// user is in (the one that has the focus), else on the window that made them.
std::shared_ptr<GtkWebWindow> acting_window(const MenuItem& item) {
  // Returns the first window whose native GtkWindow is active; with none active it falls back to
  // the item's own window, which may already be gone and so gives null.
  for (auto& [label, _] : item.app->windows())
    if (auto w = item.app->find(label); w && w->native() && gtk_window_is_active(w->native())) return w;
  return item.app->find(item.window);
}

void run_predefined(const MenuItem& item) {
  auto w = acting_window(item);
  // A missing window or a window without a web view leaves the predefined action undone.
  if (!w || !w->view()) return;
  // Closing is not a WebKit editing command, so it is handled before the table lookup.
  if (item.id == "close_window") {
    (void)w->close();
    return;
  }
  // Maps predefined item ids to WebKit editing commands; an id with no entry here runs nothing.
  static const std::pair<std::string_view, const char*> kCommands[] = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  for (auto [id, command] : kCommands)
    if (item.id == id) webkit_web_view_execute_editing_command(w->view(), command);
}

// data is the raw MenuItem pointer given in new_item; ~MenuItem disconnects this handler first, so
// the pointer is not used after the item dies. The try block keeps a C++ exception from unwinding
// through GTK's C signal emission.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<MenuItem*>(data);
  try {
    // "rid" is null for an item that never got a handle (rid 0), so the page can tell it apart
    // from a real handle.
    json payload{{"id", item->id}, {"rid", item->rid ? json(item->rid) : json(nullptr)}};
    if (item->kind == ItemKind::Check)
      payload["checked"] = static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item->widget)));
    bus().emit(*item->app, EventChannel::App, kMenuEvent, payload, item->window, item->window);
    // The page hears of the click before the predefined action runs.
    if (item->predefined) run_predefined(*item);
  } catch (const std::exception& e) {
    g_warning("menu item %s: %s", item->id.c_str(), e.what());
  }
}

// Builds the widget but does not put the item in any table; callers give it its rid. The item
// holds its own reference to the widget, released by the unref in ~MenuItem.
std::shared_ptr<MenuItem> new_item(Call& c, ItemKind kind, std::string id, const std::string& text) {
  auto item = std::make_shared<MenuItem>();
  item->kind = kind;
  item->id = std::move(id);
  item->app = &c.app;
  item->window = c.window.label();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  switch (kind) {
    case ItemKind::Check: item->widget = gtk_check_menu_item_new_with_label(text.c_str()); break;
    case ItemKind::Separator: item->widget = gtk_separator_menu_item_new(); break;
    case ItemKind::Normal:
    case ItemKind::Submenu:
      // The image variant is the one menu item that carries an icon, both in
      // a popped-up menu and in the menu a status-bar icon exports.
      item->widget = gtk_image_menu_item_new_with_label(text.c_str());
      gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item->widget), TRUE);
      break;
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_ref_sink(item->widget);
  // Shown now, so the item appears as soon as it is inserted into a menu.
  gtk_widget_show(item->widget);
  if (kind == ItemKind::Submenu) {
    item->submenu = std::make_shared<Menu>();
    // Attaching the submenu's GtkMenu to this item gives it an attach widget; standalone uses that
    // to refuse it as a top-level menu.
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item->widget), item->submenu->widget);
  }
  // Separators and submenu items get no activate handler, so their activate_handler stays 0.
  if (kind != ItemKind::Separator && kind != ItemKind::Submenu)
    item->activate_handler = g_signal_connect(item->widget, "activate", G_CALLBACK(on_item_activate), item.get());
  return item;
}

// A menu argument: a menu, or a submenu item standing for its submenu.
Result<std::shared_ptr<Menu>> container_arg(Call& c, const char* name) {
  // Accepts a menu's rid or a submenu item's rid, standing for its submenu; rid 7 naming a check
  // item gives "resource 7 is a check menu item, not a menu or submenu".
  auto rid = resource_arg(c.args, name, c.name);
  if (!rid) return std::unexpected(rid.error());
  ResourceTable* table = table_of(c);
  if (!table) return closed(c);
  // Tried as a Menu first; when that fails, only the MenuItem lookup's error reaches the caller.
  if (auto m = table->get<Menu>(*rid, "menu")) return *m;
  auto item = table->get<MenuItem>(*rid, "menu");
  if (!item) return std::unexpected(item.error());
  if ((*item)->kind != ItemKind::Submenu)
    return std::unexpected("resource " + std::to_string(*rid) + " is a " + std::string(kind_name((*item)->kind)) +
                           " menu item, not a menu or submenu");
  return (*item)->submenu;
}

// Depth-first search of the submenu tree under item; used to refuse a submenu item going into its
// own submenu or one of its descendants, which would form a cycle.
bool contains_menu(const MenuItem& item, const Menu* target) {
  if (!item.submenu) return false;
  if (item.submenu.get() == target) return true;
  return std::ranges::any_of(item.submenu->items, [&](auto& i) { return contains_menu(*i, target); });
}

// The items named by args.items, checked before any of them moves.
Result<std::vector<std::shared_ptr<MenuItem>>> items_arg(Call& c, const Menu& into) {
  // Every handle is checked before any item moves, so one bad handle leaves every menu as it was.
  auto it = c.args.find("items");
  if (it == c.args.end() || !it->is_array()) return bad_arg(c, "items", "must be an array of menu item handles");
  ResourceTable* table = table_of(c);
  if (!table) return closed(c);
  std::vector<std::shared_ptr<MenuItem>> out;
  for (const json& v : *it) {
    // Each element is wrapped as {"items": v} so resource_arg applies its usual checks and error
    // text to that single element.
    auto rid = resource_arg(json{{"items", v}}, "items", c.name);
    if (!rid) return std::unexpected(rid.error());
    auto item = table->get<MenuItem>(*rid, "menu item");
    if (!item) return std::unexpected(item.error());
    // Refuses items that already have a parent and items named twice in the same call: items [5,
    // 5] fail on the second 5.
    if ((*item)->parent || std::ranges::find(out, *item) != out.end())
      return std::unexpected("menu item " + std::to_string(*rid) + " is already in a menu; remove it first");
    if (contains_menu(**item, &into))
      return std::unexpected("menu item " + std::to_string(*rid) + " holds the menu it would go into");
    out.push_back(*item);
  }
  return out;
}

// at rises after each insert, so items keep their order: inserting [a, b] at 1 into [x, y] gives
// [x, a, b, y]. The vector and the GTK children move together, so an index into m.items is the
// child's GTK position. Callers must pass at ≤ m.items.size().
void insert_items(Menu& m, std::vector<std::shared_ptr<MenuItem>> items, size_t at) {
  for (auto& item : items) {
    gtk_menu_shell_insert(GTK_MENU_SHELL(m.widget), item->widget, static_cast<gint>(at));
    item->parent = &m;
    m.items.insert(m.items.begin() + static_cast<std::ptrdiff_t>(at++), std::move(item));
  }
}

void detach(Menu& m, size_t index) {
  // A copy of the pointer keeps the item alive between the erase and the GTK removal.
  auto item = m.items[index];
  m.items.erase(m.items.begin() + static_cast<std::ptrdiff_t>(index));
  gtk_container_remove(GTK_CONTAINER(m.widget), item->widget);
  // With parent cleared, items_arg accepts the item again, so it can go into another menu.
  item->parent = nullptr;
}

// A handle for the item in the caller's table: its own while still open,
// else a new one (the page may have closed it while the item sat in a menu).
ResourceId handle_of(Call& c, const std::shared_ptr<MenuItem>& item) {
  ResourceTable* table = table_of(c);
  if (!table) return 0;
  // The stored rid alone is not relied on: the table entry under it must still be this very item
  // before it is handed back.
  if (item->rid && table->contains(item->rid)) {
    if (auto same = table->get<MenuItem>(item->rid, "menu item"); same && *same == item) return item->rid;
  }
  // Otherwise the item gets a new entry, and that rid replaces the old one on the item.
  item->rid = table->add(item, "menu item");
  return item->rid;
}

// One entry of menu.items: text is null for separators, checked is null except for check items,
// and accelerator is null when unset. Through handle_of, listing may add table entries.
json describe(Call& c, const std::shared_ptr<MenuItem>& item) {
  const bool has_text = item->kind != ItemKind::Separator;
  return {{"rid", handle_of(c, item)},
          {"id", item->id},
          {"kind", kind_name(item->kind)},
          {"text", has_text ? json(gtk_menu_item_get_label(GTK_MENU_ITEM(item->widget))) : json(nullptr)},
          {"enabled", static_cast<bool>(gtk_widget_get_sensitive(item->widget))},
          {"checked", item->kind == ItemKind::Check
                          ? json(static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item->widget))))
                          : json(nullptr)},
          {"accelerator", item->accelerator.empty() ? json(nullptr) : json(item->accelerator)}};
}

// Pre-order search: an item's submenu is searched before its later siblings, so for [a(submenu:
// [x]), x] the x inside the submenu is returned.
std::shared_ptr<MenuItem> find_id(const Menu& m, std::string_view id) {
  for (auto& item : m.items) {
    if (item->id == id) return item;
    if (item->submenu)
      if (auto found = find_id(*item->submenu, id)) return found;
  }
  return nullptr;
}

// Accepts 0 to limit inclusive, where limit is the current item count, so position == count
// appends; with 3 items, 3 is taken and 4 is refused with "must be between 0 and 3". The sign is
// checked before the unsigned cast.
Result<size_t> position_arg(Call& c, size_t limit) {
  auto p = int_arg(c, "position");
  if (!p) return std::unexpected(p.error());
  if (*p < 0 || static_cast<unsigned long long>(*p) > limit)
    return bad_arg(c, "position", "must be between 0 and " + std::to_string(limit));
  return static_cast<size_t>(*p);
}

// Absent or null gives the fallback; any other type that is not a string is an error.
Result<std::string> optional_string(Call& c, const char* name, std::string fallback) {
  auto it = c.args.find(name);
  if (it == c.args.end() || it->is_null()) return fallback;
  if (!it->is_string()) return bad_arg(c, name, "must be a string");
  return it->get<std::string>();
}

Result<bool> optional_bool(Call& c, const char* name, bool fallback) {
  auto it = c.args.find(name);
  if (it == c.args.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return bad_arg(c, name, "must be a boolean");
  return it->get<bool>();
}

// A null value clears the accelerator. A string is turned into GTK's accelerator syntax and
// parsed, and a parse that yields key 0 is refused. The keys appear on the item's accel label,
// while item.accelerator keeps the page's own text for describe.
Result<json> set_accelerator(MenuItem& item, Call& c, const json& value) {
  if (item.kind == ItemKind::Separator || item.kind == ItemKind::Submenu)
    return std::unexpected("a " + std::string(kind_name(item.kind)) + " item has no accelerator");
  guint key = 0;
  GdkModifierType mods{};
  if (!value.is_null()) {
    if (!value.is_string()) return bad_arg(c, "value", "must be a string or null");
    auto gtk_form = accelerator_to_gtk(value.get<std::string>());
    if (!gtk_form) return bad_arg(c, "value", gtk_form.error());
    gtk_accelerator_parse(gtk_form->c_str(), &key, &mods);
    if (key == 0) return bad_arg(c, "value", "is not a key this desktop knows");
  }
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item.widget));
  // Only a GtkAccelLabel child can show the keys; otherwise the call fails and item.accelerator is
  // left unchanged.
  if (!GTK_IS_ACCEL_LABEL(label)) return std::unexpected("the item " + item.id + " cannot show an accelerator");
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  item.accelerator = value.is_null() ? "" : value.get<std::string>();
  return json(nullptr);
}

// kind defaults to "menu". A new menu's items are checked against that menu before it enters the
// table, so a failure adds nothing. For items, every optional argument is parsed first and errors
// are reported in the order id, text, enabled, checked.
Result<json> make(Call& c) {
  auto kind_text = optional_string(c, "kind", "menu");
  if (!kind_text) return std::unexpected(kind_text.error());
  ResourceTable* table = table_of(c);
  if (!table) return closed(c);
  if (*kind_text == "menu") {
    auto m = std::make_shared<Menu>();
    if (c.args.contains("items")) {
      auto items = items_arg(c, *m);
      if (!items) return std::unexpected(items.error());
      insert_items(*m, std::move(*items), 0);
    }
    m->rid = table->add(m, "menu");
    return m->rid;
  }
  static const std::pair<std::string_view, ItemKind> kKinds[] = {{"normal", ItemKind::Normal},
                                                                 {"check", ItemKind::Check},
                                                                 {"separator", ItemKind::Separator},
                                                                 {"submenu", ItemKind::Submenu}};
  auto found = std::ranges::find(kKinds, std::string_view(*kind_text), &std::pair<std::string_view, ItemKind>::first);
  if (found == std::end(kKinds))
    return bad_arg(c, "kind", "must be one of menu, normal, check, separator, submenu");
  const ItemKind kind = found->second;
  auto id = optional_string(c, "id", "");
  auto text = optional_string(c, "text", "");
  auto enabled = optional_bool(c, "enabled", true);
  auto checked = optional_bool(c, "checked", false);
  if (!id) return std::unexpected(id.error());
  if (!text) return std::unexpected(text.error());
  if (!enabled) return std::unexpected(enabled.error());
  if (!checked) return std::unexpected(checked.error());
  auto item = new_item(c, kind, *id, *text);
  if (kind == ItemKind::Check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item->widget), *checked);
  gtk_widget_set_sensitive(item->widget, *enabled);
  if (auto a = c.args.find("accelerator"); a != c.args.end() && !a->is_null())
    if (auto r = set_accelerator(*item, c, *a); !r) return std::unexpected(r.error());
  if (kind == ItemKind::Submenu && c.args.contains("items")) {
    auto items = items_arg(c, *item->submenu);
    if (!items) return std::unexpected(items.error());
    insert_items(*item->submenu, std::move(*items), 0);
  }
  item->rid = table->add(item, "menu item");
  // An item made without an id takes its rid as text (rid 12 gives id "12"), so its activation
  // events carry a non-empty id.
  if (item->id.empty()) item->id = std::to_string(item->rid);
  return item->rid;
}

// null entries become separators. Each item gets its own table entry, so the page can reach and
// change them, and the items with ids are marked predefined so clicking them also runs
// run_predefined. Accelerator failures are ignored.
Result<json> make_default(Call& c) {
  ResourceTable* table = table_of(c);
  if (!table) return closed(c);
  struct Entry {
    const char* id;
    const char* text;
    const char* accelerator;
  };
  static constexpr Entry kEntries[] = {
      {"undo", "Undo", "Ctrl+Z"}, {"redo", "Redo", "Ctrl+Shift+Z"}, {nullptr, nullptr, nullptr},
      {"cut", "Cut", "Ctrl+X"},   {"copy", "Copy", "Ctrl+C"},       {"paste", "Paste", "Ctrl+V"},
      {"select_all", "Select All", "Ctrl+A"}, {nullptr, nullptr, nullptr},
      {"close_window", "Close Window", "Ctrl+W"}};
  auto m = std::make_shared<Menu>();
  std::vector<std::shared_ptr<MenuItem>> items;
  for (const Entry& e : kEntries) {
    // Separators all share the id "separator".
    auto item = new_item(c, e.id ? ItemKind::Normal : ItemKind::Separator, e.id ? e.id : "separator", e.text ? e.text : "");
    item->predefined = e.id != nullptr;
    if (e.accelerator) (void)set_accelerator(*item, c, json(e.accelerator));
    item->rid = table->add(item, "menu item");
    items.push_back(std::move(item));
  }
  insert_items(*m, std::move(items), 0);
  m->rid = table->add(m, "menu");
  return m->rid;
}

// The page's own menu replaces the web view's context menu.
gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu*, GdkEvent* event, WebKitHitTestResult*, gpointer) {
  std::shared_ptr<Menu> m;
  if (auto* own = static_cast<std::shared_ptr<Menu>*>(g_object_get_data(G_OBJECT(view), kWindowMenuKey))) m = *own;
  if (!m) m = app_menu().lock();
  if (!m) return FALSE;
  gtk_menu_popup_at_pointer(GTK_MENU(m->widget), event);
  return TRUE;
}

void hook(WebKitWebView* view) {
  // kHookedKey makes hooking happen once per view. The handler takes no user data and reads the
  // menu on every right-click, so later menu changes apply without reconnecting.
  if (!view || g_object_get_data(G_OBJECT(view), kHookedKey)) return;
  g_object_set_data(G_OBJECT(view), kHookedKey, GINT_TO_POINTER(1));
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

// Windows opened after the application menu was set get it too: every web
// view is hooked when it is first shown.
gboolean on_any_map(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  // An emission hook on GtkWidget::map sees every widget mapped; params[0] is the instance.
  // Returning TRUE keeps the hook installed.
  GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (WEBKIT_IS_WEB_VIEW(object)) hook(WEBKIT_WEB_VIEW(object));
  return TRUE;
}

// Menus a window, the application or a status-bar icon shows must stand
// alone: a submenu belongs to its item.
Result<std::shared_ptr<Menu>> standalone(Result<std::shared_ptr<Menu>> m) {
  // Errors pass through unchanged; a menu with an attach widget is some item's submenu.
  if (m && gtk_menu_get_attach_widget(GTK_MENU((*m)->widget)))
    return std::unexpected("a submenu opens from its item, not on its own");
  return m;
}

// Resolves args.rid to a menu item and runs f on it; f's result, error or not, is returned as is.
Result<json> item_op(Call& c, const std::function<Result<json>(MenuItem&)>& f) {
  auto item = item_arg(c, "rid");
  if (!item) return std::unexpected(item.error());
  return f(**item);
}

// Called with ok false to build errors such as "a separator item has no text".
Result<json> needs(MenuItem& item, bool ok, std::string_view what) {
  if (ok) return json(nullptr);
  return std::unexpected("a " + std::string(kind_name(item.kind)) + " item has no " + std::string(what));
}

}  // namespace

// The sunk reference is the one dropped by the unref in ~Menu.
Menu::Menu() : widget(gtk_menu_new()) { g_object_ref_sink(widget); }

Menu::~Menu() {
  // Each item's widget is removed and its parent cleared before the items are dropped, so items
  // still held elsewhere, such as in the table, don't point at a freed menu and can be inserted
  // again.
  for (auto& item : items) {
    gtk_container_remove(GTK_CONTAINER(widget), item->widget);
    item->parent = nullptr;
  }
  items.clear();
  gtk_widget_destroy(widget);
  g_object_unref(widget);
}

MenuItem::~MenuItem() {
  // Disconnecting first stops on_item_activate from ever getting a pointer to a freed item.
  if (activate_handler) g_signal_handler_disconnect(widget, activate_handler);
  // Detached from the widget before the reset, since the reset may destroy the submenu if this
  // item was its last owner.
  if (submenu) gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), nullptr);
  submenu.reset();
  g_object_unref(widget);
}

// For callers that need a menu shown on its own: submenus are refused.
Result<std::shared_ptr<Menu>> menu_arg(Call& c, const char* name) { return standalone(container_arg(c, name)); }

Result<std::shared_ptr<MenuItem>> item_arg(Call& c, const char* name) {
  auto rid = resource_arg(c.args, name, c.name);
  if (!rid) return std::unexpected(rid.error());
  ResourceTable* table = table_of(c);
  if (!table) return closed(c);
  return table->get<MenuItem>(*rid, "menu item");
}

void add_menu_ops(Table& t) {
  t["menu.new"] = make;
  t["menu.create_default"] = make_default;
  t["menu.append"] = [](Call& c) -> Result<json> {
    auto m = container_arg(c, "rid");
    if (!m) return std::unexpected(m.error());
    auto items = items_arg(c, **m);
    if (!items) return std::unexpected(items.error());
    // Appending is inserting at the current item count.
    insert_items(**m, std::move(*items), (*m)->items.size());
    return json(nullptr);
  };
  t["menu.prepend"] = [](Call& c) -> Result<json> {
    auto m = container_arg(c, "rid");
    if (!m) return std::unexpected(m.error());
    auto items = items_arg(c, **m);
    if (!items) return std::unexpected(items.error());
    insert_items(**m, std::move(*items), 0);
    return json(nullptr);
  };
  t["menu.insert"] = [](Call& c) -> Result<json> {
    auto m = container_arg(c, "rid");
    if (!m) return std::unexpected(m.error());
    // The position is checked against the count before the items are, so a bad position is
    // reported first.
    auto at = position_arg(c, (*m)->items.size());
    if (!at) return std::unexpected(at.error());
    auto items = items_arg(c, **m);
    if (!items) return std::unexpected(items.error());
    insert_items(**m, std::move(*items), *at);
    return json(nullptr);
  };
  t["menu.remove"] = [](Call& c) -> Result<json> {
    auto m = container_arg(c, "rid");
    if (!m) return std::unexpected(m.error());
    auto item = item_arg(c, "item");
    if (!item) return std::unexpected(item.error());
    // Only the menu's direct items are searched; an item inside one of its submenus is "not in
    // this menu".
    auto it = std::ranges::find((*m)->items, *item);
    if (it == (*m)->items.end())
      return std::unexpected("menu item " + std::to_string((*item)->rid) + " is not in this menu");
    detach(**m, static_cast<size_t>(it - (*m)->items.begin()));
    return json(nullptr);
  };
  t["menu.remove_at"] = [](Call& c) -> Result<json> {
    auto m = container_arg(c, "rid");
    if (!m) return std::unexpected(m.error());
    auto p = int_arg(c, "position");
    if (!p) return std::unexpected(p.error());
    // A position out of range is not an error: the call answers null and nothing changes.
    if (*p < 0 || static_cast<unsigned long long>(*p) >= (*m)->items.size()) return json(nullptr);
    auto item = (*m)->items[static_cast<size_t>(*p)];
    detach(**m, static_cast<size_t>(*p));
    // The removed item's handle is returned, and a new one is issued if the page had closed the
    // old one.
    return handle_of(c, item);
  };
  t["menu.items"] = [](Call& c) -> Result<json> {
    auto m = container_arg(c, "rid");
    if (!m) return std::unexpected(m.error());
    json out = json::array();
    for (auto& item : (*m)->items) out.push_back(describe(c, item));
    return out;
  };
  t["menu.get"] = [](Call& c) -> Result<json> {
    auto m = container_arg(c, "rid");
    if (!m) return std::unexpected(m.error());
    auto id = string_arg(c, "id");
    if (!id) return std::unexpected(id.error());
    // Submenus are searched too; no match answers null.
    auto item = find_id(**m, *id);
    if (!item) return json(nullptr);
    return handle_of(c, item);
  };
  t["menu.popup"] = [](Call& c) -> Result<json> {
    auto m = standalone(container_arg(c, "rid"));
    if (!m) return std::unexpected(m.error());
    GdkWindow* where = c.window.view() ? gtk_widget_get_window(GTK_WIDGET(c.window.view())) : nullptr;
    // A menu can pop up only over a web view whose GDK window is on screen.
    if (!where || !gdk_window_is_viewable(where)) return std::unexpected("window " + c.window.label() + " is not shown");
    GdkRectangle at{0, 0, 1, 1};
    if (auto p = c.args.find("position"); p != c.args.end() && !p->is_null()) {
      if (!p->is_object() || !(*p)["x"].is_number() || !(*p)["y"].is_number())
        return bad_arg(c, "position", "must be {x, y} in the window's logical pixels");
      // Coordinates are truncated toward zero: x 10.7 becomes 10.
      at.x = static_cast<int>((*p)["x"].get<double>());
      at.y = static_cast<int>((*p)["y"].get<double>());
    } else {
      // With no position given, the menu opens at the pointer's place in the window, or at 0,0
      // when no pointer is found.
      GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(where));
      if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
        gdk_window_get_device_position(where, pointer, &at.x, &at.y, nullptr);
    }
    // The 1×1 rectangle anchored north-west to north-west puts the menu's top-left corner at the
    // chosen point.
    gtk_menu_popup_at_rect(GTK_MENU((*m)->widget), where, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           nullptr);
    // The pointer grab can be refused (another menu is open, no pointer):
    // the page learns whether the menu is on screen.
    return static_cast<bool>(gtk_widget_get_visible((*m)->widget));
  };
  t["menu.text"] = [](Call& c) {
    return item_op(c, [](MenuItem& i) -> Result<json> {
      // Separators have no text; every other kind answers with its label.
      if (i.kind == ItemKind::Separator) return needs(i, false, "text");
      return json(gtk_menu_item_get_label(GTK_MENU_ITEM(i.widget)));
    });
  };
  t["menu.set_text"] = [](Call& c) {
    return item_op(c, [&c](MenuItem& i) -> Result<json> {
      auto v = string_arg(c, "value");
      if (!v) return std::unexpected(v.error());
      if (i.kind == ItemKind::Separator) return needs(i, false, "text");
      gtk_menu_item_set_label(GTK_MENU_ITEM(i.widget), v->c_str());
      return json(nullptr);
    });
  };
  t["menu.is_enabled"] = [](Call& c) {
    // Works for every kind, separators included.
    return item_op(c, [](MenuItem& i) -> Result<json> { return static_cast<bool>(gtk_widget_get_sensitive(i.widget)); });
  };
  t["menu.set_enabled"] = [](Call& c) {
    return item_op(c, [&c](MenuItem& i) -> Result<json> {
      auto v = bool_arg(c, "value");
      if (!v) return std::unexpected(v.error());
      gtk_widget_set_sensitive(i.widget, *v);
      return json(nullptr);
    });
  };
  t["menu.is_checked"] = [](Call& c) {
    return item_op(c, [](MenuItem& i) -> Result<json> {
      if (i.kind != ItemKind::Check) return needs(i, false, "check mark");
      return static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(i.widget)));
    });
  };
  t["menu.set_checked"] = [](Call& c) {
    return item_op(c, [&c](MenuItem& i) -> Result<json> {
      // The value is read before the kind is checked, so a missing value is reported even on an
      // item that is not a check item.
      auto v = bool_arg(c, "value");
      if (!v) return std::unexpected(v.error());
      if (i.kind != ItemKind::Check) return needs(i, false, "check mark");
      // Setting the mark activates the item in GTK; the page did it, so the
      // page is not told.
      g_signal_handler_block(i.widget, i.activate_handler);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(i.widget), *v);
      g_signal_handler_unblock(i.widget, i.activate_handler);
      return json(nullptr);
    });
  };
  t["menu.set_accelerator"] = [](Call& c) {
    return item_op(c, [&c](MenuItem& i) -> Result<json> {
      auto v = c.args.find("value");
      // A missing value is treated like null and clears the accelerator.
      return set_accelerator(i, c, v == c.args.end() ? json(nullptr) : *v);
    });
  };
  t["menu.set_icon"] = [](Call& c) {
    return item_op(c, [&c](MenuItem& i) -> Result<json> {
      // Only normal and submenu items are image menu items, so only they can show an icon.
      if (i.kind != ItemKind::Normal && i.kind != ItemKind::Submenu) return needs(i, false, "icon");
      GtkWidget* picture = nullptr;
      ResourceId rid = 0;
      // A missing or null icon clears the image, and icon is set to 0.
      if (auto v = c.args.find("icon"); v != c.args.end() && !v->is_null()) {
        auto image = image_arg(c, "icon");
        if (!image) return std::unexpected(image.error());
        GObjectPtr<GdkPixbuf> full{pixbuf_of(**image)};
        // Both sides are forced to kIconSize, so a 32×16 image is stretched to 16×16.
        GObjectPtr<GdkPixbuf> small{gdk_pixbuf_scale_simple(full.get(), kIconSize, kIconSize, GDK_INTERP_BILINEAR)};
        picture = gtk_image_new_from_pixbuf(small.get());
        // The item records the icon's handle number as the page passed it.
        rid = v->get<ResourceId>();
      }
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(i.widget), picture);
      G_GNUC_END_IGNORE_DEPRECATIONS
      i.icon = rid;
      return json(nullptr);
    });
  };
  t["menu.set_as_window_menu"] = [](Call& c) -> Result<json> {
    auto m = standalone(container_arg(c, "rid"));
    if (!m) return std::unexpected(m.error());
    if (!c.window.view()) return closed(c);
    // Held by the web view: it stays the window's menu until replaced or the
    // window goes, even if the page closes the handle.
    g_object_set_data_full(G_OBJECT(c.window.view()), kWindowMenuKey, new std::shared_ptr<Menu>(*m),
                           [](gpointer p) { delete static_cast<std::shared_ptr<Menu>*>(p); });
    hook(c.window.view());
    return true;
  };
  t["menu.set_as_app_menu"] = [](Call& c) -> Result<json> {
    auto m = standalone(container_arg(c, "rid"));
    if (!m) return std::unexpected(m.error());
    app_menu() = *m;
    // Runs once per process. Referencing the web-view class makes sure the widget types are
    // registered before the "map" signal is looked up.
    static const gulong installed = [] {
      g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
      return g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_any_map, nullptr, nullptr);
    }();
    (void)installed;
    // Views already shown get hooked now; the emission hook only catches later maps.
    for (auto& [label, _] : c.app.windows())
      if (auto w = c.app.find(label)) hook(w->view());
    return true;
  };
  t["menu.set_as_help_menu"] = [](Call& c) -> Result<json> {
    auto m = container_arg(c, "rid");
    if (!m) return std::unexpected(m.error());
    (*m)->help_menu = true;
    return false;  // recorded; a frameless window has no menu bar to put it in
  };
  t["menu.set_as_windows_menu"] = [](Call& c) -> Result<json> {
    auto m = container_arg(c, "rid");
    if (!m) return std::unexpected(m.error());
    (*m)->windows_menu = true;
    return false;
  };
}

}  // namespace tavrine::shell::gtk::ops
