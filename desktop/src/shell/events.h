// Events between pages: a page listens to a name, any page may emit it to
// every window or to one window. The shell keeps only who listens; the
// handlers stay in the page, and an emit reaches them through a script the
// shell runs in each listening window.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace tavrine::shell {

// Names pages use: letters, digits and - / : _ only, so a name is always safe
// to show and to match.
Result<> check_event_name(std::string_view name);

enum class EventChannel { Page, App };

class EventBus {
 public:
  // Returns the listener's id, unique in this process.
  std::uint32_t listen(std::string window, std::string event, EventChannel channel);
  // False when `window` has no listener `id` on that channel.
  bool unlisten(const std::string& window, std::uint32_t id, EventChannel channel);
  // The window is gone: its listeners go too.
  void forget_window(const std::string& window);

  // Runs the delivery script in every open window that listens to `event` on
  // `channel` (only in `target` when given); returns how many windows got it.
  // A window whose script cannot run is skipped: the others still get it.
  size_t emit(Shell& shell, EventChannel channel, std::string_view event, const nlohmann::json& payload,
              std::string_view source, std::optional<std::string_view> target = std::nullopt);

  size_t listener_count() const { return m_listeners.size(); }

 private:
  struct Listener {
    std::string window;
    std::string event;
    EventChannel channel;
  };
  std::map<std::uint32_t, Listener> m_listeners;
  std::uint32_t m_next = 1;
};

// The script that hands one event to the page's handlers `ids`.
std::string event_delivery_script(const std::vector<std::uint32_t>& ids, std::string_view event,
                                  const nlohmann::json& payload, std::string_view source);

}  // namespace tavrine::shell
