// SPDX-License-Identifier: Apache-2.0
// The built launcher, run as a user runs it, with a fake interpreter that
// records the argument vector, standard input, descriptors and signal state
// that it was started with.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support.h"

namespace grindlewick {
namespace {

using testing::read_file;
using testing::read_record;
using testing::Record;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

const std::string kVersionOutput =
    "Grindlewick recipient verifier preview for v1.6.0\n"
    "Copyright (c) 2026 Grindlewick contributors. Licensed under the Apache License 2.0.\n";

class Launcher : public ::testing::Test {
 protected:
  TempDir dir_;
  RunOptions options_;

  void SetUp() override {
    std::filesystem::create_directory(dir_ / "empty-bin");
    write_file(dir_ / "openssl", "not run by the fake\n", 0755);
  }

  // Variables that every run gets unless a test replaces them: a PATH with
  // nothing on it, and both tools named.
  std::map<std::string, std::optional<std::string>> environment_ = {
      {"PATH", dir_ / "empty-bin"},
      {"GRINDLEWICK_PYTHON", GRINDLEWICK_FAKE_INTERPRETER},
      {"GRINDLEWICK_OPENSSL", dir_ / "openssl"},
  };

  RunResult run(std::vector<std::string> arguments, const char* launcher = GRINDLEWICK_LAUNCHER) {
    options_.program = launcher;
    options_.arguments = {launcher};
    options_.arguments.insert(options_.arguments.end(), arguments.begin(), arguments.end());
    fill_environment();
    std::filesystem::remove(dir_ / "record");
    return run_program(options_);
  }

  void fill_environment() {
    options_.environment = {"GRINDLEWICK_FAKE_RECORD=" + (dir_ / "record")};
    for (const auto& [name, value] : environment_) {
      if (value) options_.environment.push_back(name + "=" + *value);
    }
  }

  std::optional<Record> record() { return read_record(dir_ / "record"); }

  // Starts the fake directly, with the signal state that options_ sets up, and
  // returns its record: what the launcher itself would start with.
  std::optional<Record> record_of_the_fake_started_directly() {
    options_.program = GRINDLEWICK_FAKE_INTERPRETER;
    options_.arguments = {GRINDLEWICK_FAKE_INTERPRETER};
    options_.environment = {"GRINDLEWICK_FAKE_RECORD=" + (dir_ / "direct"), "GRINDLEWICK_FAKE_EXIT=0"};
    if (run_program(options_).exit_code != 0) return std::nullopt;
    return read_record(dir_ / "direct");
  }

  // The vector that the interpreter must see for these user arguments.
  static std::vector<std::string> expected_vector(const std::string& interpreter,
                                                  const std::string& openssl,
                                                  const std::vector<std::string>& user) {
    std::vector<std::string> vector = {interpreter, "-I", "-B", "-c",
                                       read_file(GRINDLEWICK_BOOTSTRAP_SCRIPT_PATH), openssl};
    vector.insert(vector.end(), user.begin(), user.end());
    return vector;
  }

};

TEST_F(Launcher, VersionRequestPrintsTwoLinesAndStartsNothing) {
  environment_["GRINDLEWICK_PYTHON"] = "python";  // would be refused if it were read
  environment_.erase("PATH");
  for (const char* launcher : {GRINDLEWICK_LAUNCHER, GRINDLEWICK_CORRUPT_PIN_LAUNCHER}) {
    const RunResult result = run({"--version"}, launcher);
    EXPECT_EQ(result.exit_code, 0) << launcher;
    EXPECT_EQ(result.out, kVersionOutput) << launcher;
    EXPECT_EQ(result.err, "") << launcher;
    EXPECT_FALSE(record()) << launcher;
  }
}

TEST_F(Launcher, VersionRequestIgnoresAClosedStandardOutput) {
  options_.stdout_reader_gone = true;
  const RunResult result = run({"--version"});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
}

TEST_F(Launcher, AnythingElseThanExactlyVersionGoesToTheVerifier) {
  const std::vector<std::vector<std::string>> cases = {
      {"--VERSION"}, {"--versio"}, {"--version=1"}, {"--version "}, {" --version"},
      {"-version"},  {"--version", "--version"},    {"bundle", "--version"}, {"--version", "x"},
  };
  for (const auto& arguments : cases) {
    const RunResult result = run(arguments);
    EXPECT_EQ(result.exit_code, 0) << arguments[0];
    EXPECT_EQ(result.out, "") << arguments[0];
    const auto seen = record();
    ASSERT_TRUE(seen) << arguments[0];
    EXPECT_EQ(seen->arguments,
              expected_vector(GRINDLEWICK_FAKE_INTERPRETER, dir_ / "openssl", arguments));
  }
}

TEST_F(Launcher, ChildGetsTheExactVectorInputAndNothingElse) {
  const std::vector<std::string> user = {
      "bundle dir", "--public-key", "", "\"quoted\"", "back\\slash\\", "\\\\\"", "-I", "-c",
      "caf\xc3\xa9", "\xff\xfe not utf-8", "line\nfeed", "--version", "'single'", " "};
  environment_["GRINDLEWICK_FAKE_MARK"] = "value with = and \xc3\xa9";
  options_.directory = dir_.path();
  options_.leak_descriptor = true;
  const RunResult result = run(user);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto seen = record();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->arguments, expected_vector(GRINDLEWICK_FAKE_INTERPRETER, dir_ / "openssl", user));
  EXPECT_TRUE(seen->fields.at("stdin") == read_file(GRINDLEWICK_VERIFIER_SCRIPT_PATH))
      << "standard input is not the verifier's exact bytes";
  EXPECT_EQ(seen->fields.at("fds"), "0 1 2");
  EXPECT_EQ(seen->fields.at("mark"), "value with = and \xc3\xa9");
  EXPECT_EQ(std::filesystem::canonical(seen->fields.at("cwd")), std::filesystem::canonical(dir_.path()));
}

// A wrapper script as the interpreter searches PATH again: the child's PATH
// keeps only absolute entries, and everything else stays as it was.
TEST_F(Launcher, ChildSearchPathKeepsOnlyAbsoluteEntries) {
  std::string system_default(::confstr(_CS_PATH, nullptr, 0), '\0');
  ::confstr(_CS_PATH, system_default.data(), system_default.size());
  system_default.pop_back();
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {":/abs1:rel:.:/abs2/::", "/abs1:/abs2/"},
      {dir_ / "empty-bin", dir_ / "empty-bin"},
      {".:bin:", system_default},
      {std::nullopt, system_default},
  };
  environment_["GRINDLEWICK_FAKE_MARK"] = "kept";
  for (const auto& [path, expected] : cases) {
    environment_["PATH"] = path;
    const RunResult result = run({"bundle"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto seen = record();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->fields.at("path"), expected) << path.value_or("(unset)");
    EXPECT_EQ(seen->fields.at("mark"), "kept");
  }
}

TEST_F(Launcher, NoUserArgumentsEndTheVectorWithTheOpensslPath) {
  ASSERT_EQ(run({}).exit_code, 0);
  EXPECT_EQ(record()->arguments, expected_vector(GRINDLEWICK_FAKE_INTERPRETER, dir_ / "openssl", {}));
}

TEST_F(Launcher, ChildStartsWithTheSignalStateTheLauncherStartedWith) {
  GRINDLEWICK_SKIP_UNDER_EMULATION("ignored signals are the emulator's dispositions at exec");
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  options_.mask = mask;
  options_.ignored_signals = {SIGUSR2, SIGINT};

  // The fake started directly shows what the launcher itself starts with.
  const auto direct = record_of_the_fake_started_directly();
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->fields.at("sigblk"), "0000000000000200");  // SIGUSR1
  EXPECT_NE(direct->fields.at("sigign"), "0000000000000000");

  ASSERT_EQ(run({"bundle"}).exit_code, 0);
  const auto through = record();
  ASSERT_TRUE(through);
  EXPECT_EQ(through->fields.at("sigblk"), direct->fields.at("sigblk"));
  EXPECT_EQ(through->fields.at("sigign"), direct->fields.at("sigign"));
}

TEST_F(Launcher, ExitCodesPassThroughWithoutAWord) {
  for (const char* input : {"read", "skip"}) {
    for (const int code : {1, 2, 3, 255}) {
      environment_["GRINDLEWICK_FAKE_EXIT"] = std::to_string(code);
      environment_["GRINDLEWICK_FAKE_INPUT"] = input;
      const RunResult result = run({"bundle", "--public-key", "key.pem"});
      EXPECT_EQ(result.exit_code, code) << input;
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "");
    }
  }
}

// Status 0 is a positive answer only when the bootstrap gave it. A program in
// the interpreter's place that ends with 0 verified nothing, whether it read
// none of the verifier, a part of it (the pipe holds the rest) or all of it.
TEST_F(Launcher, OnlyThePositiveAnswerIsStatusZero) {
  const std::string verifier = read_file(GRINDLEWICK_VERIFIER_SCRIPT_PATH);
  const std::string half = "first:" + std::to_string(verifier.size() / 2);
  const std::string no_verdict = "interpreter ended without a verdict: " GRINDLEWICK_FAKE_INTERPRETER "\n";
  for (const std::string& input : {std::string("read"), std::string("skip"), half}) {
    for (const auto& [code, status, err] : {std::tuple{"0", 2, no_verdict}, std::tuple{"213", 0, std::string()}}) {
      environment_["GRINDLEWICK_FAKE_EXIT"] = code;
      environment_["GRINDLEWICK_FAKE_INPUT"] = input;
      for (const std::vector<std::string>& arguments : {std::vector<std::string>{"bundle", "--public-key", "k"},
                                                        std::vector<std::string>{"--json", "bundle"}}) {
        const RunResult result = run(arguments);
        EXPECT_EQ(result.exit_code, status) << input << " " << code;
        EXPECT_EQ(result.out, "") << input << " " << code;
        EXPECT_EQ(result.err, err) << input << " " << code;
      }
    }
    const auto seen = record();
    ASSERT_TRUE(seen) << input;
    EXPECT_EQ(seen->fields.at("stdin"), input == "read" ? verifier : input == half ? verifier.substr(0, verifier.size() / 2) : "");
  }
  // A program that never reads its input and ends with 0, as a system utility would.
  for (const char* program : {"/bin/true", "/usr/bin/true"}) {
    if (!std::filesystem::exists(program)) continue;
    environment_["GRINDLEWICK_PYTHON"] = program;
    const RunResult result = run({"--json", "bundle", "--public-key", "k"});
    EXPECT_EQ(result.exit_code, 2) << program;
    EXPECT_EQ(result.out, "") << program;
    EXPECT_EQ(result.err, std::string("interpreter ended without a verdict: ") + program + "\n");
  }
}

// An ignored SIGCHLD passes through exec. Left so, the launcher's wait would
// fail after the child had printed its verdict, and the interpreter's waits
// for OpenSSL would read every exit status as 0.
TEST_F(Launcher, AnInheritedIgnoredSigchldNeitherHidesTheExitCodeNorReachesTheChild) {
  options_.ignored_signals = {SIGCHLD};
  const auto sigchld_ignored = [](const Record& seen) {
    return (std::stoull(seen.fields.at("sigign"), nullptr, 16) >> (SIGCHLD - 1) & 1u) != 0;
  };

  // The fake started directly shows that the launcher starts with it ignored.
  const auto direct = record_of_the_fake_started_directly();
  ASSERT_TRUE(direct);
  ASSERT_TRUE(sigchld_ignored(*direct));

  for (const int code : {213, 1, 3}) {
    environment_["GRINDLEWICK_FAKE_EXIT"] = std::to_string(code);
    const RunResult result = run({"bundle"});
    EXPECT_EQ(result.exit_code, code == 213 ? 0 : code);
    EXPECT_EQ(result.err, "");
    const auto seen = record();
    ASSERT_TRUE(seen);
    EXPECT_FALSE(sigchld_ignored(*seen)) << code;
  }
}

TEST_F(Launcher, ChildEndedBySignalIsStatusTwoWithOneLine) {
  const std::vector<std::pair<int, std::string>> cases = {
      {SIGKILL, "interpreter ended by signal 9 (Killed)\n"},
      {SIGTERM, "interpreter ended by signal 15 (Terminated)\n"},
      {SIGPIPE, "interpreter ended by signal 13 (Broken pipe)\n"},
  };
  for (const auto& [number, line] : cases) {
    environment_["GRINDLEWICK_FAKE_SIGNAL"] = std::to_string(number);
    const RunResult result = run({"bundle"});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, line);
  }
}

// A signal sent to the launcher alone (a time-out wrapper, kill) is passed on
// to the interpreter child, and the launcher waits for it and reports how it
// ended: one verdict, and no interpreter left running.
TEST_F(Launcher, SignalsSentToTheLauncherAlonePassToTheChild) {
  struct Case {
    const char* name;
    const char* await;       // what the fake does with the signal
    std::vector<int> sent;   // to the launcher, in order
    std::vector<int> ignored;  // ignored when the launcher starts
    int status;
    std::string err;
    std::string caught;  // what the fake caught
  };
  const std::vector<Case> cases = {
      {"SIGTERM ends the child", "end", {SIGTERM}, {}, 2, "interpreter ended by signal 15 (Terminated)\n", ""},
      {"SIGHUP ends the child", "end", {SIGHUP}, {}, 2, "interpreter ended by signal 1 (Hangup)\n", ""},
      {"SIGINT ends the child", "end", {SIGINT}, {}, 2, "interpreter ended by signal 2 (Interrupt)\n", ""},
      {"SIGTERM caught by the child, which exits", "catch", {SIGTERM}, {}, 7, "", "15"},
      {"SIGHUP caught", "catch", {SIGHUP}, {}, 7, "", "1"},
      {"SIGINT caught", "catch", {SIGINT}, {}, 7, "", "2"},
      {"SIGHUP ignored from the start is not passed on", "catch", {SIGHUP, SIGTERM}, {SIGHUP}, 7, "", "15"},
  };
  for (const Case& c : cases) {
    environment_["GRINDLEWICK_FAKE_AWAIT"] = c.await;
    environment_["GRINDLEWICK_FAKE_READY"] = dir_ / "ready";
    environment_["GRINDLEWICK_FAKE_EXIT"] = "7";
    options_.ignored_signals = c.ignored;
    std::filesystem::remove(dir_ / "ready");
    bool ready = false;
    options_.while_running = [&](pid_t launcher) {
      ready = testing::await_file(dir_ / "ready");
      if (!ready) {
        ::kill(launcher, SIGKILL);
        return;
      }
      for (const int number : c.sent) ::kill(launcher, number);
    };
    const RunResult result = run({"bundle"});
    ASSERT_TRUE(ready) << c.name;
    EXPECT_EQ(result.signal, 0) << c.name;
    EXPECT_EQ(result.exit_code, c.status) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    const auto seen = record();
    ASSERT_TRUE(seen) << c.name;
    if (!c.caught.empty()) {
      EXPECT_EQ(seen->fields.at("caught"), c.caught) << c.name;
    }
  }
}

// Installed set-user-ID or set-group-ID, the launcher would start the
// programs that the caller's environment names with its owner's privileges.
// A copy owned by root, with those bits, is run by an unprivileged user.
TEST_F(Launcher, RefusesToRunWithPrivilegesItsCallerLacks) {
  GRINDLEWICK_SKIP_UNDER_EMULATION("the launcher starts through a script, which set-user-ID does not reach");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-ID copy";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv";
  constexpr int kNobody = 65534;
  ::chmod(dir_.path().c_str(), 0755);
  const std::string copy = dir_ / "grindlewick-verify";
  std::filesystem::copy_file(GRINDLEWICK_LAUNCHER, copy);
  ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);
  // The unprivileged user may not reach the build tree (a checkout in a
  // private directory): the fake runs from beside the copy.
  const std::string fake = dir_ / "fake-interpreter";
  std::filesystem::copy_file(GRINDLEWICK_FAKE_INTERPRETER, fake);
  environment_["GRINDLEWICK_PYTHON"] = fake;

  struct Case {
    const char* name;
    unsigned mode;
    std::string argument;
    int status;
    std::string out;
    std::string err;
  };
  const std::string refusal = "refusing to run with set-user-ID or set-group-ID privileges\n";
  const std::vector<Case> cases = {
      {"set-user-ID", 04755, "bundle", 2, "", refusal},
      {"set-group-ID", 02755, "bundle", 2, "", refusal},
      {"both", 06755, "bundle", 2, "", refusal},
      {"the version request still answers", 06755, "--version", 0, kVersionOutput, ""},
      // The fake cannot write its record as that user, but it runs.
      {"no borrowed privileges", 0755, "bundle", 0, "", ""},
  };
  for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    // The leak check at exit cannot inspect a process that runs with another
    // group than its user's and cannot read its options either: the system
    // keeps such a process from being traced. Set-user-ID root can.
    if (c.mode == 02755) continue;
#endif
    ASSERT_EQ(::chmod(copy.c_str(), static_cast<mode_t>(c.mode)), 0) << c.name;
    fill_environment();
    options_.program = "/usr/bin/setpriv";
    options_.arguments = {"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                          "--clear-groups", copy, c.argument};
    const RunResult result = testing::run_program(options_);
    EXPECT_EQ(result.exit_code, c.status) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
  }
}

TEST_F(Launcher, InterpreterThatIsNoProgramIsStatusTwoWithTheReason) {
  GRINDLEWICK_SKIP_UNDER_EMULATION("a failed exec reaches the launcher as status 127");
  write_file(dir_ / "python", "print('hello')\n", 0755);
  environment_["GRINDLEWICK_PYTHON"] = dir_ / "python";
  const RunResult result = run({"bundle"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "cannot start " + (dir_ / "python") + ": Exec format error\n");
}

TEST_F(Launcher, ReadsNoOpensslConfiguration) {
  // A configuration that leaves libcrypto without any digest, were it read.
  write_file(dir_ / "openssl.cnf",
             "openssl_conf = init\n[init]\nproviders = providers\n"
             "[providers]\nbase = base\n[base]\nactivate = 1\n");
  environment_["OPENSSL_CONF"] = dir_ / "openssl.cnf";
  const RunResult result = run({"bundle"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(record());
}

TEST_F(Launcher, CorruptPinIsRefusedBeforeAnyVariableIsRead) {
  // Were either variable read, its relative value would be the complaint.
  environment_["GRINDLEWICK_PYTHON"] = "python";
  environment_["GRINDLEWICK_OPENSSL"] = "openssl";
  const RunResult result = run({"bundle", "--public-key", "key.pem"}, GRINDLEWICK_CORRUPT_PIN_LAUNCHER);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "embedded recipient verifier digest mismatch\n");
  EXPECT_FALSE(record());
}

// Resolution of the two tools, each case from a fresh environment.
struct ToolCase {
  const char* name;
  std::optional<std::string> python;   // GRINDLEWICK_PYTHON; "@" stands for the temp dir
  std::optional<std::string> openssl;  // GRINDLEWICK_OPENSSL
  std::optional<std::string> path;     // PATH
  std::string directory;               // working directory, below the temp dir
  std::string error;                   // the line on standard error, or "" for a run
  std::string interpreter = "";        // argv[0] the fake must see when it runs
  std::string openssl_seen = "@/openssl";  // and the OpenSSL path after the bootstrap
};

std::string expand(const std::string& text, const std::string& root) {
  std::string out;
  for (const char c : text) {
    if (c == '@') {
      out += root;
    } else {
      out += c;
    }
  }
  return out;
}

TEST_F(Launcher, ResolvesTrustedToolsOrSaysWhichVariableToSet) {
  const std::string fake = GRINDLEWICK_FAKE_INTERPRETER;
  // @/bin holds python (the fake) and openssl; @/other holds another python;
  // @/cwd holds a python of its own; @/link/python is a link to the fake.
  for (const char* name : {"bin", "other", "cwd", "link", "a directory", "py3", "py3b"}) {
    std::filesystem::create_directory(dir_ / name);
  }
  std::filesystem::copy_file(fake, dir_ / "bin/python");
  std::filesystem::copy_file(fake, dir_ / "other/python");
  std::filesystem::copy_file(fake, dir_ / "cwd/python");
  write_file(dir_ / "bin/openssl", "", 0755);
  std::filesystem::create_symlink(fake, dir_ / "link/python");
  std::filesystem::create_directory(dir_ / "bin/openssl-dir");
  // Systems without python: @/py3 holds python3 only, @/py3b python3 and an openssl3.
  std::filesystem::copy_file(fake, dir_ / "py3/python3");
  std::filesystem::copy_file(fake, dir_ / "py3b/python3");
  write_file(dir_ / "py3b/openssl3", "", 0755);

  const std::string py_missing =
      "cannot locate python; set GRINDLEWICK_PYTHON to its trusted absolute file path"
      " (Python 3.8 or newer, on Windows 3.13 or newer, is needed)";
  const std::string ossl_missing =
      "cannot locate openssl; set GRINDLEWICK_OPENSSL to its trusted absolute file path"
      " (OpenSSL 3 or newer is needed)";
  const std::string both_missing =
      "cannot locate python and openssl; set GRINDLEWICK_PYTHON and GRINDLEWICK_OPENSSL to their trusted"
      " absolute file paths (Python 3.8 or newer, on Windows 3.13 or newer, and OpenSSL 3 or newer are needed)";
  const std::string py_relative = "GRINDLEWICK_PYTHON must identify an absolute executable path";
  const std::string ossl_relative = "GRINDLEWICK_OPENSSL must identify an absolute executable path";
  const std::vector<ToolCase> cases = {
      {"both from the variables", fake, "@/openssl", "@/empty-bin", "", "", fake},
      {"both from PATH", "", "", "@/empty-bin:@/bin", "", "", "@/bin/python", "@/bin/openssl"},
      {"unset variables fall back to PATH", std::nullopt, std::nullopt, "@/bin", "", "", "@/bin/python",
       "@/bin/openssl"},
      {"empty python and nothing on PATH", "", "@/openssl", "@/empty-bin", "", py_missing},
      {"PATH unset", std::nullopt, "@/openssl", std::nullopt, "", py_missing},
      {"bare name, though PATH has it", "python", "@/openssl", "@/bin", "", py_relative},
      {"surrounding quotes, kept on POSIX", "\"" + fake + "\"", "@/openssl", "@/bin", "", py_relative},
      {"leading blank", " " + fake, "@/openssl", "@/bin", "", py_relative},
      {"dot-relative", "./python", "@/openssl", "@/bin", "bin", py_relative},
      {"a directory", "@/a directory", "@/openssl", "@/bin", "", "python is unavailable: @/a directory"},
      {"a missing file", "@/nothing", "@/openssl", "@/bin", "", "python is unavailable: @/nothing"},
      {"a link to a regular file, kept as written", "@/link/python", "@/openssl", "", "", "",
       "@/link/python"},
      {"the device /dev/null", "/dev/null", "@/openssl", "", "", "python is unavailable: /dev/null"},
      {"only in the current directory", "", "@/openssl", ".", "cwd", py_missing},
      {"only through an empty PATH entry", "", "@/openssl", ":@/empty-bin", "cwd", py_missing},
      {"current directory differs from the later absolute match", "", "@/openssl", ".:@/other", "cwd",
       py_missing},
      {"current directory is the absolute entry's directory", "", "@/openssl", ".:@/bin", "bin", "",
       "@/bin/python"},
      {"only python3 on PATH", "", "@/openssl", "@/empty-bin:@/py3", "", "", "@/py3/python3"},
      {"python wins over an earlier python3", "", "@/openssl", "@/py3:@/bin", "", "", "@/bin/python"},
      {"python conflicts with the current directory, python3 found", "", "@/openssl", ".:@/other:@/py3",
       "cwd", "", "@/py3/python3"},
      {"python3 conflicts as well", "", "@/openssl", ".:../py3:@/py3b", "cwd", py_missing},
      {"no fallback name for openssl", fake, "", "@/py3b", "", ossl_missing},
      {"python refused: openssl not read", "relative", "relative", "@/bin", "", py_relative},
      {"both missing: one line names both", "", "", "@/empty-bin", "", both_missing},
      {"both missing, PATH unset", std::nullopt, std::nullopt, std::nullopt, "", both_missing},
      {"python missing, openssl relative: python's line", "", "openssl", "@/empty-bin", "", py_missing},
      {"python missing, openssl a directory: python's line", "", "@/bin/openssl-dir", "@/empty-bin", "",
       py_missing},
      {"openssl relative", fake, "openssl", "@/bin", "", ossl_relative},
      {"openssl not on PATH", fake, "", "@/empty-bin", "", ossl_missing},
      {"openssl a directory", fake, "@/bin/openssl-dir", "", "", "openssl is unavailable: @/bin/openssl-dir"},
  };
  for (const ToolCase& c : cases) {
    const std::string root = dir_.path();
    auto fill = [&](const std::optional<std::string>& value) -> std::optional<std::string> {
      if (!value) return std::nullopt;
      return expand(*value, root);
    };
    environment_["GRINDLEWICK_PYTHON"] = fill(c.python);
    environment_["GRINDLEWICK_OPENSSL"] = fill(c.openssl);
    environment_["PATH"] = fill(c.path);
    options_.directory = c.directory.empty() ? "" : root + "/" + c.directory;
    const RunResult result = run({"bundle"});
    if (c.error.empty()) {
      EXPECT_EQ(result.exit_code, 0) << c.name << ": " << result.err;
      const auto seen = record();
      ASSERT_TRUE(seen) << c.name;
      EXPECT_EQ(seen->arguments.at(0), expand(c.interpreter, root)) << c.name;
      EXPECT_EQ(seen->arguments.at(5), expand(c.openssl_seen, root)) << c.name;
    } else {
      EXPECT_EQ(result.exit_code, 2) << c.name;
      EXPECT_EQ(result.err, expand(c.error, root) + "\n") << c.name;
      EXPECT_FALSE(record()) << c.name;
    }
  }
}

}  // namespace
}  // namespace grindlewick
