#include "ssh/auth.h"

#include <gtest/gtest.h>

#include "ssh_test_support.h"

namespace quenra::ssh {
namespace {

using test::TempDir;

class AuthMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_ = dir_.file("plain");
    test::run("ssh-keygen -q -t ed25519 -N '' -f " + plain_ + " >/dev/null");
    encrypted_ = dir_.file("encrypted");
    test::run("ssh-keygen -q -t ed25519 -N 'secret pw' -f " + encrypted_ + " >/dev/null");
    pem_ = dir_.file("pem");
    test::run("ssh-keygen -q -t rsa -b 2048 -m PEM -N 'secret pw' -f " + pem_ + " >/dev/null");
    garbage_ = dir_.file("garbage");
    test::writeText(garbage_, "not a key\n");
  }
  TempDir dir_;
  std::string plain_, encrypted_, pem_, garbage_;
};

std::string kinds(const std::vector<AuthMethod>& methods) {
  std::string out;
  for (const auto& m : methods) out += m.kind == AuthMethod::Kind::PublicKey ? "key " : "password ";
  return out;
}

TEST_F(AuthMethodsTest, KeyFirstThenPassword) {
  struct Case {
    std::string keyFile;
    std::string password;
    std::string methods;  // or the error
    std::string log;      // expected part of the diagnostic line, empty for none
  };
  const std::vector<Case> cases = {
      {plain_, "", "key ", ""},
      {plain_, "pw", "key password ", ""},
      {encrypted_, "secret pw", "key password ", ""},
      {pem_, "secret pw", "key password ", ""},
      {encrypted_, "wrong", "password ",
       "parse failed: the password did not open this passphrase-protected key (wrong passphrase)"},
      {encrypted_, "", "no authentication methods available (provide key_file or password)",
       "parse failed: this private key is passphrase protected"},
      {garbage_, "pw", "password ", "parse failed: not a private key in the OpenSSH or PEM format"},
      {plain_ + ".pub", "pw", "password ", "parse failed: not a private key in the OpenSSH or PEM format"},
      {dir_.file("missing"), "", "no authentication methods available (provide key_file or password)",
       "unreadable: open " + dir_.file("missing") + ": "},
      {dir_.path(), "pw", "password ", "unreadable: read " + dir_.path() + ": "},
      {"", "pw", "password ", ""},
  };
  for (const auto& c : cases) {
    config::SSHServerConfig server;
    server.keyFile = c.keyFile;
    server.password = c.password;
    testing::internal::CaptureStderr();
    auto methods = buildAuthMethods(server);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(methods ? kinds(*methods) : methods.error().text(), c.methods) << c.keyFile;
    if (c.log.empty()) {
      EXPECT_EQ(log, "") << c.keyFile;
    } else {
      EXPECT_NE(log.find("quenra: SSH key file " + c.keyFile + " " + c.log), std::string::npos) << log;
    }
  }
}

TEST_F(AuthMethodsTest, TildeIsExpanded) {
  test::PrivateHome home(std::nullopt);
  test::run("cp " + plain_ + " " + home.path() + "/id_test");
  config::SSHServerConfig server;
  server.keyFile = "~/id_test";
  auto methods = buildAuthMethods(server);
  ASSERT_TRUE(methods);
  EXPECT_EQ(kinds(*methods), "key ");
}

TEST(EncryptedKeyTest, TellsEncryptedKeysApart) {
  EXPECT_FALSE(isEncryptedPrivateKey("-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(isEncryptedPrivateKey(
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nMIIE\n-----END RSA "
      "PRIVATE KEY-----\n"));
  EXPECT_TRUE(isEncryptedPrivateKey("-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIE\n-----END ENCRYPTED PRIVATE KEY-----"));
  EXPECT_FALSE(isEncryptedPrivateKey("garbage"));
}

}  // namespace
}  // namespace quenra::ssh
