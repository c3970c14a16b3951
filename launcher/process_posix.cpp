// Starting the interpreter child on POSIX systems with posix_spawn.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launch.h"
#include "native.h"
#include "quiet_write_posix.h"

extern char** environ;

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

ChildEnding wait_for(pid_t child) {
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
  // other descriptor closed; the signal mask the launcher runs with now,
  // which is the one it was started with. Returns 0 or an error number.
  int prepare(int input, const sigset_t& mask) {
    if (!actions_ready_ || !attributes_ready_) return ENOMEM;
    int error = ::posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO);
    if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    if (error == 0) error = ::posix_spawnattr_setsigmask(&attributes_, &mask);
    if (error == 0) error = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK);
    return error;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

}  // namespace

Outcome run_child(const std::vector<std::string>& arguments, std::string_view input) {
  const std::string& program = arguments.at(0);

  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  // An ignored SIGCHLD, inherited from whoever started us, would reap the
  // child before we could wait for it, and would make the interpreter's own
  // waits for OpenSSL report success whatever OpenSSL's exit status was.
  if (const int error = reap_children_normally(); error != 0) {
    return start_failure(program, system_message(error));
  }

  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return start_failure(program, system_message(errno));
  int& read_end = pipe_ends[0];
  int& write_end = pipe_ends[1];
  int error = keep_above_standard_streams(read_end);
  if (error == 0) error = keep_above_standard_streams(write_end);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  SpawnSettings settings;
  if (error == 0) error = settings.prepare(read_end, mask);
  pid_t child = -1;
  if (error == 0) {
    error = ::posix_spawn(&child, program.c_str(), settings.actions(), settings.attributes(),
                          argv.data(), environ);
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

  const ChildEnding ending = wait_for(child);
  if (thread_error == 0) ::pthread_join(feeder, nullptr);
  return settle_launch(ending, task.feeding);
}

}  // namespace grindlewick::native
