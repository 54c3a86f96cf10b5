// Objects a page creates through the bridge (images, menus, status-bar icons)
// are kept in a table of its window and handed to the page as numbers. The
// page may close a handle; whatever it leaves open goes with the window.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace tavrine::shell {

using ResourceId = std::uint32_t;

class ResourceTable {
 public:
  template <class T>
  ResourceId add(std::shared_ptr<T> object, std::string kind) {
    const ResourceId id = m_next++;
    m_entries.emplace(id, Entry{std::static_pointer_cast<void>(std::move(object)), typeid(T), std::move(kind)});
    return id;
  }

  // The object behind `id` if it is there and of type T.
  template <class T>
  Result<std::shared_ptr<T>> get(ResourceId id, std::string_view kind) const {
    auto it = m_entries.find(id);
    if (it == m_entries.end()) return std::unexpected("resource " + std::to_string(id) + " is not open in this window");
    if (it->second.type != std::type_index(typeid(T)))
      return std::unexpected("resource " + std::to_string(id) + " is a " + it->second.kind + ", not a " +
                             std::string(kind));
    return std::static_pointer_cast<T>(it->second.object);
  }

  Result<> close(ResourceId id);
  bool contains(ResourceId id) const { return m_entries.contains(id); }
  size_t size() const { return m_entries.size(); }
  // Releases every object, newest first (a menu goes before the items it holds).
  void clear();
  ~ResourceTable() { clear(); }

 private:
  struct Entry {
    std::shared_ptr<void> object;
    std::type_index type;
    std::string kind;
  };
  std::map<ResourceId, Entry> m_entries;
  ResourceId m_next = 1;
};

// Reads a handle argument: a positive integer.
Result<ResourceId> resource_arg(const nlohmann::json& args, const char* name, std::string_view command);

}  // namespace tavrine::shell
