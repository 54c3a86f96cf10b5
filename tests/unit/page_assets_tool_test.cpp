// The build-time page embedder (desktop/tools/gen_assets.py), run on small
// pages: it records the exact hash of the one inline script and refuses any
// page that could not work under the delivery policy.
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "shell/page_delivery.h"

namespace {

namespace fs = std::filesystem;

// The path is resolved from this source file's location, so the script in the source tree is found
// wherever the build directory is.
const fs::path kTool = fs::path(__FILE__).parent_path() / "../../desktop/tools/gen_assets.py";

struct ToolRun {
  int status = -1;
  std::string output;     // stdout and stderr
  std::string generated;  // the generated source, if any
};

// Each test gets its own scratch folder named by process id and test name, so concurrent processes
// and separate tests never share files.
class GenAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("tavrine-gen-assets-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  ToolRun run(const std::string& page, const std::string& service_url = "https://tavrine.test") {
    std::ofstream(m_dir / "index.html", std::ios::binary) << page;
    // The previous assets.cpp is deleted first, so an empty generated text proves that this run
    // wrote nothing. Otherwise the file from an earlier case in the same test would be read back.
    fs::remove(m_dir / "assets.cpp");
    // Stderr is merged into stdout (2>&1), so error messages from the tool end up in output.
    const std::string command = "/usr/bin/python3 '" + kTool.string() + "' --page-dir '" + m_dir.string() +
                                "' --service-url '" + service_url + "' --out-header '" +
                                (m_dir / "assets.h").string() + "' --out-source '" +
                                (m_dir / "assets.cpp").string() + "' 2>&1";
    ToolRun r;
    FILE* pipe = popen(command.c_str(), "r");
    // If the shell cannot be started, status stays -1 and output and generated stay empty.
    if (!pipe) return r;
    char buf[512];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) r.output.append(buf, n);
    int raw = pclose(pipe);
    // A tool stopped by a signal also reports -1; only a normal exit yields the tool's own code.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // A missing assets.cpp leaves this stream empty, which gives an empty generated string.
    std::ifstream in(m_dir / "assets.cpp");
    std::stringstream text;
    text << in.rdbuf();
    r.generated = text.str();
    return r;
  }

  fs::path m_dir;
};

// The CSP source for a script text, computed here with GLib.
std::string csp_hash(const std::string& text) {
  guint8 digest[32];
  gsize size = sizeof digest;
  // The deleters release the checksum, and below the base64 text, on every return path.
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(g_checksum_new(G_CHECKSUM_SHA256), &g_checksum_free);
  g_checksum_update(sum.get(), reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  // The size argument is in-out: it starts at 32, the buffer size, and receives the digest length
  // written.
  g_checksum_get_digest(sum.get(), digest, &size);
  std::unique_ptr<gchar, decltype(&g_free)> b64(g_base64_encode(digest, size), &g_free);
  return "'sha256-" + std::string(b64.get()) + "'";
}

// The page stored in a generated source, decompressed.
std::string stored_page(const std::string& generated) {
  // Takes the text between the first brace after the kIndexHtml[] name and the next closing brace,
  // and reads it as comma-separated decimal byte values.
  const auto start = generated.find('{', generated.find("kIndexHtml[]"));
  const auto end = generated.find('}', start);
  std::vector<std::uint8_t> bytes;
  std::istringstream in(generated.substr(start + 1, end - start - 1));
  for (unsigned value; in >> value;) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    // Drops the comma after each number. The >> in the loop skips any whitespace before the next
    // value, and the loop ends at the first non-number.
    in.ignore(1, ',');
  }
  // Uses the same Brotli routine as the app, so this checks that the stored bytes decode.
  auto text = tavrine::shell::brotli_decompress(bytes);
  EXPECT_TRUE(text.has_value());
  // If decompression fails, the test is marked failed and an empty page is returned, so later
  // searches simply find nothing.
  return text.value_or("");
}

std::string page(const std::string& head_extra, const std::string& body) {
  // Every page gets a style element that carries the style-nonce placeholder, as the tool
  // requires. Callers supply extra head markup and the body.
  return "<!DOCTYPE html>\n<html><head><style nonce=\"__TAVRINE_STYLE_NONCE__\">p { color: red }</style>" +
         head_extra + "</head>\n<body>" + body + "</body></html>\n";
}

TEST_F(GenAssets, RecordsTheHashOfExactlyTheScriptText) {
  // Leading and trailing white space, markup-like text and non-ASCII all count.
  const std::string scripts[] = {
      "init();",
      "\n  if (a < b && c > d) { x = '</p>'; }\n",
      "\n  if (a < b && c > d) { x = '</p>'; } \n",  // one byte more
      "const s = \"caf\xC3\xA9\";",
  };
  // Comparing with the previous hash shows that scripts differing by a single trailing space still
  // get different hashes.
  std::string previous;
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    auto r = run(page("", "<p id=\"a\">__TAVRINE_SERVICE_HOST__</p><script>" + script + "</script>"));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string hash = csp_hash(script);
    // The tool must write the hash of the script bytes exactly as given, in the quoted 'sha256-…'
    // form that csp_hash produces.
    EXPECT_NE(r.generated.find(hash), std::string::npos) << "expected " << hash << "\n" << r.generated;
    EXPECT_NE(hash, previous);
    previous = hash;
  }
}

TEST_F(GenAssets, RefusesPagesThePolicyWouldBreak) {
  struct Case {
    const char* name;
    std::string page;
    std::string message;
  };
  const std::string ok_script = "<script>init();</script>";
  // Each case breaks exactly one rule, and message is a fragment of the tool's error. The two
  // event-handler cases show that the attribute is reported in lower case whatever case it was
  // written in.
  const Case cases[] = {
      {"no inline script", page("", "<p>hi</p>"), "exactly one inline <script> element, found 0"},
      {"two inline scripts", page("<script>a();</script>", ok_script), "exactly one inline <script> element, found 2"},
      {"script-nonce placeholder", page("", "<p>__TAVRINE_SCRIPT_NONCE__</p>" + ok_script), "script-nonce placeholder"},
      {"nonce on the script", page("", "<script nonce=\"1\">init();</script>"), "nonce attribute"},
      {"event-handler attribute", page("", "<button onclick=\"go()\">Go</button>" + ok_script), "'onclick'"},
      {"event-handler attribute in capitals", page("", "<div ONMOUSEOVER=\"x()\"></div>" + ok_script), "'onmouseover'"},
      {"style attribute", page("", "<p style=\"color: red\">x</p>" + ok_script), "style attribute"},
      {"style element without the nonce placeholder", page("<style>b {}</style>", ok_script), "<style> element's nonce"},
      {"style-nonce placeholder inside the script", page("", "<script>x = '__TAVRINE_STYLE_NONCE__';</script>"),
       "break the script's hash"},
      {"CR line ends", page("", "<p>a</p>\r\n" + ok_script), "LF line ends"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.page);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    // Because run() deletes assets.cpp beforehand, an empty generated text means the tool wrote no
    // source.
    EXPECT_TRUE(r.generated.empty()) << "no source may be written for a refused page";
  }
}

TEST_F(GenAssets, FillsInTheServiceHostAndRefusesABadOne) {
  const std::string body =
      "<div class=\"brand\">__TAVRINE_SERVICE_HOST_HEAD__<span class=\"accent\">__TAVRINE_SERVICE_HOST_TLD__</span>"
      "</div><p>on __TAVRINE_SERVICE_HOST__.</p><script>init();</script>";
  auto good = run(page("", body), "https://app.tavrine.test");
  ASSERT_EQ(good.status, 0) << good.output;
  // The service host is split at its last dot. The part before the dot fills the HEAD placeholder,
  // and the dot plus the rest fills the TLD placeholder.
  const std::string stored = stored_page(good.generated);
  EXPECT_NE(stored.find("<div class=\"brand\">app.tavrine<span class=\"accent\">.test</span></div>"
                        "<p>on app.tavrine.test.</p>"),
            std::string::npos)
      << stored;
  // The style-nonce placeholder must survive in the stored page, because a fresh nonce replaces it
  // on each delivery.
  EXPECT_NE(stored.find("nonce=\"__TAVRINE_STYLE_NONCE__\""), std::string::npos) << "kept for each delivery";

  // Rejected URLs are plain http, a trailing slash, a port, markup in the host, and a host with no
  // dot. Each error must name the --service-url option.
  for (const char* url : {"http://tavrine.test", "https://tavrine.test/", "https://tavrine.test:8443",
                          "https://<b>.test", "https://localhost"}) {
    SCOPED_TRACE(url);
    auto r = run(page("", body), url);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("--service-url"), std::string::npos) << r.output;
  }
}

}  // namespace
