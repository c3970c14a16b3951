// SPDX-License-Identifier: Apache-2.0
// The POSIX side of the seam, in this process: the executable search over a
// made-up PATH in a temporary directory, SHA-256, and the child launch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>

#include "embedded.h"
#include "launch.h"
#include "native.h"
#include "posix/descriptors.h"
#include "posix/quiet_write.h"
#include "support.h"

namespace grindlewick {
namespace {

using testing::read_file;
using testing::read_record;
using testing::TempDir;
using testing::write_file;

// Sets an environment variable for one test and puts back the old value.
class ScopedVariable {
 public:
  // No value means that the variable is unset for the test, which differs from setting it to an
  // empty string. Only the name's pointer is kept, so the characters must outlive this object; a
  // string literal does.
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before set() runs, because setenv and unsetenv may invalidate the
    // pointer that getenv gave.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // A variable that was unset before is unset again, not left behind as an empty string.
  ~ScopedVariable() { set(old_); }
  // A copy would put the old value back when it ended, while the first object was still in use.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Runs the test body with another working directory.
class ScopedDirectory {
 public:
  // The old directory is read before the change. If the new one cannot be entered, the constructor
  // throws with the working directory as it was, and no destructor runs.
  explicit ScopedDirectory(const std::string& path) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~ScopedDirectory() { std::filesystem::current_path(old_); }
  ScopedDirectory(const ScopedDirectory&) = delete;
  ScopedDirectory& operator=(const ScopedDirectory&) = delete;

 private:
  std::filesystem::path old_;
};

// Each directory below root_ holds one kind of gw-tool, or none in "empty", so that a test
// composes its PATH from the kinds it wants to set against each other.
class PosixSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"empty", "plain", "noexec", "dir", "link", "cwd", "other", "special"}) {
      std::filesystem::create_directory(root_ / name);
    }
    write_file(root_ / "plain/gw-tool", "#!/bin/sh\n", 0755);
    write_file(root_ / "noexec/gw-tool", "#!/bin/sh\n", 0644);
    // A directory normally carries execute bits too, so a check of the permission alone would take
    // it for a program.
    std::filesystem::create_directory(root_ / "dir/gw-tool");
    std::filesystem::create_symlink(root_ / "plain/gw-tool", root_ / "link/gw-tool");
    write_file(root_ / "cwd/gw-tool", "#!/bin/sh\n", 0755);
    write_file(root_ / "other/gw-tool", "#!/bin/sh\n", 0755);
    ::mkfifo((root_ / "special/gw-tool").c_str(), 0755);
  }

  // PATH is replaced only for the length of this call: the result is made before the variable's
  // destructor puts the old PATH back.
  std::optional<std::string> find(const std::optional<std::string>& path) {
    ScopedVariable variable("PATH", path);
    return native::find_executable({"gw-tool"});
  }

  TempDir root_;
};

TEST_F(PosixSearch, FindsOnlyExecutableRegularFilesThroughAbsoluteEntries) {
  const std::string r = root_.path();
  // Where the first entry holds something unfit, /plain follows it, so the expected path shows
  // that the search passes over the unfit one and goes on instead of giving up. In the link case
  // both entries fit, and the first wins under the link's own name, not its target's.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {r + "/plain", r + "/plain/gw-tool"},
      {r + "/empty:" + r + "/plain", r + "/plain/gw-tool"},
      {r + "/noexec:" + r + "/plain", r + "/plain/gw-tool"},  // not executable: no match
      {r + "/dir:" + r + "/plain", r + "/plain/gw-tool"},     // a directory: no match
      {r + "/special:" + r + "/plain", r + "/plain/gw-tool"},  // a pipe: no match
      {r + "/link:" + r + "/plain", r + "/link/gw-tool"},     // a link, kept as found
      {r + "/plain/:" + r + "/other", r + "/plain/gw-tool"},
      {r + "/empty", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(find(path), expected) << path;
  }
  EXPECT_EQ(find(std::nullopt), std::nullopt) << "PATH unset";
}

TEST_F(PosixSearch, NeverReturnsAProgramFoundRelativeToTheCurrentDirectory) {
  const std::string r = root_.path();
  // Ends with the test body, before the fixture's root_ does, so the temporary directory is no
  // longer the working directory when root_ is destroyed.
  ScopedDirectory in_cwd(r + "/cwd");
  // A match through a relative entry is never returned, yet it counts. With ".:/r/other",
  // ./gw-tool comes first and /r/other/gw-tool is another file, so there is no answer. With
  // ".:/r/cwd" both are one file, and its absolute path is the answer. The last case fails because
  // the link leads to plain/gw-tool, not to the one in cwd.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {".", std::nullopt},
      {"", std::nullopt},                           // an empty PATH
      {":", std::nullopt},                          // only empty entries
      {"../cwd", std::nullopt},
      {".:" + r + "/other", std::nullopt},          // a different file further on
      {":" + r + "/other", r + "/other/gw-tool"},   // empty entries name nothing
      {".:" + r + "/cwd", r + "/cwd/gw-tool"},      // the very same file, by its absolute path
      {"../cwd:.:" + r + "/cwd", r + "/cwd/gw-tool"},
      {".:" + r + "/empty:" + r + "/link", std::nullopt},  // a link is another file
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(find(path), expected) << path;
  }
}

TEST(PosixFileStatus, RegularFilesOnlyLinksFollowed) {
  TempDir root;
  write_file(root / "file", "x", 0600);
  std::filesystem::create_symlink(root / "file", root / "link");
  std::filesystem::create_symlink(root / "missing", root / "dangling");
  EXPECT_TRUE(native::is_regular_file(root / "file"));
  EXPECT_TRUE(native::is_regular_file(root / "link"));
  EXPECT_FALSE(native::is_regular_file(root / "dangling"));
  EXPECT_FALSE(native::is_regular_file(root / "missing"));
  EXPECT_FALSE(native::is_regular_file(root.path()));
  EXPECT_FALSE(native::is_regular_file("/dev/null"));
}

// Needs an open descriptor: for a closed one fcntl gives -1, which has the FD_CLOEXEC bit set, and
// the answer would be true.
bool close_on_exec(int descriptor) { return (::fcntl(descriptor, F_GETFD) & FD_CLOEXEC) != 0; }

// Where the spawn cannot close the launcher's descriptors, each of these ways
// must mark every one of them, and none of the standard streams.
TEST(DescriptorFallback, EveryWayMarksAllDescriptorsButTheStandardStreams) {
  // A way returns false where the system does not offer it. The two that return nothing are
  // wrapped to report true, so their effect is checked on every system. The limit of 1000 has to
  // stay above the high descriptor, which is asked for from 900 up.
  const std::vector<std::pair<const char*, std::function<bool()>>> ways = {
      {"close_range", [] { return native::mark_close_on_exec_by_range(3); }},
      {"/proc/self/fd", [] { return native::mark_close_on_exec_by_listing(3, "/proc/self/fd"); }},
      {"/dev/fd", [] { return native::mark_close_on_exec_by_listing(3, "/dev/fd"); }},
      {"up to a limit", [] { native::mark_close_on_exec_below(3, 1000); return true; }},
      {"the first way that works", [] { native::mark_close_on_exec_from(3); return true; }},
  };
  for (const auto& [name, mark] : ways) {
    std::vector<int> standard;
    // The flags are recorded, not assumed to be clear, since whoever started the test may have set
    // them.
    for (int descriptor = 0; descriptor < 3; ++descriptor) standard.push_back(::fcntl(descriptor, F_GETFD));
    // Inherited descriptors: one low, one far above it, one just above the streams.
    const int low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 3);
    // F_DUPFD gives the lowest free number from 900 up and clears close-on-exec on the duplicate.
    // It fails if the process may not open that many descriptors.
    const int high = ::fcntl(low, F_DUPFD, 900);
    ASSERT_GE(high, 900);
    // Both start unmarked, so a mark found later can only come from the way under test.
    ASSERT_FALSE(close_on_exec(low));
    ASSERT_FALSE(close_on_exec(high));

    if (mark()) {
      EXPECT_TRUE(close_on_exec(low)) << name;
      EXPECT_TRUE(close_on_exec(high)) << name;
      for (int descriptor = 0; descriptor < 3; ++descriptor) {
        EXPECT_EQ(::fcntl(descriptor, F_GETFD), standard[static_cast<std::size_t>(descriptor)]) << name;
      }
    } else {
      std::cout << name << ": not available here\n";
    }
    ::close(low);
    ::close(high);
  }
}

// The input pipe's ends are close-on-exec from the start, so that only the
// copy on the child's standard input reaches it; both ways give a working pipe.
TEST(InputPipe, BothWaysGiveAWorkingPipeWithCloseOnExecEnds) {
  const std::vector<std::pair<const char*, std::function<int(int*)>>> ways = {
      {"the launcher's way", [](int* ends) { return native::open_pipe_close_on_exec(ends); }},
      {"pipe, then fcntl", [](int* ends) { return native::open_pipe_then_mark(ends); }},
  };
  for (const auto& [name, open_pipe] : ways) {
    int ends[2] = {-1, -1};
    ASSERT_EQ(open_pipe(ends), 0) << name;
    EXPECT_TRUE(close_on_exec(ends[0])) << name;
    EXPECT_TRUE(close_on_exec(ends[1])) << name;
    // One byte fits into an empty pipe, so the write returns although nobody is reading yet.
    ASSERT_EQ(::write(ends[1], "x", 1), 1) << name;
    char byte = 0;
    EXPECT_EQ(::read(ends[0], &byte, 1), 1) << name;
    EXPECT_EQ(byte, 'x') << name;
    ::close(ends[0]);
    ::close(ends[1]);
  }
}

// A SIGPIPE that a blocked thread holds is taken back by both ways, and
// with none pending neither waits.
TEST(QuietWrite, BothWaysDiscardAPendingSigpipeAndNeitherWaitsForOne) {
  const std::vector<std::pair<const char*, void (*)()>> ways = {
      {"the launcher's way", &native::discard_pending_sigpipe},
      {"sigpending, then sigwait", &native::discard_pending_sigpipe_portably},
  };
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigset_t previous;
  // Blocked before any is raised: under the default disposition an unblocked SIGPIPE would end the
  // test run.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &sigpipe, &previous), 0);
  const auto pending = [] {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, SIGPIPE) == 1;
  };
  for (const auto& [name, discard] : ways) {
    discard();  // nothing pending: returns at once
    EXPECT_FALSE(pending()) << name;
    // Sent to this thread rather than to the process, as the system does for a write to a broken
    // pipe.
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    ASSERT_TRUE(pending()) << name;
    discard();
    EXPECT_FALSE(pending()) << name;
  }
  // Comes last, since a SIGPIPE still pending would be delivered as soon as it is unblocked.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(Sha256, KnownDigestsInLowercaseHex) {
  // The last case gives its length, because a string built from the bare literal would end at the
  // zero byte. Its 0xff byte covers input above the ASCII range.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& [bytes, hex] : cases) {
    const auto digest = native::sha256(bytes);
    ASSERT_TRUE(digest);
    EXPECT_EQ(lower_hex(digest->data(), digest->size()), hex);
  }
}

TEST(EmbeddedScripts, AreTheFilesBytesAndThePinIsTheirDigest) {
  const std::string verifier = read_file(GRINDLEWICK_VERIFIER_SCRIPT_PATH);
  const std::string bootstrap = read_file(GRINDLEWICK_BOOTSTRAP_SCRIPT_PATH);
  EXPECT_EQ(embedded::verifier_script, verifier);
  EXPECT_EQ(embedded::bootstrap_script, bootstrap);
  const auto digest = native::sha256(verifier);
  ASSERT_TRUE(digest);
  // The comparison is by character, so the pin has to be lowercase hex, and a changed verifier
  // script needs a new pin as well as a new embedded copy.
  EXPECT_EQ(embedded::verifier_pin, lower_hex(digest->data(), digest->size()));
}

// The child launch with inputs far larger than a pipe holds.
class ChildLaunch : public ::testing::Test {
 protected:
  // The 7 extra bytes keep the size off any round buffer size, so the last piece is a partial one.
  // Every 4099th byte gets a value that depends on its place (0, 83, 166, 249, 81 and so on), so
  // pieces that are lost, repeated or swapped do not go unnoticed among the 'v's.
  ChildLaunch() : input_(3 * 1024 * 1024 + 7, 'v') {
    for (std::size_t i = 0; i < input_.size(); i += 4099) input_[i] = static_cast<char>(i % 251);
  }

  // The interpreter's exit code for a verified bundle.
  const std::string kAnswer = std::to_string(kPositiveAnswer);

  // The fake takes its orders from the environment, so the three variables must be set before
  // child_environment() is called and go back to their old values once run_child has returned.
  Outcome launch(const std::string& input_mode, const std::string& exit_code) {
    ScopedVariable record("GRINDLEWICK_FAKE_RECORD", dir_ / "record");
    ScopedVariable mode("GRINDLEWICK_FAKE_INPUT", input_mode);
    ScopedVariable code("GRINDLEWICK_FAKE_EXIT", exit_code);
    return native::run_child({GRINDLEWICK_FAKE_INTERPRETER, "arg"}, native::child_environment(), input_);
  }

  static bool sigpipe_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  }

  TempDir dir_;
  std::string input_;
};

TEST_F(ChildLaunch, DeliversEveryByteOfALargeInput) {
  const Outcome outcome = launch("read", kAnswer);
  // The child ended with kPositiveAnswer, which run_child turns into 0.
  EXPECT_EQ(outcome.status, 0u);
  EXPECT_FALSE(outcome.error);
  const auto record = read_record(dir_ / "record");
  ASSERT_TRUE(record);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of input.
  EXPECT_TRUE(record->fields.at("stdin") == input_);
}

TEST_F(ChildLaunch, NoOtherDescriptorOfTheLauncherReachesTheChild) {
  // Opened without O_CLOEXEC, so a plain fork and exec would hand it to the child.
  const int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 3);
  const Outcome outcome = launch("read", kAnswer);
  EXPECT_EQ(outcome.status, 0u);
  const auto record = read_record(dir_ / "record");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->fields.at("fds"), "0 1 2");
#if defined(GRINDLEWICK_DESCRIPTOR_FALLBACK)
  EXPECT_TRUE(close_on_exec(inherited)) << "the fallback marks the launcher's descriptors before the spawn";
#else
  EXPECT_FALSE(close_on_exec(inherited)) << "the spawn closes the descriptors in the child alone";
#endif
  ::close(inherited);
}

TEST_F(ChildLaunch, AChildThatClosesOrSkipsItsInputIsNoFailure) {
  // This process keeps its default SIGPIPE disposition: a broken pipe that
  // reached it as a signal would end the test run.
  struct sigaction current {};
  // A null new action only reads the current one.
  sigaction(SIGPIPE, nullptr, &current);
  ASSERT_EQ(current.sa_handler, SIG_DFL);

  // Neither child reads the input, and it is too large for the pipe, so the write is still under
  // way when the read end goes: in "close" while the child lives on, in "skip" when it ends.
  for (const std::string mode : {"close", "skip"}) {
    // The broken pipe must not colour the result: the positive answer still becomes 0, and 3 stays
    // 3.
    for (const auto& [code, status] : {std::pair{kAnswer, 0u}, std::pair{std::string("3"), 3u}}) {
      const Outcome outcome = launch(mode, code);
      EXPECT_EQ(outcome.status, status) << mode;
      // The message is evaluated only if the expectation fails, thus only when there is an error
      // to read it from.
      EXPECT_FALSE(outcome.error) << mode << ": " << outcome.error->message;
      EXPECT_FALSE(sigpipe_pending()) << mode;
    }
  }
  sigset_t mask;
  // With a null new set the mask is only read, and the first argument has no effect.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "the launching thread's mask is unchanged";
}

TEST_F(ChildLaunch, AProgramThatCannotStartGivesThePlatformsReason) {
  GRINDLEWICK_SKIP_UNDER_EMULATION("a failed exec reaches the launcher as status 127");
  write_file(dir_ / "text", "not a program\n", 0755);
  write_file(dir_ / "locked", "#!/bin/sh\n", 0644);
  // Each program fails for one reason: the first does not exist, the second may be executed but
  // has no format the system knows, and the third has a proper script line but no execute bit,
  // which stops root as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir_ / "missing", "No such file or directory"},
      {dir_ / "text", "Exec format error"},
      {dir_ / "locked", "Permission denied"},
  };
  for (const auto& [program, reason] : cases) {
    // The large input is passed here too, so the call must also return when no child ever reads
    // it.
    const Outcome outcome = native::run_child({program}, native::child_environment(), input_);
    EXPECT_EQ(outcome.status, 2u);
    // A child may end with 2 by itself, so the status alone does not show that the start failed;
    // the error does.
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message, "cannot start " + program + ": " + reason);
  }
}

}  // namespace
}  // namespace grindlewick
