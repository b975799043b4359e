#include "ssh/known_hosts.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "ssh/host_key_check.h"
#include "ssh_test_support.h"

namespace quenra::ssh {
namespace {

using test::PrivateHome;
using test::TempDir;

// A key blob of the given type whose body is 32 copies of fill; the matcher looks at the type and
// compares whole blobs, so no real key is needed.
PublicKey fakeKey(const std::string& type, char fill) {
  std::string blob;
  auto put = [&blob](const std::string& s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    blob.push_back(static_cast<char>(n >> 24));
    blob.push_back(static_cast<char>(n >> 16));
    blob.push_back(static_cast<char>(n >> 8));
    blob.push_back(static_cast<char>(n));
    blob += s;
  };
  put(type);
  put(std::string(32, fill));
  return {type, blob};
}

std::string line(const std::string& hosts, const PublicKey& key, const std::string& marker = "") {
  return (marker.empty() ? "" : marker + " ") + hosts + " " + key.type + " " + base64::encode(key.blob) + " comment\n";
}

TEST(HostPatternTest, MatchesLikeOpenSSH) {
  struct Case {
    const char* patterns;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"EXAMPLE.com", "example.COM", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"host?", "host1", true},
      {"host?", "host12", false},
      {"10.0.0.*", "10.0.0.7", true},
      {"*", "anything", true},
      {"a,b,c", "b", true},
      {"a,b,c", "d", false},
      {"*,!bad.example.com", "bad.example.com", false},
      {"!bad.example.com,*", "good.example.com", true},
      {"!bad", "good", false},  // a negation alone matches nothing
      {"[host]:2222", "[host]:2222", true},
      {"host", "[host]:2222", false},
      {"[host]:2222", "host", false},
      {"[host]:2222", "[host]:22222", false},
      {"[*.example.com]:2222", "[a.example.com]:2222", true},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchHostPatternList(c.patterns, c.name), c.match) << c.patterns << " vs " << c.name;
  }
}

TEST(HostPatternTest, HashedNamesMatchWhatSshKeygenWrites) {
  TempDir dir;
  const PublicKey key = fakeKey("ssh-ed25519", 'k');
  const std::string file = dir.file("known_hosts");
  test::writeText(file, line("example.com", key) + line("[example.com]:2222", key) + line("10.1.2.3", key));
  test::run("ssh-keygen -q -H -f " + file + " >/dev/null 2>&1");
  const std::string hashed = test::readText(file);
  std::vector<std::string> entries;
  std::istringstream in(hashed);
  for (std::string l; std::getline(in, l);) entries.push_back(l.substr(0, l.find(' ')));
  ASSERT_EQ(entries.size(), 3u) << hashed;
  EXPECT_TRUE(matchHashedHost(entries[0], "example.com"));
  EXPECT_TRUE(matchHashedHost(entries[0], "Example.COM"));
  EXPECT_FALSE(matchHashedHost(entries[0], "example.org"));
  EXPECT_TRUE(matchHashedHost(entries[1], "[example.com]:2222"));
  EXPECT_FALSE(matchHashedHost(entries[1], "example.com"));
  EXPECT_TRUE(matchHashedHost(entries[2], "10.1.2.3"));
  EXPECT_FALSE(matchHashedHost("|1|notbase64|x", "example.com"));

  KnownHostsDatabase db;
  ASSERT_TRUE(db.addText(hashed, file));
  EXPECT_EQ(db.lookup("example.com:22", key).status, HostKeyStatus::Accepted);
  EXPECT_EQ(db.lookup("example.com:2222", key).status, HostKeyStatus::Accepted);
  EXPECT_EQ(db.lookup("example.com:2223", key).status, HostKeyStatus::Unknown);
}

TEST(KnownHostsNameTest, BracketsEveryPortButTheDefault) {
  EXPECT_EQ(knownHostsName("h", 22), "h");
  EXPECT_EQ(knownHostsName("h", 2222), "[h]:2222");
  EXPECT_EQ(knownHostsName("::1", 2222), "[::1]:2222");
  auto hp = splitHostPort("[::1]:2222");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "::1");
  EXPECT_EQ(hp->port, 2222);
  EXPECT_FALSE(splitHostPort("::1:22"));
  EXPECT_FALSE(splitHostPort("host:0"));
  EXPECT_FALSE(splitHostPort("host:70000"));
  EXPECT_FALSE(splitHostPort("host"));
}

TEST(KnownHostsLookupTest, Table) {
  const PublicKey ed = fakeKey("ssh-ed25519", 'a');
  const PublicKey ed2 = fakeKey("ssh-ed25519", 'b');
  const PublicKey rsa = fakeKey("ssh-rsa", 'c');
  const PublicKey ecdsa = fakeKey("ecdsa-sha2-nistp256", 'd');
  struct Case {
    std::string name;
    std::string text;
    std::string address;
    PublicKey presented;
    HostKeyStatus status;
  };
  const std::vector<Case> cases = {
      {"recorded key", line("h", ed), "h:22", ed, HostKeyStatus::Accepted},
      {"other key of the same type", line("h", ed), "h:22", ed2, HostKeyStatus::Mismatch},
      {"type not recorded", line("h", ed), "h:22", rsa, HostKeyStatus::Mismatch},
      {"second key of a type", line("h", ed) + line("h", ed2), "h:22", ed2, HostKeyStatus::Accepted},
      {"other host", line("other", ed), "h:22", ed, HostKeyStatus::Unknown},
      {"port entry", line("[h]:2222", ed), "h:2222", ed, HostKeyStatus::Accepted},
      {"plain name on another port", line("h", ed), "h:2222", ed, HostKeyStatus::Unknown},
      {"negated host", line("*,!h", ed), "h:22", ed, HostKeyStatus::Unknown},
      {"revoked beats recorded", line("h", ed) + line("*", ed, "@revoked"), "h:22", ed, HostKeyStatus::Revoked},
      {"revoked for another host", line("elsewhere", ed, "@revoked") + line("h", ed), "h:22", ed,
       HostKeyStatus::Revoked},
      {"authority only", line("h", ecdsa, "@cert-authority"), "h:22", ed, HostKeyStatus::Mismatch},
      {"authority key is no host key", line("h", ed, "@cert-authority"), "h:22", ed, HostKeyStatus::Mismatch},
      {"comments and blanks", "# note\n\n   \n" + line("h", ed), "h:22", ed, HostKeyStatus::Accepted},
      {"ipv6 on a port", line("[::1]:2222", ed), "[::1]:2222", ed, HostKeyStatus::Accepted},
  };
  for (const auto& c : cases) {
    KnownHostsDatabase db;
    ASSERT_TRUE(db.addText(c.text, "f")) << c.name;
    EXPECT_EQ(db.lookup(c.address, c.presented).status, c.status) << c.name;
  }
}

TEST(KnownHostsLookupTest, MismatchListsFirstKeyOfEachTypeWithItsFileAndLine) {
  const PublicKey probe = fakeKey("ssh-ed25519", 'p');
  KnownHostsDatabase db;
  ASSERT_TRUE(db.addText("# first file\n" + line("h", fakeKey("ecdsa-sha2-nistp256", 'e')) +
                             line("h", fakeKey("ssh-ed25519", 'a')) + line("h", fakeKey("ssh-ed25519", 'b')),
                         "one"));
  ASSERT_TRUE(db.addText(line("h", fakeKey("ssh-rsa", 'r')) + line("h", fakeKey("ssh-ed25519", 'c'), "@cert-authority"),
                         "two"));
  HostKeyLookup found = db.lookup("h:22", probe);
  ASSERT_EQ(found.status, HostKeyStatus::Mismatch);
  EXPECT_FALSE(found.onlyCertAuthority);
  ASSERT_EQ(found.recorded.size(), 4u);
  EXPECT_EQ(found.recorded[0].key.type, "ecdsa-sha2-nistp256");
  EXPECT_EQ(found.recorded[0].file, "one");
  EXPECT_EQ(found.recorded[0].line, 2);
  EXPECT_EQ(found.recorded[1].key.type, "ssh-ed25519");
  EXPECT_EQ(found.recorded[1].line, 3);
  EXPECT_EQ(found.recorded[2].key.type, "ssh-rsa");
  EXPECT_EQ(found.recorded[2].file, "two");
  EXPECT_EQ(found.recorded[3].marker, KnownHostsMarker::CertAuthority);
  EXPECT_EQ(found.recorded[3].line, 2);
}

TEST(KnownHostsParseTest, BadLinesNameTheFileAndLine) {
  const PublicKey ed = fakeKey("ssh-ed25519", 'a');
  const std::string good = line("h", ed);
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {good + "@bogus h ssh-ed25519 " + base64::encode(ed.blob) + "\n", "f:2: unknown marker \"@bogus\""},
      {"h ssh-ed25519\n", "f:1: expected host patterns, key type and key"},
      {"@revoked h\n", "f:1: expected host patterns, key type and key"},
      {"h ssh-ed25519 !!!!\n", "f:1: key of type \"ssh-ed25519\" is not valid base64"},
      {"h ssh-rsa " + base64::encode(ed.blob) + "\n",
       "f:1: key type \"ssh-rsa\" does not match the key data (\"ssh-ed25519\")"},
      {"h ssh-ed25519 AAAA\n", "f:1: key of type \"ssh-ed25519\" is malformed"},
      {"|2|abc|def ssh-ed25519 " + base64::encode(ed.blob) + "\n", "f:1: unsupported hashed host \"|2|abc|def\""},
      {"|1|@@|x ssh-ed25519 " + base64::encode(ed.blob) + "\n", "f:1: malformed hashed host \"|1|@@|x\""},
      {good + good + "# " + std::string(kKnownHostsMaxLine, 'x') + "\n", "f:3: line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    KnownHostsDatabase db;
    auto s = db.addText(c.text, "f");
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().text(), c.error);
  }
  // A line of exactly the limit is still read.
  KnownHostsDatabase db;
  std::string exact = good.substr(0, good.size() - 1);
  exact += std::string(kKnownHostsMaxLine - exact.size(), 'c') + "\r\n";
  EXPECT_TRUE(db.addText(exact, "f"));
}

TEST(CertAuthorityLineTest, AnswersFromTheFile) {
  TempDir dir;
  const PublicKey ed = fakeKey("ssh-ed25519", 'a');
  const std::string file = dir.file("kh");
  test::writeText(file, line("h", ed) + "   @cert-authority *.x " + ed.type + " " + base64::encode(ed.blob) + "\n" +
                            std::string(kKnownHostsMaxLine + 1, '#') + "\n" + line("h", ed, "@cert-authority"));
  EXPECT_FALSE(isCertAuthorityLine(file, 1));
  EXPECT_TRUE(isCertAuthorityLine(file, 2));
  EXPECT_FALSE(isCertAuthorityLine(file, 4));  // behind a line that is too long
  EXPECT_FALSE(isCertAuthorityLine(file, 9));
  EXPECT_FALSE(isCertAuthorityLine(file, 0));
  EXPECT_FALSE(isCertAuthorityLine(dir.file("missing"), 1));
}

TEST(RecordedAlgorithmsTest, FollowTheRecordedKeys) {
  ASSERT_TRUE(probeKey().has_value());
  TempDir dir;
  struct Case {
    std::string text;
    std::vector<std::string> algorithms;
  };
  const std::vector<Case> cases = {
      {line("h", fakeKey("ssh-ed25519", 'a')), {"ssh-ed25519"}},
      {line("h", fakeKey("ssh-rsa", 'a')), {"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"}},
      {line("h", fakeKey("ecdsa-sha2-nistp256", 'a')) + line("other", fakeKey("ssh-rsa", 'a')) +
           line("h", fakeKey("ssh-ed25519", 'a')),
       {"ecdsa-sha2-nistp256", "ssh-ed25519"}},
      {line("h", fakeKey("ssh-ed25519", 'c'), "@cert-authority") + line("h", fakeKey("ssh-rsa", 'a')),
       {"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"}},
      {line("h", fakeKey("ssh-ed25519", 'c'), "@cert-authority"), {}},
      {line("other", fakeKey("ssh-ed25519", 'a')), {}},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string file = dir.file("kh" + std::to_string(i++));
    test::writeText(file, c.text);
    KnownHostsDatabase db;
    ASSERT_TRUE(db.addFile(file));
    EXPECT_EQ(recordedHostKeyAlgorithms(db, "h:22"), c.algorithms) << c.text;
  }
}

TEST(HostKeyConfigTest, FilesAndTheirErrors) {
  config::SSHServerConfig server;
  server.name = "box";
  server.host = "h";
  server.port = 2222;
  server.user = "u";
  {
    PrivateHome home(line("[h]:2222", fakeKey("ssh-ed25519", 'a')));
    auto cfg = hostKeyConfig(server, "h:2222");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->preferredAlgorithms, std::vector<std::string>{"ssh-ed25519"});
    EXPECT_FALSE(cfg->verify("h:2222", fakeKey("ssh-ed25519", 'a')));
    auto refused = cfg->verify("h:2222", fakeKey("ssh-ed25519", 'b'));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(), hostKeyMismatchError("box", "h:2222", "h").text());
    EXPECT_NE(refused->text().find("`ssh-keygen -R h`"), std::string::npos);
  }
  {
    PrivateHome home("h ssh-ed25519\n");
    auto cfg = hostKeyConfig(server, "h:2222");
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().text(), "cannot read known_hosts ([" + home.knownHostsPath() + "]): " +
                                      home.knownHostsPath() + ":1: expected host patterns, key type and key");
  }
  {
    PrivateHome home(std::nullopt);
    if (test::fs::exists("/etc/ssh/ssh_known_hosts")) GTEST_SKIP() << "/etc/ssh/ssh_known_hosts exists here";
    auto cfg = hostKeyConfig(server, "h:2222");
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().text(),
              "cannot verify host key for 'box': no known_hosts file found (looked for [" + home.knownHostsPath() +
                  " /etc/ssh/ssh_known_hosts]). Add the host's key (e.g. `ssh-keyscan -p 2222 h >> "
                  "~/.ssh/known_hosts` after verifying its fingerprint), or set insecure_ignore_host_key on this "
                  "connection to skip verification");
    server.insecureIgnoreHostKey = true;
    auto insecure = hostKeyConfig(server, "h:2222");
    ASSERT_TRUE(insecure);
    EXPECT_TRUE(insecure->preferredAlgorithms.empty());
    EXPECT_FALSE(insecure->verify("h:2222", fakeKey("ssh-rsa", 'z')));
  }
}

TEST(HostKeyConfigTest, ADirectoryIsNoKnownHostsFile) {
  PrivateHome home(std::nullopt);
  test::fs::create_directories(home.knownHostsPath());
  auto candidates = defaultKnownHostsCandidates();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], home.knownHostsPath());
  EXPECT_EQ(candidates[1], "/etc/ssh/ssh_known_hosts");
  auto existing = existingKnownHostsFiles(candidates);
  for (const auto& f : existing) EXPECT_NE(f, home.knownHostsPath());
  EXPECT_EQ(knownHostsSearchList({"a", "b c"}), "[a b c]");
}

}  // namespace
}  // namespace quenra::ssh
