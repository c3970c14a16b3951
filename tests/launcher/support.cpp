// SPDX-License-Identifier: Apache-2.0
#include "support.h"

#include <fcntl.h>
#include <spawn.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace grindlewick::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "grindlewick-launcher-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& bytes, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

namespace {

void check(int error, const char* what) {
  if (error != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(error));
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (const std::string& s : strings) result.push_back(const_cast<char*>(s.c_str()));
  result.push_back(nullptr);
  return result;
}

// Between the fork and the exec the child makes system calls only, on what was
// made before the fork.
[[noreturn]] void become_program(const RunOptions& options, const char* out_path, const char* err_path,
                                 int stdout_pipe, char* const* argv, char* const* envp, int report) {
  const auto onto = [](int descriptor, int target) {
    if (descriptor < 0 || ::dup2(descriptor, target) < 0) return false;
    if (descriptor != target) ::close(descriptor);
    return true;
  };
  bool ready = onto(::open("/dev/null", O_RDONLY), STDIN_FILENO);
  const int out = stdout_pipe >= 0 ? ::dup(stdout_pipe) : ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ready = ready && onto(out, STDOUT_FILENO);
  ready = ready && onto(::open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
  // A descriptor without close-on-exec that the program inherits.
  if (ready && options.leak_descriptor) ready = onto(::open("/dev/null", O_RDONLY), 7);
  if (ready && !options.directory.empty()) ready = ::chdir(options.directory.c_str()) == 0;
  // The signals the launcher passes on start at their defaults, whatever this
  // test run inherited (a background job may start with SIGINT ignored),
  // unless the test asks for them ignored; the ones asked for start ignored.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (const int number : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(number, &defaults, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int number : options.ignored_signals) ::sigaction(number, &ignore, nullptr);
  if (options.mask) ::sigprocmask(SIG_SETMASK, &*options.mask, nullptr);
  if (ready) ::execve(options.program.c_str(), argv, envp);
  const int error = errno;
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Started by fork and exec, for a program that must start with SIGCHLD
// ignored: posix_spawn cannot start a program with a signal ignored, and
// ignoring SIGCHLD here for the spawn would let the system reap a child that
// ended before the disposition was back, which could then never be waited for.
pid_t start_by_fork(const RunOptions& options, const std::string& out_path, const std::string& err_path) {
  int pipe_ends[2] = {-1, -1};
  if (options.stdout_reader_gone) {
    check(::pipe2(pipe_ends, O_CLOEXEC) == 0 ? 0 : errno, "pipe");
    ::close(pipe_ends[0]);
  }
  int report[2] = {-1, -1};  // the exec's error, if it fails; closed by a successful exec
  check(::pipe2(report, O_CLOEXEC) == 0 ? 0 : errno, "pipe");
  std::vector<char*> argv = pointers(options.arguments);
  std::vector<char*> envp = pointers(options.environment);
  const pid_t child = ::fork();
  if (child == 0) {
    become_program(options, out_path.c_str(), err_path.c_str(), pipe_ends[1], argv.data(), envp.data(),
                   report[1]);
  }
  int error = child < 0 ? errno : 0;
  ::close(report[1]);
  if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
  if (child > 0) {
    ssize_t got;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof error)) error = 0;
    if (error != 0) {
      int ignored = 0;
      while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ::close(report[0]);
  check(error, "spawn");
  return child;
}

// Waits for the program and collects what it wrote.
RunResult wait_for(const RunOptions& options, pid_t child, const std::string& out_path,
                   const std::string& err_path) {
  if (options.while_running) options.while_running(child);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  RunResult result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace

RunResult run_program(const RunOptions& options) {
  TempDir streams;
  const std::string out_path = streams / "out";
  const std::string err_path = streams / "err";
  const std::vector<int>& ignored = options.ignored_signals;
  if (std::find(ignored.begin(), ignored.end(), SIGCHLD) != ignored.end()) {
    return wait_for(options, start_by_fork(options, out_path, err_path), out_path, err_path);
  }

  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "file actions");
  check(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0), "stdin");
  int pipe_ends[2] = {-1, -1};
  if (options.stdout_reader_gone) {
    check(::pipe2(pipe_ends, O_CLOEXEC) == 0 ? 0 : errno, "pipe");
    ::close(pipe_ends[0]);
    check(posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO), "stdout");
  } else {
    check(posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600),
          "stdout");
  }
  check(posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600),
        "stderr");
  // A descriptor without close-on-exec that the program inherits.
  if (options.leak_descriptor) {
    check(posix_spawn_file_actions_addopen(&actions, 7, "/dev/null", O_RDONLY, 0), "extra");
  }
  if (!options.directory.empty()) {
    check(posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str()), "chdir");
  }

  posix_spawnattr_t attributes;
  check(posix_spawnattr_init(&attributes), "attributes");
  short flags = 0;
  if (options.mask) {
    check(posix_spawnattr_setsigmask(&attributes, &*options.mask), "mask");
    flags = static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK);
  }
  // The signals the launcher passes on start at their defaults, whatever this
  // test run inherited (a background job may start with SIGINT ignored),
  // unless the test asks for them ignored.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int number : {SIGTERM, SIGHUP, SIGINT}) {
    if (std::find(options.ignored_signals.begin(), options.ignored_signals.end(), number) ==
        options.ignored_signals.end()) {
      sigaddset(&defaults, number);
    }
  }
  check(posix_spawnattr_setsigdefault(&attributes, &defaults), "defaults");
  flags = static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF);
  check(posix_spawnattr_setflags(&attributes, flags), "flags");

  // Ignored dispositions pass through exec; set them here for the spawn only
  // (SIGCHLD never reaches here: see start_by_fork).
  std::vector<std::pair<int, struct sigaction>> previous;
  for (int number : options.ignored_signals) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ::sigaction(number, &ignore, &old);
    previous.emplace_back(number, old);
  }

  std::vector<char*> argv = pointers(options.arguments);
  std::vector<char*> envp = pointers(options.environment);
  pid_t child = -1;
  const int error = posix_spawn(&child, options.program.c_str(), &actions, &attributes,
                                argv.data(), envp.data());
  for (auto& [number, old] : previous) ::sigaction(number, &old, nullptr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
  check(error, "spawn");
  return wait_for(options, child, out_path, err_path);
}

bool await_file(const std::string& path) {
  for (int tries = 0; tries < 6000; ++tries) {
    if (std::filesystem::exists(path)) return true;
    ::usleep(10 * 1000);
  }
  return false;
}

std::optional<Record> read_record(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  const std::string bytes = read_file(path);
  Record record;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t blank = bytes.find(' ', at);
    const std::size_t line_end = bytes.find('\n', blank);
    if (blank == std::string::npos || line_end == std::string::npos) {
      throw std::runtime_error("malformed record");
    }
    const std::string name = bytes.substr(at, blank - at);
    const std::size_t length = std::stoul(bytes.substr(blank + 1, line_end - blank - 1));
    std::string value = bytes.substr(line_end + 1, length);
    at = line_end + 1 + length + 1;
    if (name == "arg") {
      record.arguments.push_back(std::move(value));
    } else {
      record.fields[name] = std::move(value);
    }
  }
  return record;
}

}  // namespace grindlewick::testing
