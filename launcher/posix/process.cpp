// SPDX-License-Identifier: Apache-2.0
// Starting the interpreter child on POSIX systems with posix_spawn.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "launch.h"
#include "native.h"
#include "posix/descriptors.h"
#include "posix/quiet_write.h"

namespace grindlewick::native {

namespace {

std::string system_message(int error) { return std::strerror(error); }

// Moves a descriptor of our own above standard error, so that duplicating
// the read end onto standard input always gives a descriptor that the child
// keeps (duplicating a descriptor onto itself would leave close-on-exec set).
// Returns 0 or an errno.
int keep_above_standard_streams(int& descriptor) {
  if (descriptor > STDERR_FILENO) return 0;
  const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno;
  ::close(descriptor);
  descriptor = moved;
  return 0;
}

// Puts SIGCHLD back to its default disposition, without flags, so that the
// launcher and the child it starts can wait for their children. Returns 0 or
// an errno.
int reap_children_normally() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  return ::sigaction(SIGCHLD, &default_action, nullptr) == 0 ? 0 : errno;
}

// --- signals passed on to the child ------------------------------------------
//
// A time-out wrapper or a user may signal the launcher alone. The launcher
// then passes the signal on to the interpreter child and keeps waiting, so
// that the run still ends with one verdict and the launcher's status says how
// the child ended. Signals that the terminal sends reach the child's process
// group by themselves and are not passed on a second time.

constexpr int kPassedOn[] = {SIGTERM, SIGHUP, SIGINT};

// The child that signals go to; 0 while there is none.
std::atomic<pid_t> signal_recipient{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in a signal handler");

// Sent by a process (kill, sigqueue, tgkill), not by the kernel on behalf of
// the terminal.
bool sent_by_a_process(const siginfo_t* info) {
  if (info == nullptr) return true;
#if defined(SI_TKILL)
  if (info->si_code == SI_TKILL) return true;
#endif
  return info->si_code == SI_USER || info->si_code == SI_QUEUE;
}

void pass_on(int number, siginfo_t* info, void*) {
  const int saved = errno;
  const pid_t child = signal_recipient.load();
  if (child > 0 && sent_by_a_process(info)) ::kill(child, number);
  errno = saved;
}

bool ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// Passes SIGTERM, SIGHUP and SIGINT on to the child from its start to its end.
// A signal that the launcher was started with ignored (nohup, a background
// run) stays ignored. The signals stay blocked from construction until the
// child's number is known, so that one that arrives in between is held by the
// system and passed on then; the child starts with the launcher's original
// mask and dispositions. Everything is put back on destruction.
class SignalForwarding {
 public:
  SignalForwarding() {
    sigemptyset(&passed_on_);
    for (const int number : kPassedOn) sigaddset(&passed_on_, number);
    ::pthread_sigmask(SIG_BLOCK, &passed_on_, &original_mask_);
    sigemptyset(&caught_);
    for (std::size_t i = 0; i < std::size(kPassedOn); ++i) {
      struct sigaction current {};
      if (::sigaction(kPassedOn[i], nullptr, &current) != 0 || ignored(current)) continue;
      struct sigaction handler {};
      handler.sa_sigaction = &pass_on;
      handler.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&handler.sa_mask);
      if (::sigaction(kPassedOn[i], &handler, &previous_[i]) != 0) continue;
      sigaddset(&caught_, kPassedOn[i]);
    }
  }
  ~SignalForwarding() {
    signal_recipient.store(0);
    for (std::size_t i = 0; i < std::size(kPassedOn); ++i) {
      if (sigismember(&caught_, kPassedOn[i]) == 1) ::sigaction(kPassedOn[i], &previous_[i], nullptr);
    }
    ::pthread_sigmask(SIG_SETMASK, &original_mask_, nullptr);
  }
  SignalForwarding(const SignalForwarding&) = delete;
  SignalForwarding& operator=(const SignalForwarding&) = delete;

  // The mask the launcher started with, and the signals it now catches, for
  // the child to start with that mask and those signals at their defaults.
  const sigset_t& original_mask() const { return original_mask_; }
  const sigset_t& caught() const { return caught_; }

  // From now on signals go to `child`, those held since construction first.
  // Threads started before this call keep the signals blocked, so the
  // handler runs only in this thread.
  void start(pid_t child) {
    signal_recipient.store(child);
    ::pthread_sigmask(SIG_SETMASK, &original_mask_, nullptr);
  }
  // No more signals to the child, whose number is about to be released.
  void stop() { signal_recipient.store(0); }

 private:
  sigset_t passed_on_{};
  sigset_t original_mask_{};
  sigset_t caught_{};
  struct sigaction previous_[std::size(kPassedOn)] {};
};

struct FeedTask {
  int descriptor = -1;
  std::string_view input;
  Feeding feeding;
};

// Writes the whole input and closes the launcher's end of the pipe. A child
// that closed its end first leaves the rest unwritten; that is no failure.
void* feed(void* argument) {
  auto* task = static_cast<FeedTask*>(argument);
  const int failure = write_all_quietly(task->descriptor, task->input);
  ::close(task->descriptor);
  if (failure == EPIPE) {
    task->feeding.result = Feeding::Result::closed_by_child;
  } else if (failure != 0) {
    task->feeding.result = Feeding::Result::failed;
    task->feeding.failure = "cannot feed the interpreter: " + system_message(failure);
  }
  return nullptr;
}

ChildEnding wait_for(pid_t child, SignalForwarding& forwarding) {
  // The child's end is awaited first without reaping it, so that its number
  // stays its own while a signal may still be passed on to it.
  siginfo_t ended{};
  while (::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) break;
  }
  forwarding.stop();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return ChildEnding{std::nullopt, "cannot wait for the interpreter: " + system_message(errno)};
    }
  }
  if (WIFEXITED(status)) return ChildEnding{static_cast<std::uint32_t>(WEXITSTATUS(status)), {}};
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    const char* name = ::strsignal(signal_number);
    return ChildEnding{std::nullopt, "interpreter ended by signal " + std::to_string(signal_number) +
                                         " (" + (name ? name : "unknown") + ")"};
  }
  return ChildEnding{std::nullopt, "interpreter ended without an exit code"};
}

// Everything the spawn needs besides the argument vector, released on
// every path out.
class SpawnSettings {
 public:
  SpawnSettings() {
    actions_ready_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributes_ready_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSettings() {
    if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ready_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // Standard input from `input`, standard output and error inherited, every
  // other descriptor closed; the signal mask the launcher started with, and
  // the signals that it catches at their defaults. Returns 0 or an error number.
  int prepare(int input, const sigset_t& mask, const sigset_t& defaults) {
    if (!actions_ready_ || !attributes_ready_) return ENOMEM;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    int error = ::posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO);
    if (error == 0) error = keep_only_standard_streams(flags);
    if (error == 0) error = ::posix_spawnattr_setsigmask(&attributes_, &mask);
    if (error == 0) error = ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    if (error == 0) error = ::posix_spawnattr_setflags(&attributes_, flags);
    return error;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  // No descriptor but standard input, output and error reaches the child.
  int keep_only_standard_streams(short& flags) {
#if defined(__APPLE__)
    // Every descriptor that no file action names is closed, the standard
    // streams too unless they are inherited explicitly.
    flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
    int error = ::posix_spawn_file_actions_addinherit_np(&actions_, STDOUT_FILENO);
    if (error == 0) error = ::posix_spawn_file_actions_addinherit_np(&actions_, STDERR_FILENO);
    return error;
#elif defined(GRINDLEWICK_DESCRIPTOR_FALLBACK)
    // The spawn cannot close them: exec will, once they are marked. The
    // input pipe's read end is marked too; its copy on standard input is not.
    (void)flags;
    mark_close_on_exec_from(STDERR_FILENO + 1);
    return 0;
#else
    (void)flags;
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
#endif
  }

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

}  // namespace

Outcome run_child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                  std::string_view input) {
  const std::string& program = arguments.at(0);

  // An ignored SIGCHLD, inherited from whoever started us, would reap the
  // child before we could wait for it, and would make the interpreter's own
  // waits for OpenSSL report success whatever OpenSSL's exit status was.
  if (const int error = reap_children_normally(); error != 0) {
    return start_failure(program, system_message(error));
  }

  // No other thread of the launcher runs yet (the feeding task starts after
  // the spawn), so where the pipe's ends are marked after it is made, no
  // child can inherit them in between.
  int pipe_ends[2];
  if (const int pipe_error = open_pipe_close_on_exec(pipe_ends); pipe_error != 0) {
    return start_failure(program, system_message(pipe_error));
  }
  int& read_end = pipe_ends[0];
  int& write_end = pipe_ends[1];
  int error = keep_above_standard_streams(read_end);
  if (error == 0) error = keep_above_standard_streams(write_end);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  SignalForwarding forwarding;
  SpawnSettings settings;
  if (error == 0) error = settings.prepare(read_end, forwarding.original_mask(), forwarding.caught());
  pid_t child = -1;
  if (error == 0) {
    error = ::posix_spawn(&child, program.c_str(), settings.actions(), settings.attributes(),
                          argv.data(), envp.data());
  }
  ::close(read_end);
  if (error != 0) {
    ::close(write_end);
    return start_failure(program, system_message(error));
  }

  FeedTask task;
  task.descriptor = write_end;
  task.input = input;
  pthread_t feeder;
  const int thread_error = ::pthread_create(&feeder, nullptr, &feed, &task);
  if (thread_error != 0) {
    // Without a feeding task the child gets an empty input at once.
    ::close(write_end);
    task.feeding.result = Feeding::Result::failed;
    task.feeding.failure = "cannot feed the interpreter: " + system_message(thread_error);
  }

  forwarding.start(child);
  const ChildEnding ending = wait_for(child, forwarding);
  if (thread_error == 0) ::pthread_join(feeder, nullptr);
  return settle_launch(ending, task.feeding, program);
}

}  // namespace grindlewick::native
