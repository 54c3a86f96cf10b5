/*
 * Handles removal from ResourceTable and reading handle arguments. clear releases entries in the
 * same move-out-then-erase order as close. resource_arg accepts only integers from 1 to
 * UINT32_MAX.
 */
#include "shell/resources.h"

namespace tavrine::shell {

Result<> ResourceTable::close(ResourceId id) {
  auto it = m_entries.find(id);
  if (it == m_entries.end()) return std::unexpected("resource " + std::to_string(id) + " is not open in this window");
  // Out of the table before it is released: its destructor may call back in.
  auto object = std::move(it->second.object);
  m_entries.erase(it);
  object.reset();
  return {};
}

void ResourceTable::clear() {
  while (!m_entries.empty()) {
    // The last map entry has the highest id, which is the newest, since ids come from an
    // increasing counter.
    auto last = std::prev(m_entries.end());
    auto object = std::move(last->second.object);
    m_entries.erase(last);
    object.reset();
  }
}

Result<ResourceId> resource_arg(const nlohmann::json& args, const char* name, std::string_view command) {
  auto it = args.find(name);
  // Zero, negatives and values wider than ResourceId are rejected before the cast.
  if (it == args.end() || !it->is_number_integer() || it->get<long long>() <= 0 ||
      it->get<long long>() > static_cast<long long>(UINT32_MAX))
    return std::unexpected("invalid args for command " + std::string(command) + ": " + name +
                           " must be a resource handle (a positive integer)");
  return static_cast<ResourceId>(it->get<long long>());
}

}  // namespace tavrine::shell
