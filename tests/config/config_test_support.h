#pragma once

// Test isolation for the configuration loader: every QUENRA_* variable is cleared and HOME points at
// a fresh temporary directory for the life of one test; everything is restored afterwards.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#ifdef _WIN32
#define environ _environ
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#else
extern char** environ;
#endif

namespace quenra::config::testing {

class ConfigEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (name.rfind("QUENRA_", 0) == 0) remember(name);
    }
    std::vector<std::string> toClear;
    for (const auto& [name, value] : saved_) toClear.push_back(name);
    for (const auto& name : toClear) unsetenv(name.c_str());

    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("quenra-config-test-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    setEnv("HOME", dir_.string());
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void setEnv(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }

  void unsetEnv(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }

  // Writes a file below the temporary directory and returns its path.
  std::string writeFile(const std::string& name, const std::string& contents) {
    std::filesystem::path path = dir_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << contents;
    return path.string();
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* value = getenv(name.c_str());
    saved_[name] = value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }

  std::map<std::string, std::optional<std::string>> saved_;
  std::filesystem::path dir_;
};

}  // namespace quenra::config::testing
