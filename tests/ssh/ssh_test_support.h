#pragma once

// What the SSH tests share: the test service's settings, a private home directory with its own
// ~/.ssh/known_hosts, throw-away sshd instances with their own host keys and settings, and a
// listener that accepts connections and never answers.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/services.h"

namespace quenra::ssh::test {

namespace fs = std::filesystem;

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string uniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd() % 100000);
}

// Runs a shell command; returns its standard output. Fails the test when it exits non-zero.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen failed: " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// A temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quenra-ssh-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// HOME points at a fresh directory for the life of the object, with ~/.ssh/known_hosts holding the
// given text (no file at all for nullopt).
class PrivateHome {
 public:
  explicit PrivateHome(const std::optional<std::string>& knownHosts) {
    old_ = env("HOME");
    ::setenv("HOME", dir_.path().c_str(), 1);
    if (knownHosts) setKnownHosts(*knownHosts);
  }
  ~PrivateHome() { ::setenv("HOME", old_.c_str(), 1); }
  void setKnownHosts(const std::string& text) const { writeText(knownHostsPath(), text); }
  std::string knownHostsPath() const { return dir_.path() + "/.ssh/known_hosts"; }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_;
};

// The shared test sshd (scripts/services/start.sh).
struct Service {
  std::string host = env("QUENRA_TEST_SSH_HOST");
  int port = std::atoi(env("QUENRA_TEST_SSH_PORT").c_str());
  std::string user = env("QUENRA_TEST_SSH_USER");
  std::string password = env("QUENRA_TEST_SSH_PASSWORD");
  std::string key = env("QUENRA_TEST_SSH_KEY");
  std::string knownHosts = readText(env("QUENRA_TEST_SSH_KNOWN_HOSTS"));
  std::string knownHostsHashed = readText(env("QUENRA_TEST_SSH_KNOWN_HOSTS_HASHED"));
  std::string home = "/home/" + env("QUENRA_TEST_SSH_USER");

  config::SSHServerConfig server(const std::string& name, bool withKey = true, bool withPassword = false) const {
    config::SSHServerConfig s;
    s.name = name;
    s.host = host;
    s.port = port;
    s.user = user;
    if (withKey) s.keyFile = key;
    if (withPassword) s.password = password;
    return s;
  }
};

inline config::Config configWith(std::vector<config::SSHServerConfig> servers) {
  config::Config cfg;
  for (auto& s : servers) cfg.sshServers[s.name] = s;
  return cfg;
}

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

inline bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The pids of every descendant of pid, found through /proc.
inline std::vector<pid_t> descendantsOf(pid_t pid) {
  std::vector<pid_t> out;
  std::vector<pid_t> frontier{pid};
  while (!frontier.empty()) {
    pid_t parent = frontier.back();
    frontier.pop_back();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = readText(entry.path().string() + "/stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      if (ppid == parent) {
        out.push_back(std::stoi(name));
        frontier.push_back(std::stoi(name));
      }
    }
  }
  return out;
}

// An sshd of our own on a free loopback port, for host keys and settings the shared one lacks.
// hostKeyTypes are ssh-keygen -t names ("ed25519", "rsa", "ecdsa").
class ThrowawaySshd {
 public:
  explicit ThrowawaySshd(const std::vector<std::string>& hostKeyTypes, const std::string& extraConfig = "") {
    port_ = freePort();
    std::string config = "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\n";
    for (const auto& type : hostKeyTypes) {
      const std::string key = dir_.file("host_" + type);
      run("ssh-keygen -q -t " + type + " -N '' -f " + key + " >/dev/null");
      config += "HostKey " + key + "\n";
    }
    config += "PidFile " + dir_.file("sshd.pid") + "\n" +
              "PubkeyAuthentication yes\nAuthorizedKeysFile .ssh/authorized_keys\nAllowUsers " +
              env("QUENRA_TEST_SSH_USER") + "\nSubsystem sftp internal-sftp\nUsePAM yes\nLogLevel ERROR\n" +
              extraConfig;
    writeText(dir_.file("sshd_config"), config);
    std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-e", "-f", dir_.file("sshd_config")};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = dir_.file("sshd.log");
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 100 && pid_ > 0 && !canConnect(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~ThrowawaySshd() {
    if (pid_ <= 0) return;
    for (pid_t child : descendantsOf(pid_)) ::kill(child, SIGKILL);
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && canConnect(port_); }
  // known_hosts lines of the given key types, as ssh-keyscan writes them.
  std::string scan(const std::string& types, bool hashed = false) const {
    return run("ssh-keyscan -T 5 " + std::string(hashed ? "-H " : "") + "-t " + types + " -p " +
               std::to_string(port_) + " 127.0.0.1 2>/dev/null");
  }
  std::string log() const { return readText(dir_.file("sshd.log")); }
  // Stops or resumes the processes that serve connections (not the listener).
  void signalSessions(int sig) const {
    for (pid_t child : descendantsOf(pid_)) ::kill(child, sig);
  }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Accepts TCP connections and never says a word.
class BlackHole {
 public:
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~BlackHole() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;  // the kernel completes handshakes into the backlog; nobody ever reads
  int port_ = 0;
};

// A listener whose accept queue is full: the kernel answers no further SYN, so a connect to it
// hangs until it gives up.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~FullBacklog() {
    ::close(filler_);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;  // the one connection the queue holds, never accepted
  int port_ = 0;
};

}  // namespace quenra::ssh::test

#define QUENRA_REQUIRE_SSH() QUENRA_REQUIRE_SERVICE("QUENRA_TEST_SSH_PORT")
