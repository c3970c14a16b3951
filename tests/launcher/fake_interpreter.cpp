// SPDX-License-Identifier: Apache-2.0
// A stand-in for the Python interpreter that records what the launcher gave
// it and then ends as it is told.
//
// GRINDLEWICK_FAKE_RECORD  file to write the record to
// GRINDLEWICK_FAKE_INPUT   "read" (default) reads standard input to its end;
//                          "skip" never reads it; "close" closes it, waits a
//                          moment so the feeder meets the closed pipe, and goes on;
//                          "first:N" reads its first N bytes (or up to its end)
// GRINDLEWICK_FAKE_EXIT    exit code (default 213, the bootstrap's positive
//                          answer, as the interpreter ends for a verified bundle)
// GRINDLEWICK_FAKE_SIGNAL  signal number to end with instead of exiting
// GRINDLEWICK_FAKE_AWAIT   "end": after the record, wait to be ended by a
//                          signal; "catch": catch SIGTERM, SIGHUP and SIGINT,
//                          wait for one and record the "caught" numbers
// GRINDLEWICK_FAKE_READY   file made once the fake waits for a signal
//
// The record is a sequence of fields "<name> <length>\n<bytes>\n": one "arg"
// per argument, then "stdin", "fds" (the open descriptors, blank separated),
// "cwd", "mark" (GRINDLEWICK_FAKE_MARK), "path" (PATH, or "(unset)"),
// "sigblk" and "sigign" (this process's blocked and ignored signals, as
// /proc/self/status shows them).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string variable(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value ? value : otherwise;
}

void field(std::string& record, const std::string& name, const std::string& value) {
  record += name + " " + std::to_string(value.size()) + "\n" + value + "\n";
}

std::string read_all(int descriptor, std::size_t limit = std::string::npos) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    const ssize_t count = ::read(descriptor, buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return bytes;
}

std::string open_descriptors() {
  std::string list;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return "unknown";
  const int own = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;
    list += (list.empty() ? "" : " ") + std::string(entry->d_name);
  }
  ::closedir(directory);
  return list;
}

std::string status_line(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream words(line.substr(key.size() + 1));
      std::string value;
      words >> value;
      return value;
    }
  }
  return "";
}

volatile sig_atomic_t caught[8];
volatile sig_atomic_t caught_count = 0;

void catch_signal(int number) {
  if (caught_count < 8) caught[caught_count++] = number;
}

void say_ready() {
  const std::string path = variable("GRINDLEWICK_FAKE_READY", "");
  if (!path.empty()) std::ofstream(path) << "ready\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string record;
  for (int i = 0; i < argc; ++i) field(record, "arg", argv[i]);

  // Taken first, before this program opens anything of its own.
  const std::string descriptors = open_descriptors();

  const std::string input_mode = variable("GRINDLEWICK_FAKE_INPUT", "read");
  std::string input;
  if (input_mode == "read") {
    input = read_all(STDIN_FILENO);
  } else if (input_mode.rfind("first:", 0) == 0) {
    input = read_all(STDIN_FILENO, std::stoul(input_mode.substr(6)));
  } else if (input_mode == "close") {
    ::close(STDIN_FILENO);
    ::usleep(100 * 1000);
  }
  field(record, "stdin", input);
  field(record, "fds", descriptors);
  char directory[4096] = {};
  field(record, "cwd", ::getcwd(directory, sizeof directory) ? directory : "");
  field(record, "mark", variable("GRINDLEWICK_FAKE_MARK", ""));
  field(record, "path", variable("PATH", "(unset)"));
  field(record, "sigblk", status_line("SigBlk"));
  field(record, "sigign", status_line("SigIgn"));

  const std::string await = variable("GRINDLEWICK_FAKE_AWAIT", "");
  // Never waits forever, should the signal not come.
  if (!await.empty()) ::alarm(120);
  if (await == "catch") {
    sigset_t passed_on;
    sigemptyset(&passed_on);
    for (const int number : {SIGTERM, SIGHUP, SIGINT}) {
      sigaddset(&passed_on, number);
      struct sigaction action {};
      action.sa_handler = &catch_signal;
      sigemptyset(&action.sa_mask);
      ::sigaction(number, &action, nullptr);
    }
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &passed_on, &before);
    say_ready();
    sigset_t waiting = before;
    for (const int number : {SIGTERM, SIGHUP, SIGINT}) sigdelset(&waiting, number);
    while (caught_count == 0) ::sigsuspend(&waiting);
    std::string numbers;
    for (sig_atomic_t i = 0; i < caught_count; ++i) {
      numbers += (numbers.empty() ? "" : " ") + std::to_string(caught[i]);
    }
    field(record, "caught", numbers);
  }

  const std::string path = variable("GRINDLEWICK_FAKE_RECORD", "");
  if (!path.empty()) {
    std::ofstream out(path, std::ios::binary);
    out << record;
  }
  if (await == "end") {
    say_ready();
    while (true) ::pause();
  }

  const std::string signal_number = variable("GRINDLEWICK_FAKE_SIGNAL", "");
  if (!signal_number.empty()) {
    const int number = std::atoi(signal_number.c_str());
    ::signal(number, SIG_DFL);
    ::kill(::getpid(), number);
  }
  return std::atoi(variable("GRINDLEWICK_FAKE_EXIT", "213").c_str());
}
