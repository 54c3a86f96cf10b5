// The served-policy builder as a pure function: configured policy + page +
// hash lists + a nonce source in, served policy + page out.
#include "shell/page_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrine::shell {
namespace {

// Gives "11", "12", ... so the order in which nonces were made is visible.
NonceSource counting_nonces(int& calls) {
  // The lambda captures calls by reference, so calls must outlive the source. Each call returns 11
  // plus the count so far, then increments it.
  return [&calls]() -> std::expected<std::string, std::string> { return std::to_string(11 + calls++); };
}

constexpr std::string_view kScriptPh = "@SCRIPT@";
constexpr std::string_view kStylePh = "@STYLE@";

TEST(ApplyPagePolicy, AddsNoncesAndHashesToTheirDirectives) {
  const std::vector<std::string_view> one_script_hash = {"'sha256-AAA='"};
  const std::vector<std::string_view> two_style_hashes = {"'sha256-S1='", "'sha256-S2='"};
  struct Case {
    const char* name;
    std::string policy;
    std::string page;
    std::vector<std::string_view> script_hashes, style_hashes;
    std::string served;
    std::string page_out;
  };
  // Nonces go to the directive matching their placeholder, followed by that directive's hashes. A
  // missing directive is appended with 'self' first, spacing is normalised and empty directives
  // are dropped. In "@SCRIPT@ @STYLE@", the script placeholder takes 11 and the style placeholder
  // 12.
  const Case cases[] = {
      {"login page shape",
       "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'",
       "<style nonce=\"@STYLE@\"></style><script>x</script>", one_script_hash, {},
       "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-AAA='; "
       "style-src 'self' 'unsafe-inline' 'nonce-11'",
       "<style nonce=\"11\"></style><script>x</script>"},
      {"nothing to add: policy only re-written", "  default-src  'self' ;; img-src data:\tblob: ; ", "page", {},
       {}, "default-src 'self'; img-src data: blob:", "page"},
      {"missing directives are created, 'self' first",
       "default-src 'none'", "@SCRIPT@ @STYLE@", {}, {},
       "default-src 'none'; script-src 'self' 'nonce-11'; style-src 'self' 'nonce-12'", "11 12"},
      {"'self' is not added twice, whatever its case",
       "script-src 'SELF' https://x.example", "@SCRIPT@", one_script_hash, {},
       "script-src 'SELF' https://x.example 'nonce-11' 'sha256-AAA='", "11"},
      {"a fresh nonce per placeholder, nonces in order made, then hashes in list order",
       "style-src 'self'", "@STYLE@|@STYLE@|@STYLE@", {}, two_style_hashes,
       "style-src 'self' 'nonce-11' 'nonce-12' 'nonce-13' 'sha256-S1=' 'sha256-S2='", "11|12|13"},
      {"hashes alone still bring 'self'", "default-src 'self'", "p", {}, two_style_hashes,
       "default-src 'self'; style-src 'self' 'sha256-S1=' 'sha256-S2='", "p"},
      {"the first directive of a name takes the sources",
       "style-src a; style-src b", "@STYLE@", {}, {}, "style-src a 'self' 'nonce-11'; style-src b", "11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // The fields are the policy, page, script hashes, style hashes, script placeholder and style
    // placeholder, in that order.
    auto out = apply_page_policy({c.policy, c.page, c.script_hashes, c.style_hashes, kScriptPh, kStylePh},
                                 counting_nonces(calls));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->policy, c.served);
    EXPECT_EQ(out->page, c.page_out);
  }
}

TEST(ApplyPagePolicy, NoPageWithoutAGoodNonce) {
  struct Case {
    const char* name;
    NonceSource source;
  };
  // A failing source, an empty nonce, a nonce containing a quote or space, or an empty
  // std::function all make the call fail instead of returning a page.
  const Case cases[] = {
      {"source fails", [] { return std::expected<std::string, std::string>(std::unexpected("no entropy")); }},
      {"empty nonce", [] { return std::expected<std::string, std::string>(""); }},
      {"nonce that would break out of its source", [] { return std::expected<std::string, std::string>("1' *"); }},
      {"no source at all", NonceSource{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = apply_page_policy({"style-src 'self'", "<style nonce=\"@STYLE@\">", {}, {}, kScriptPh, kStylePh},
                                 c.source);
    EXPECT_FALSE(out.has_value());
  }
  // A page without placeholders never asks for a nonce.
  auto out = apply_page_policy({"style-src 'self'", "plain", {}, {}, kScriptPh, kStylePh}, NonceSource{});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->policy, "style-src 'self'");
}

TEST(RandomStyleNonce, DecimalAndDifferentEachTime) {
  auto a = random_style_nonce();
  auto b = random_style_nonce();
  // Both calls must succeed before their values are compared.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& n : {*a, *b}) {
    EXPECT_FALSE(n.empty());
    EXPECT_LE(n.size(), 20u);  // 18446744073709551615
    EXPECT_TRUE(n == "0" || n.front() != '0') << n;
    EXPECT_EQ(n.find_first_not_of("0123456789"), std::string::npos) << n;
  }
}

}  // namespace
}  // namespace tavrine::shell
