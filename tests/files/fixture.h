#pragma once

// A temporary directory tree for file tests, removed again at the end of the test.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace quenra::files::fixture {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenra-files-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~TempTree() {
    std::error_code ec;
    // Locked directories from permission tests must be opened up again before removal.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
      }
    }
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // Creates the file and its missing parent directories.
  std::string write(const std::string& relative, const std::string& content = "") const {
    std::filesystem::path p = path(relative);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p.string();
  }
  std::string mkdir(const std::string& relative) const {
    std::filesystem::create_directories(path(relative));
    return path(relative);
  }
  std::string symlink(const std::string& target, const std::string& relative) const {
    std::filesystem::create_symlink(target, path(relative));
    return path(relative);
  }
  // Sets the modification time to the given number of seconds after an arbitrary fixed point.
  void setModTime(const std::string& relative, int seconds) const {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = 1700000000 + seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (utimensat(AT_FDCWD, path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      throw std::runtime_error("utimensat failed");
    }
  }

 private:
  std::string root_;
};

// Runs fn in a child process as the unprivileged user "nobody", with standard error captured;
// returns the child's standard error and exit status.
struct ChildResult {
  std::string stderrText;
  int status = -1;
};
template <class Fn>
ChildResult runAsNobody(Fn fn) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], 2);
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(90);
    _exit(fn());
  }
  close(pipeFds[1]);
  ChildResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.stderrText.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  waitpid(pid, &result.status, 0);
  return result;
}

// Runs check, which returns 0 when all is well, as "nobody" when the tests run as root (who can
// read every file); skips the test when the switch is not possible.
inline void expectUnprivileged(const std::function<int()>& check) {
  if (geteuid() != 0) {
    EXPECT_EQ(check(), 0);
    return;
  }
  auto child = runAsNobody(check);
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == 90) GTEST_SKIP() << "cannot switch to user nobody";
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.stderrText;
}

// The whole content of a file, as bytes.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace quenra::files::fixture
