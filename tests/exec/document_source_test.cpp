#include "exec/document_source.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "exec/test_support.h"

namespace quenra::exec {
namespace {

using quenra::testing::ScopedEnv;
using quenra::testing::TempDir;

std::string text(const std::optional<IPAddress>& ip) {
  if (!ip) return "none";
  std::string out;
  if (ip->v4) {
    for (int i = 0; i < 4; ++i) out += (i ? "." : "") + std::to_string(ip->bytes[i]);
    return out;
  }
  char buf[8];
  for (int i = 0; i < 16; i += 2) {
    std::snprintf(buf, sizeof buf, "%s%x", i ? ":" : "", (ip->bytes[i] << 8) | ip->bytes[i + 1]);
    out += buf;
  }
  return out;
}

TEST(ParseLegacyIPv4, TheFormsOfTheClassicParser) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"010.0.0.1", "8.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"0X7F000001", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"10.0x10203", "10.1.2.3"},
      {"192.168.65535", "192.168.255.255"},
      {"0", "0.0.0.0"},
      {"4294967295", "255.255.255.255"},
      {"4294967296", "none"},    // beyond 32 bits for one part
      {"1.16777216", "none"},    // beyond 24 bits for two parts
      {"1.2.65536", "none"},     // beyond 16 bits for three parts
      {"1.2.3.256", "none"},
      {"256.1", "none"},         // an earlier part beyond a byte
      {"1.2.3.4.5", "none"},
      {"1..2", "none"},
      {"0x", "none"},
      {"08", "none"},            // not an octal digit
      {"0xg", "none"},
      {"example.com", "none"},
      {"", "none"},
      {"99999999999999999999", "none"},  // beyond 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(text(parseLegacyIPv4(c.in)), c.want) << c.in;
}

TEST(ParseIPAddress, StandardNotationOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"010.1.2.3", "none"},  // leading zeros are left to the legacy forms
      {"127.1", "none"},
      {"::1", "0:0:0:0:0:0:0:1"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"fe80::1%eth0", "fe80:0:0:0:0:0:0:1"},
      {"fe80::1%", "none"},
      {"::ffff:127.0.0.1", "0:0:0:0:0:ffff:7f00:1"},
      {"::ffff:7f00:1", "0:0:0:0:0:ffff:7f00:1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1::2:3", "1:0:0:0:0:0:2:3"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8:9", "none"},
      {"1::2::3", "none"},
      {"1:2:3:4:5:6:7:8::", "none"},
      {"12345::", "none"},
      {"1:", "none"},
      {":1", "none"},
      {"::ffff:0x7f.1", "none"},
      {"localhost", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(parseIPAddress(c.in)), c.want) << c.in;
}

TEST(BlockedHostLiteral, InternalHostsAndTheirReasons) {
  struct Case {
    const char* host;
    const char* reason;  // empty: passes
  };
  const Case cases[] = {
      {"localhost", "loopback hostname"},
      {"LOCALHOST", "loopback hostname"},
      {"localhost.", "loopback hostname"},
      {"ip6-localhost", "loopback hostname"},
      {"ip6-loopback", "loopback hostname"},
      {"metadata.google.internal", "cloud metadata endpoint"},
      {"Metadata.Google.Internal.", "cloud metadata endpoint"},
      {"127.0.0.1", "private/loopback IP literal"},
      {"127.255.0.9", "private/loopback IP literal"},
      {"::1", "private/loopback IP literal"},
      {"10.1.2.3", "private/loopback IP literal"},
      {"172.16.0.1", "private/loopback IP literal"},
      {"172.31.255.255", "private/loopback IP literal"},
      {"192.168.1.1", "private/loopback IP literal"},
      {"169.254.169.254", "private/loopback IP literal"},
      {"100.64.0.1", "private/loopback IP literal"},
      {"100.127.255.255", "private/loopback IP literal"},
      {"0.0.0.0", "private/loopback IP literal"},
      {"::", "private/loopback IP literal"},
      {"224.0.0.251", "private/loopback IP literal"},
      {"fe80::1", "private/loopback IP literal"},
      {"fe80::1%eth0", "private/loopback IP literal"},
      {"fc00::1", "private/loopback IP literal"},
      {"fd12:3456::1", "private/loopback IP literal"},
      {"ff02::1", "private/loopback IP literal"},
      {"ff01::1", "private/loopback IP literal"},
      {"::ffff:127.0.0.1", "private/loopback IP literal"},
      {"::ffff:a01:203", "private/loopback IP literal"},
      {"0x7f000001", "private/loopback IP literal"},
      {"2130706433", "private/loopback IP literal"},
      {"127.1", "private/loopback IP literal"},
      {"0177.0.0.1", "private/loopback IP literal"},
      {"0x7f.1", "private/loopback IP literal"},
      {"0", "private/loopback IP literal"},
      {"127.0.0.1.", "private/loopback IP literal"},
      // public addresses and names pass
      {"8.8.8.8", ""},
      {"010.0.0.1", ""},  // octal: 8.0.0.1
      {"172.32.0.1", ""},
      {"100.128.0.1", ""},
      {"169.255.0.1", ""},
      {"224.0.1.1", ""},
      {"2001:db8::1", ""},
      {"ff05::1", ""},
      {"::ffff:8.8.8.8", ""},
      {"example.com", ""},
      {"localhost.example.com", ""},
      {"localhost..", ""},
      {"127.0.0.1.nip.io", ""},  // a name, even one that resolves to loopback: names are not resolved
  };
  for (const auto& c : cases) {
    HostVerdict v = blockedHostLiteral(c.host);
    EXPECT_EQ(v.blocked, *c.reason != '\0') << c.host;
    EXPECT_EQ(v.reason, c.reason) << c.host;
  }
}

TEST(HasNonHTTPScheme, SchemeNamesBeforeTheFirstSeparator) {
  struct Case {
    const char* in;
    bool want;
  };
  const Case cases[] = {
      {"ftp://example/x", true},     {"FILE:///etc/passwd", true}, {"s3+x.y-z://b/k", true},
      {"http://x", true},            {"://x", false},              {"/tmp/a://b", false},
      {"C:\\dir\\a.pdf", false},     {"a b://x", false},           {"/plain/path.pdf", false},
      {"x_y://z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasNonHTTPScheme(c.in), c.want) << c.in;
}

class ResolveReadDocumentPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home.path() + "/Documents");
    std::ofstream(home.path() + "/Documents/a.pdf") << "pdf";
  }
  TempDir home;
  ScopedEnv homeEnv{"HOME", home.path().c_str()};
  ScopedEnv noOptIn{"QUENRA_READ_DOCUMENT_ALLOW_INTERNAL_URLS", nullptr};
};

TEST_F(ResolveReadDocumentPathTest, SourcesAndErrors) {
  const std::string file = home.path() + "/Documents/a.pdf";
  const std::string dir = home.path() + "/Documents";
  struct Case {
    std::string in;
    std::string source;  // empty: an error
    std::string error;
  };
  const Case cases[] = {
      {file, file, ""},
      {"  " + file + "\n", file, ""},
      {"~/Documents/a.pdf", file, ""},
      {"https://example.com/report.pdf", "https://example.com/report.pdf", ""},
      {" HTTPS://Example.com/a ", "HTTPS://Example.com/a", ""},
      {"http://8.8.8.8:8080/x?y=1#z", "http://8.8.8.8:8080/x?y=1#z", ""},
      {"   ", "", "Validation error: the 'path' parameter is required"},
      {"docs/a.pdf", "", "Validation error: path must be absolute: docs/a.pdf"},
      {"~other/a.pdf", "", "Validation error: path must be absolute: ~other/a.pdf"},
      {dir, "", "Validation error: path is a directory, not a file: " + dir},
      {home.path() + "/missing.pdf", "",
       "Not found: path not found: " + home.path() + "/missing.pdf: stat " + home.path() +
           "/missing.pdf: no such file or directory"},
      {file + "/inside", "",
       "IO error: cannot access path: " + file + "/inside: stat " + file + "/inside: not a directory"},
      {"ftp://example/x", "",
       "Validation error: unsupported URL scheme in path: ftp://example/x (only http and https URLs are accepted)"},
      {"file:///etc/passwd", "",
       "Validation error: unsupported URL scheme in path: file:///etc/passwd (only http and https URLs are "
       "accepted)"},
      {"http:///no-host", "", "Validation error: URL is missing a host: http:///no-host"},
      {"http://exa mple.com/", "", "Validation error: invalid URL: invalid character in host name"},
      {"http://example.com\\@127.0.0.1/", "", "Validation error: invalid URL: invalid character in user info"},
      {"http://user:secret@example.com/", "",
       "Validation error: refusing URL with embedded credentials: the converter's command line would show them; use "
       "a URL without a user name or password"},
      {"http://127.0.0.1/a", "",
       "Validation error: refusing to fetch internal URL \"http://127.0.0.1/a\": private/loopback IP literal. Set "
       "QUENRA_READ_DOCUMENT_ALLOW_INTERNAL_URLS=1 to opt in."},
      {"http://[::1]:8080/", "",
       "Validation error: refusing to fetch internal URL \"http://[::1]:8080/\": private/loopback IP literal. Set "
       "QUENRA_READ_DOCUMENT_ALLOW_INTERNAL_URLS=1 to opt in."},
      {"http://localhost./x", "",
       "Validation error: refusing to fetch internal URL \"http://localhost./x\": loopback hostname. Set "
       "QUENRA_READ_DOCUMENT_ALLOW_INTERNAL_URLS=1 to opt in."},
      {"http://metadata.google.internal/computeMetadata/v1/", "",
       "Validation error: refusing to fetch internal URL \"http://metadata.google.internal/computeMetadata/v1/\": "
       "cloud metadata endpoint. Set QUENRA_READ_DOCUMENT_ALLOW_INTERNAL_URLS=1 to opt in."},
  };
  for (const auto& c : cases) {
    auto r = resolveReadDocumentPath(c.in);
    if (c.source.empty()) {
      ASSERT_FALSE(r) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().text(), c.error) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.source);
    }
  }
}

TEST_F(ResolveReadDocumentPathTest, InternalHostsPassOnlyWithTheOptIn) {
  const char* urls[] = {"http://localhost/",        "http://127.0.0.1/",  "http://[::1]/",
                        "http://10.1.2.3/",         "http://169.254.169.254/latest", "http://100.64.0.1/",
                        "http://0x7f000001/",       "http://127.1/",      "http://localhost./",
                        "http://[::ffff:127.0.0.1]/", "http://[fe80::1%25eth0]/", "http://2130706433:80/"};
  for (const char* url : urls) {
    auto refused = resolveReadDocumentPath(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_TRUE(refused.error().hasKind(ErrorKind::Validation));
    EXPECT_NE(refused.error().text().find("Set QUENRA_READ_DOCUMENT_ALLOW_INTERNAL_URLS=1 to opt in."),
              std::string::npos);
  }
  {
    ScopedEnv wrongValue("QUENRA_READ_DOCUMENT_ALLOW_INTERNAL_URLS", "true");
    for (const char* url : urls) EXPECT_FALSE(resolveReadDocumentPath(url)) << url;
  }
  ScopedEnv optIn("QUENRA_READ_DOCUMENT_ALLOW_INTERNAL_URLS", "1");
  for (const char* url : urls) EXPECT_TRUE(resolveReadDocumentPath(url)) << url;
  // The opt-in is about hosts: credentials stay refused.
  EXPECT_FALSE(resolveReadDocumentPath("http://u:p@127.0.0.1/"));
}

}  // namespace
}  // namespace quenra::exec
