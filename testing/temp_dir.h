// Test helpers for files and the environment: a temporary folder removed
// with everything in it, and a guard that sets or unsets environment
// variables for one test and puts them back.
//
// Thread safety: a TempDir may be read from any thread. EnvGuard changes
// the process environment: use it only while no other thread reads the
// environment (before a test starts its threads).
//
// Note for test files inside namespace moonquill: this namespace is
// moonquill::testing, so name GoogleTest's as ::testing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace moonquill::testing {

class TempDir {
 public:
  // A new folder under $TMPDIR (or /tmp); aborts the test program when none
  // can be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Path(std::string_view name) const;
  // Writes `content` to Path(name) with `mode`; returns the full path.
  std::string WriteFile(std::string_view name, std::string_view content, int mode = 0644) const;

 private:
  std::string path_;
};

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();  // restores every variable touched, in reverse order
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The number of threads of this process (from /proc).
int ThreadCount();

// The number of open file descriptors of this process (from /proc).
int OpenDescriptorCount();

}  // namespace moonquill::testing
