#pragma once

// What the Windows platform tests share: telling wine from Windows, temporary directories, and the
// helper program windows_child.exe that is built beside the tests.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/wide_windows.h"

namespace quenra::platform::windows_test {

// wine's ntdll exports its version; Windows' does not.
inline bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

#define QUENRA_SKIP_UNDER_WINE(reason) \
  if (::quenra::platform::windows_test::underWine()) GTEST_SKIP() << "wine " << reason

inline std::string directoryOfThisProgram() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return fromUtf16(path.substr(0, path.find_last_of(L'\\')));
}

inline std::string childProgram() { return directoryOfThisProgram() + "\\windows_child.exe"; }

// argv of one run of the helper program.
inline std::vector<std::string> childArgv(std::vector<std::string> args) {
  args.insert(args.begin(), childProgram());
  return args;
}

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
      root_ = base / ("quenra-win-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter));
      if (std::filesystem::create_directory(root_)) break;
    }
  }
  ~TempDir() {
    // Read-only files cannot be deleted until their attribute is lifted.
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_, ec)) {
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string root() const { return fromUtf16(root_.wstring()); }
  std::string path(const std::string& name) const { return root() + "\\" + name; }

  // The names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      out.push_back(fromUtf16(entry.path().filename().wstring()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path root_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(toUtf16(path)), std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(std::filesystem::path(toUtf16(path)), std::ios::binary | std::ios::trunc);
  out << content;
}

inline DWORD attributesOf(const std::string& path) { return GetFileAttributesW(toUtf16(path).c_str()); }

// Output of one run, collected from the runner's sinks.
struct Collected {
  std::mutex mu;
  std::string out, err;
  void attach(ProcessOptions& options) {
    options.stdoutSink = [this](std::string_view b) {
      std::lock_guard l(mu);
      out.append(b);
    };
    options.stderrSink = [this](std::string_view b) {
      std::lock_guard l(mu);
      err.append(b);
    };
  }
  std::string stdoutText() {
    std::lock_guard l(mu);
    return out;
  }
};

// Sets an environment variable for the life of the object and restores it afterwards; null unsets
// it. _wputenv_s updates the C runtime's copy and the system's, so both kinds of readers see it.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value) : name_(toUtf16(name)) {
    if (const wchar_t* old = _wgetenv(name_.c_str())) old_ = old;
    _wputenv_s(name_.c_str(), value ? toUtf16(value).c_str() : L"");
  }
  ~ScopedEnv() { _wputenv_s(name_.c_str(), old_ ? old_->c_str() : L""); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// Whether the process with this id is still running.
inline bool processAlive(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

// The number after "pid " on the first line of a helper's output; 0 when there is none.
inline DWORD pidFromOutput(const std::string& out) {
  size_t at = out.find("pid ");
  return at == std::string::npos ? 0 : static_cast<DWORD>(std::stoul(out.substr(at + 4)));
}

}  // namespace quenra::platform::windows_test
