// SPDX-License-Identifier: Apache-2.0
// Helpers for the launcher tests: private temporary directories, starting a
// program with a chosen environment and standard streams, and reading what
// the fake interpreter recorded.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Skips a test that user-mode emulation (the arm64 build, tested under
// qemu-aarch64) cannot pass: the emulator starts children with a plain fork,
// so a failed exec reaches the parent as status 127 instead of its reason,
// and ignored signals are the emulator's own dispositions at exec.
#if defined(GRINDLEWICK_TEST_EMULATED)
#define GRINDLEWICK_SKIP_UNDER_EMULATION(reason) GTEST_SKIP() << "under emulation: " << reason
#else
#define GRINDLEWICK_SKIP_UNDER_EMULATION(reason) static_cast<void>(0)
#endif

namespace grindlewick::testing {

// A private directory, removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& bytes, unsigned mode = 0644);
std::string read_file(const std::string& path);

struct RunOptions {
  std::string program;
  std::vector<std::string> arguments;    // the whole vector, its name included
  std::vector<std::string> environment;  // "NAME=value" entries, nothing else
  std::string directory;                 // working directory; empty keeps ours
  bool stdout_reader_gone = false;       // stdout is a pipe nobody reads
  bool leak_descriptor = false;          // hand over one more open descriptor
  std::optional<sigset_t> mask;          // the signal mask to start with
  std::vector<int> ignored_signals;      // dispositions to start with as ignored
  std::function<void(pid_t)> while_running;  // called with the program's number once started
};

struct RunResult {
  int exit_code = -1;  // -1 when it ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

RunResult run_program(const RunOptions& options);

// Waits until `path` exists; false when it does not appear within a minute.
bool await_file(const std::string& path);

// What the fake interpreter recorded; nothing when it did not run.
struct Record {
  std::vector<std::string> arguments;
  std::map<std::string, std::string> fields;
};
std::optional<Record> read_record(const std::string& path);

}  // namespace grindlewick::testing
