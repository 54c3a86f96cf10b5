/*
 * Keeps the registry of page and application event listeners and turns an emit into scripts run in
 * listening windows. listen hands out ids from a counter, and unlisten removes an entry only for
 * the window and channel that made it. emit collects matching ids per window label, runs one
 * event_delivery_script in each open window that has some, and counts the windows whose eval
 * returned true.
 */
#include "shell/events.h"

namespace tavrine::shell {

Result<> check_event_name(std::string_view name) {
  // Counts bytes; only ASCII passes the loop, so bytes and characters agree for accepted names.
  // "app:ready" (9) passes, while "" and "a b" fail.
  if (name.empty() || name.size() > 256)
    return std::unexpected("an event name must have 1 to 256 characters");
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return std::unexpected("event names may hold only letters, digits and - / : _");
  }
  return {};
}

std::uint32_t EventBus::listen(std::string window, std::string event, EventChannel channel) {
  const std::uint32_t id = m_next++;
  m_listeners.emplace(id, Listener{std::move(window), std::move(event), channel});
  return id;
}

bool EventBus::unlisten(const std::string& window, std::uint32_t id, EventChannel channel) {
  auto it = m_listeners.find(id);
  // A page can only remove its own window's listeners.
  if (it == m_listeners.end() || it->second.window != window || it->second.channel != channel) return false;
  m_listeners.erase(it);
  return true;
}

void EventBus::forget_window(const std::string& window) {
  std::erase_if(m_listeners, [&](const auto& entry) { return entry.second.window == window; });
}

size_t EventBus::emit(Shell& shell, EventChannel channel, std::string_view event, const nlohmann::json& payload,
                      std::string_view source, std::optional<std::string_view> target) {
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> by_window;
  for (const auto& [id, l] : m_listeners)
    if (l.channel == channel && l.event == event && (!target || l.window == *target)) by_window[l.window].push_back(id);
  if (by_window.empty()) return 0;
  size_t delivered = 0;
  // Walks the open windows, so listeners under a label with no open window get nothing and are not
  // counted.
  for (auto& [label, window] : shell.windows()) {
    auto it = by_window.find(label);
    if (it == by_window.end()) continue;
    if (window->eval(event_delivery_script(it->second, event, payload, source))) ++delivered;
  }
  return delivered;
}

std::string event_delivery_script(const std::vector<std::uint32_t>& ids, std::string_view event,
                                  const nlohmann::json& payload, std::string_view source) {
  nlohmann::json message = {{"ids", ids}, {"event", event}, {"payload", payload}, {"source", source}};
  // ASCII-only JSON is a valid script literal in every engine; it cannot end
  // the expression early, whatever the payload holds.
  const std::string literal = message.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return "window.tavrine && window.tavrine.__deliver && window.tavrine.__deliver(" + literal + ");";
}

}  // namespace tavrine::shell
