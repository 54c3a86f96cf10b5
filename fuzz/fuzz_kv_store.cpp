// The key-value store: the file names pages give it, and the JSON files it
// loads, driven through the plug-in exactly as the bridge calls it.
//
// Properties:
// - a store name is accepted only if it is relative, valid UTF-8, free of
//   control characters and backslashes, and none of its parts is ".."; the
//   checked path has no empty, "." or ".." part, and reading its text back
//   gives the same path (so it can never name anything outside the folder);
// - loading a file that is not a JSON object, or that nests deeper than the
//   bridge lets any page value nest, fails and leaves the file as it was;
// - no operation throws past the plug-in, whatever the arguments;
// - the file is written only by "save", and what it writes loads back to the
//   same entries in a fresh store;
// - "length" is the number of "keys"; a value "set" is what "get" returns.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "check.h"
#include "fakes/fake_shell.h"
#include "shell/json_depth.h"
#include "shell/kv_store.h"

using nlohmann::json;
namespace shell = tavrine::shell;

namespace {

// Store files in memory; counts the files that reached "disk".
struct MemoryFiles : shell::StoreFileSystem {
  std::map<std::string, std::string>* files;
  int* commits;
  MemoryFiles(std::map<std::string, std::string>* f, int* c) : files(f), commits(c) {}
  shell::Result<std::optional<std::string>> read(const shell::StorePath& path) override {
    auto it = files->find(path.text());
    return it == files->end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
  shell::Result<std::string> write_temp(const shell::StorePath& path, std::string_view data) override {
    temps[path.text() + ".tmp"] = std::string(data);
    return path.text() + ".tmp";
  }
  shell::Result<> commit(const shell::StorePath& path, const std::string& temp) override {
    (*files)[path.text()] = temps[temp];
    temps.erase(temp);
    ++*commits;
    return {};
  }
  void discard(const shell::StorePath&, const std::string& temp) override { temps.erase(temp); }
  std::map<std::string, std::string> temps;
};

json json_value(FuzzedDataProvider& in, int depth = 0) {
  switch (in.ConsumeIntegralInRange(0, depth > 3 ? 4 : 6)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegral<int64_t>();
    case 3: {  // JSON has no NaN or infinity, so no page can send one
      const double d = in.ConsumeFloatingPoint<double>();
      return std::isfinite(d) ? d : 0.5;
    }
    case 4: return in.ConsumeRandomLengthString(16);  // may be invalid UTF-8: saving it must fail cleanly
    case 5: {
      json a = json::array();
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) a.push_back(json_value(in, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
        o[in.ConsumeRandomLengthString(8)] = json_value(in, depth + 1);
      return o;
    }
  }
}

void check_name(std::string_view name) {
  auto path = shell::parse_store_path(name);
  bool has_dotdot = false;
  for (size_t start = 0; start <= name.size();) {
    size_t end = std::min(name.find('/', start), name.size());
    has_dotdot |= name.substr(start, end - start) == "..";
    start = end + 1;
  }
  if (has_dotdot || name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
    FUZZ_CHECK(!path, std::string(name));
  if (!path) return;
  for (unsigned char c : name) FUZZ_CHECK(c >= 0x20 && c != 0x7F, std::string(name));
  std::vector<std::string> parts = path->dirs;
  parts.push_back(path->file);
  for (const auto& p : parts)
    FUZZ_CHECK(!p.empty() && p != "." && p != ".." && p.find('/') == std::string::npos, std::string(name));
  const std::string text = path->text();
  FUZZ_CHECK(!text.starts_with('/') && text.find("//") == std::string::npos, text);
  auto again = shell::parse_store_path(text);
  FUZZ_CHECK(again && *again == *path, text);
}

void check_store(FuzzedDataProvider& in) {
  std::map<std::string, std::string> files;
  int commits = 0;
  const bool deep = in.ConsumeBool();
  std::string file_text;
  if (deep) {
    // Nesting far past what a fuzz input can spell out by itself.
    const size_t levels = in.ConsumeIntegralInRange<size_t>(1, 200) * 500;
    file_text = R"({"k":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  } else {
    file_text = in.ConsumeRandomLengthString(1024);
  }
  files["s.json"] = file_text;

  tavrine::testing::FakeShell app;
  (void)app.create_window({.label = "main", .url = "tavrine://localhost/index.html"});
  auto& window = *app.window("main");
  shell::Plugin plugin = shell::store_plugin(std::make_unique<MemoryFiles>(&files, &commits));

  const json parsed = json::parse(file_text, nullptr, false);
  const bool loadable = !parsed.is_discarded() && parsed.is_object() &&
                        shell::json_nesting_depth(file_text) <= shell::kMaxJsonDepth;
  auto loaded = plugin.call(window, "load", {{"path", "s.json"}});
  FUZZ_CHECK(loaded.has_value() == loadable, file_text.substr(0, 200));
  if (!loadable) {
    FUZZ_CHECK(files["s.json"] == file_text && commits == 0, file_text.substr(0, 200));
    return;
  }

  static const char* kOps[] = {"get", "set", "has", "delete", "clear", "reset", "keys", "values", "entries",
                               "length", "reload", "save", "get_store", "load", "nope"};
  for (int n = in.ConsumeIntegralInRange(0, 12); n > 0; --n) {
    const char* op = kOps[in.ConsumeIntegralInRange<size_t>(0, std::size(kOps) - 1)];
    json args = {{"path", in.ConsumeBool() ? "s.json" : in.ConsumeRandomLengthString(12)}};
    if (in.ConsumeBool()) args["key"] = in.ConsumeBool() ? json(in.ConsumeRandomLengthString(8)) : json_value(in);
    if (in.ConsumeBool()) args["value"] = json_value(in);
    if (in.ConsumeBool()) args["options"] = json_value(in);
    const int before = commits;
    auto r = plugin.call(window, op, args);  // must not throw
    if (std::string_view(op) != "save") FUZZ_CHECK(commits == before, op);
    if (r && std::string_view(op) == "set" && args["key"].is_string() && args["path"] == "s.json") {
      auto got = plugin.call(window, "get", {{"path", "s.json"}, {"key", args["key"]}});
      FUZZ_CHECK(got && *got == (args.contains("value") ? args["value"] : json(nullptr)), args.dump(-1, ' ', true, json::error_handler_t::replace));
    }
  }
  auto keys = plugin.call(window, "keys", {{"path", "s.json"}});
  auto length = plugin.call(window, "length", {{"path", "s.json"}});
  FUZZ_CHECK(keys && length && keys->size() == length->get<size_t>(), "keys/length");

  // What was saved loads back to the same entries.
  auto entries = plugin.call(window, "entries", {{"path", "s.json"}});
  if (plugin.call(window, "save", {{"path", "s.json"}})) {
    shell::Plugin fresh = shell::store_plugin(std::make_unique<MemoryFiles>(&files, &commits));
    FUZZ_CHECK(fresh.call(window, "load", {{"path", "s.json"}}).has_value(), files["s.json"].substr(0, 200));
    auto again = fresh.call(window, "entries", {{"path", "s.json"}});
    FUZZ_CHECK(entries && again && *again == *entries, files["s.json"].substr(0, 200));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    check_name(in.ConsumeRemainingBytesAsString());
    return 0;
  }
  check_store(in);
  return 0;
}
