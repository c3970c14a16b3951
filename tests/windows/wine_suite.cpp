// SPDX-License-Identifier: Apache-2.0
// The Windows suite of the launcher, run under wine (run-wine-suite.sh).
//
// Each case starts the launcher with an explicit argument list, environment
// block and working directory, captures its standard output and error, and
// reads the whole 32-bit exit code with GetExitCodeProcess. Where the
// launcher starts the stand-in interpreter, the stand-in's report says what
// the child was handed. The last line is "N passed, N failed".
//
// Usage: grindlewick-wine-suite LAUNCHER SCRATCH_DIRECTORY
// The launcher variants and the stand-in are taken from this program's own
// directory; run-wine-suite.sh puts a link into the scratch directory before
// it starts this.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "embedded.h"
#include "launcher.h"
#include "suite_text.h"

namespace {

using Names = std::vector<std::wstring>;
using Env = std::map<std::wstring, std::optional<std::wstring>>;  // nullopt: leave out

// Time one launcher run may take before its whole job is ended, so a hung case costs at most about
// 20 seconds.
constexpr DWORD kCaseTimeoutMs = 20000;
// Up to three tries with 200 ms before the second and third, so a launcher that cannot start costs
// about 400 ms of waiting.
constexpr int kStartAttempts = 3;
constexpr DWORD kStartRetryMs = 200;

// --- starting the launcher ---------------------------------------------------

// The standard quoting, written independently of the launcher's.
std::wstring quote(const std::wstring& argument) {
  // An argument without blanks or quotes goes out as it is, backslashes included, since a
  // backslash is special only in front of a double quote. The empty argument must be quoted, or it
  // would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  // Counts the backslashes in the current run. They are held back because how many to write
  // depends on the character after them.
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the run is doubled and one more backslash escapes the quote itself; before
    // another character it stays as it was. For x\"y the run is 1, so three backslashes are
    // written and then the quote, which parses back to one backslash and a literal quote.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

// A sorted environment block with the variables that have a value.
std::wstring environment_block(const Env& env) {
  std::vector<std::wstring> entries;
  for (const auto& [name, value] : env) {
    // A name mapped to nullopt is left out entirely, whereas an empty value still gives an entry
    // such as GW_EMPTY=. The cases rely on that difference between unset and empty.
    if (value) entries.push_back(name + L"=" + *value);
  }
  // Windows expects the block sorted by name without regard to letter case, while the map orders
  // its keys by exact character value, so the entries are sorted again here.
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  // Each entry ends with its own null and one further null ends the block. CreateProcessW finds
  // the end by that null, as it is given no length.
  for (const std::wstring& entry : entries) block += entry + L'\0';
  block += L'\0';
  return block;
}

// Reads until the pipe reports its end, which comes only when every write handle is closed, both
// in this process and in the children that inherited one.
std::string drain(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  return text;
}

// Outcome of one start. When `started` is false only `start_error` has a meaning, and after a
// time-out the exit code is not the launcher's own; check() looks at both flags before anything
// else.
struct Run {
  bool started = false;
  DWORD start_error = 0;  // when it did not start: the last try's error
  bool timed_out = false;
  DWORD code = 0;
  std::string out;
  std::string err;
};

// Runs `program` with `arguments` after its name. It inherits every
// inheritable handle of this process besides its standard handles.
// A `raw_line` replaces the composed command line.
Run run(const std::wstring& program, const std::vector<std::wstring>& arguments, const Env& env,
        const std::wstring& cwd, const std::optional<std::wstring>& raw_line) {
  Run result;
  // The program's name comes first, quoted like an argument, because the child takes the first
  // word of its command line as its own name.
  std::wstring line = quote(program);
  for (const std::wstring& argument : arguments) line += L" " + quote(argument);
  // This replaces the program's name too, so a raw line of blanks gives the launcher a command
  // line without any word in it.
  if (raw_line) line = *raw_line;

  // Handles made with these attributes are inheritable, which the child's standard handles must be
  // to work in it.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  CreatePipe(&out_read, &out_write, &inheritable, 0);
  CreatePipe(&err_read, &err_write, &inheritable, 0);
  // The read ends stay in this process. If the child inherited them, a pipe would still have a
  // reader after this side closed its own.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  // Standard input is the null device, so a launcher or child that reads it gets the end of input
  // at once and does not wait for a console.
  const HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  std::wstring block = environment_block(env);
  PROCESS_INFORMATION process{};
  // A job holds the launcher and its children, so that a case that hangs
  // leaves nothing running.
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Closing the last handle to the job ends whatever is still in it, which makes the
  // CloseHandle(job) at the end a second safeguard besides the time-out.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  // Under a loaded wine a process creation that must succeed now and then
  // fails at once; a few tries tell that apart from a launcher that cannot
  // start, whose error is kept for the report.
  for (int attempt = 0; attempt < kStartAttempts && !result.started; ++attempt) {
    if (attempt > 0) Sleep(kStartRetryMs);
    // The process starts suspended so that it can be put into the job before it runs. Otherwise it
    // could start a child first, and that child would be outside the job. line.data() is passed
    // because CreateProcessW may write to the command line buffer.
    result.started =
        CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, block.data(),
                       cwd.c_str(), &startup, &process) != 0;
    if (!result.started) result.start_error = GetLastError();
  }
  // This process must give up its write ends before reading, since drain() sees the end of a pipe
  // only after the last writer is gone.
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(input);
  if (result.started) {
    AssignProcessToJobObject(job, process.hProcess);
    // Only now does the launcher's first instruction run, with the job already around it.
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    std::string err_text;
    // Both pipes are read at the same time as the wait. With one reader after the other, or
    // reading only after the wait, a child that fills the unread pipe would block and the case
    // would time out.
    std::thread err_reader([&] { err_text = drain(err_read); });
    std::thread out_reader([&] { result.out = drain(out_read); });
    if (WaitForSingleObject(process.hProcess, kCaseTimeoutMs) != WAIT_OBJECT_0) {
      result.timed_out = true;
      // Ends the launcher together with its children. The children hold inherited write ends, so
      // ending only the launcher could leave the readers below waiting.
      TerminateJobObject(job, 1);
    }
    GetExitCodeProcess(process.hProcess, &result.code);
    // The output strings are complete only once their readers have ended, so both joins come
    // before the result is used.
    out_reader.join();
    err_reader.join();
    result.err = err_text;
    CloseHandle(process.hProcess);
  }
  CloseHandle(out_read);
  CloseHandle(err_read);
  CloseHandle(job);
  return result;
}

// --- the stand-in's report ---------------------------------------------------

struct Report {
  // Repeated "arg" lines add up here in order, the program's own name first. For the other keys a
  // later line replaces an earlier one.
  std::vector<std::string> args;  // hex of each argument's bytes
  std::string cwd;
  std::string env;
  std::string handle;
  std::string stdin_line;
};

std::optional<Report> parse_report(const std::string& out) {
  Report report;
  std::istringstream lines(out);
  std::string line;
  // Output without a line would otherwise pass as a report with empty fields.
  bool any = false;
  while (std::getline(lines, line)) {
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    // Splits at the first space only, so a value may hold spaces: "env set 31" gives the key env
    // and the value "set 31". A line without a space has an empty value, and "arg" with an empty
    // value stands for an empty argument.
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "arg") {
      report.args.push_back(value);
    } else if (key == "cwd") {
      report.cwd = value;
    } else if (key == "env") {
      report.env = value;
    } else if (key == "handle") {
      report.handle = value;
    } else if (key == "stdin") {
      report.stdin_line = value;
    } else {
      return std::nullopt;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return report;
}

// --- cases ---------------------------------------------------------------------

struct Case {
  // Printed with the result. The optional members below are expectations, and one that is not set
  // is not checked, apart from the default that check() puts in for `err`.
  std::string name;
  std::vector<std::wstring> args;
  Env env;
  // Working directory of the launcher. When empty, the loop in wmain uses the scratch directory's
  // cwd, which holds no program.
  std::wstring cwd;
  // Compared as the whole 32-bit exit code, so 256 and 0 are different results.
  DWORD status = 0;
  std::wstring launcher;  // empty: the launcher under test
  std::optional<std::wstring> raw_line;  // the command line as it is, instead of `args`
  std::optional<std::string> out;
  std::optional<std::string> err;
  // The error is one line that begins with this (a platform's description
  // follows).
  std::optional<std::string> err_start;
  // Standard error ends with this line, after whatever the child wrote.
  std::optional<std::string> err_end;
  // The stand-in's whole argument vector, when the child is the stand-in.
  std::optional<std::vector<std::wstring>> child_args;
  std::optional<std::string> child_stdin;
  std::optional<std::wstring> child_cwd;
  // State of the variable that GW_STANDIN_SHOW names: "unset", or "set " followed by the value in
  // hex. An empty value is therefore "set " with nothing after the space.
  std::optional<std::string> child_env;
  bool probe = false;
  // Standard error is not checked (wine reports a crash there too).
  bool any_err = false;
};

std::string to_utf8(const std::wstring& text) { return suite::utf8(text); }

std::vector<std::string> check(const Case& c, const Run& r) {
  std::vector<std::string> problems;
  // Without a finished process the code and the output say nothing, so the two early returns give
  // this one reason and skip the comparisons.
  if (!r.started) return {"the launcher did not start (error " + std::to_string(r.start_error) + ")"};
  if (r.timed_out) return {"the launcher did not end in time"};
  if (r.code != c.status) {
    char text[64];
    std::snprintf(text, sizeof text, "exit code 0x%08lx, expected 0x%08lx",
                  static_cast<unsigned long>(r.code), static_cast<unsigned long>(c.status));
    problems.emplace_back(text);
  }
  std::optional<std::string> expected_err = c.err;
  if (!expected_err && !c.err_start && !c.any_err && c.child_args) expected_err = "stand-in on standard error\n";
  if (expected_err && r.err != *expected_err) problems.push_back("standard error was [" + r.err + "]");
  // Two conditions: the text begins with the expected start, and its first line break is also its
  // last character. Together they admit exactly one line, whatever description the system adds.
  if (c.err_start &&
      (r.err.rfind(*c.err_start, 0) != 0 || r.err.find('\n') != r.err.size() - 1)) {
    problems.push_back("standard error was [" + r.err + "]");
  }
  // The length is compared first, because the subtraction in the second part would wrap around for
  // output shorter than the expected ending.
  if (c.err_end && (r.err.size() < c.err_end->size() ||
                    r.err.compare(r.err.size() - c.err_end->size(), c.err_end->size(), *c.err_end) != 0)) {
    problems.push_back("standard error was [" + r.err + "]");
  }
  if (c.out && r.out != *c.out) problems.push_back("standard output was [" + r.out + "]");
  if (!c.child_args) return problems;

  const std::optional<Report> report = parse_report(r.out);
  if (!report) return {"no report of the stand-in: [" + r.out + "]"};
  std::vector<std::string> expected;
  // The arguments are compared in hex, so blanks, control characters and text outside ASCII cannot
  // be altered by the report's line format and stay readable in a failure message.
  for (const std::wstring& arg : *c.child_args) expected.push_back(suite::hex(arg));
  if (report->args != expected) {
    std::string text = "the child's arguments differ:";
    // Runs to the longer of the two lists, so a missing argument and a surplus one both show up as
    // "(none)" on the other side.
    for (std::size_t i = 0; i < std::max(expected.size(), report->args.size()); ++i) {
      const std::string got = i < report->args.size() ? report->args[i] : "(none)";
      const std::string want = i < expected.size() ? expected[i] : "(none)";
      // Only the first 80 hex digits are shown, since one of the arguments is the whole bootstrap
      // script.
      if (got != want) text += " [" + std::to_string(i) + "] got " + got.substr(0, 80) + " want " + want.substr(0, 80);
    }
    problems.push_back(text);
  }
  if (c.child_stdin && report->stdin_line != *c.child_stdin) {
    problems.push_back("the child's input was " + report->stdin_line);
  }
  if (c.child_cwd && report->cwd != suite::hex(*c.child_cwd)) problems.push_back("the child's cwd differs");
  if (c.child_env && report->env != *c.child_env) problems.push_back("the child's variable: " + report->env);
  if (c.probe && report->handle != "closed") problems.push_back("the probe handle reached the child");
  return problems;
}

// --- the fixture -------------------------------------------------------------------

std::wstring directory_of(const std::wstring& path) {
  // The separator itself is dropped. A path without any separator comes back whole, because npos
  // makes substr take everything.
  return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring own_directory() {
  // Room for the longest path Windows allows. GetModuleFileNameW returns the length without the
  // null, and the string is cut to it.
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return directory_of(path);
}

bool make_directories(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L'\\');
  if (separator != std::wstring::npos && separator > 2) make_directories(path.substr(0, separator));
  // A directory that is already there counts as success, so several files can share one and a used
  // scratch directory can be laid out again. A parent that could not be made shows up as a failure
  // of this call.
  return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool write_file(const std::wstring& path, const std::string& content) {
  make_directories(directory_of(path));
  // CREATE_ALWAYS replaces the content left by an earlier run. A failure to make the directory
  // above needs no check of its own, since this open then fails.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                  written == content.size();
  CloseHandle(file);
  return ok;
}

bool copy_file(const std::wstring& from, const std::wstring& to) {
  make_directories(directory_of(to));
  // FALSE lets the copy replace an existing file, so the suite can run again in the same scratch
  // directory.
  return CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
}

std::wstring narrow_to_wide(std::string_view text) {
  // UTF-8 never needs more UTF-16 units than it has bytes: one byte gives one unit, and four bytes
  // give a surrogate pair. The byte count is thus enough room, and the result is cut to the units
  // written. Empty text makes the call return 0 and stays empty.
  std::wstring wide(text.size(), L'\0');
  wide.resize(static_cast<std::size_t>(MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), static_cast<int>(wide.size()))));
  return wide;
}

}  // namespace

// Lays out the fixture, builds the list of cases and then runs them in order. The exit code is 0
// when every case passed, 1 when one failed, and 2 when the suite could not begin.
int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: grindlewick-wine-suite LAUNCHER SCRATCH_DIRECTORY\n", stderr);
    return 2;
  }
  const std::wstring launcher = argv[1];
  const std::wstring scratch = argv[2];
  const std::wstring here = own_directory();
  const std::wstring standin = here + L"\\grindlewick-standin-interpreter.exe";
  const std::wstring corrupt = here + L"\\grindlewick-verify-corrupt.exe";
  const std::wstring large = here + L"\\grindlewick-verify-large.exe";

  // An empty argument gives the scratch directory with a trailing backslash, which some cases use
  // as their working directory.
  auto at = [&](const std::wstring& relative) { return scratch + L"\\" + relative; };

  // Programs and names the cases resolve and start.
  const std::wstring odd_dir = L"sp ace \u00e9\U0001F600";
  bool fixture_ok = true;
  for (const std::wstring& copy :
       Names{L"bin\\python.exe", L"bin\\openssl.exe", L"bin2\\python.exe", L"cwdpy\\python.exe",
        L"semi;colon\\python.exe", odd_dir + L"\\python.exe", L"noext\\python",
        L"noext\\python.exe", L"noext2\\python", L"noext2\\python.exe", L"noext3\\python",
        L"noext4\\python", L"lower\\python.exe", L"pyonly\\python.exe", L"bat\\python.exe",
        L"py3only\\python3.exe"}) {
    // The copy stands on the left of && so that it is made even after an earlier one failed; the
    // failure is still remembered.
    fixture_ok = copy_file(standin, at(copy)) && fixture_ok;
  }
  for (const std::wstring& batch :
       Names{L"bat\\python.bat", L"bat\\PYTHON.CMD", L"bat\\py.Bat", L"noext4\\python.bat"}) {
    // Had a batch file been run, its "batch ran" would show in standard output, which the refusal
    // cases require to be empty.
    fixture_ok = write_file(at(batch), "@echo off\r\necho batch ran\r\n") && fixture_ok;
  }
  // It has the right name and extension but is no executable, so it resolves and then fails to
  // start.
  fixture_ok = write_file(at(L"text\\python.exe"), "not a program\n") && fixture_ok;
  // Two of these are directories with a program's name, dirpy\python.exe and noext2\python.com,
  // which the search and the choice of a variant have to pass over.
  for (const std::wstring& directory :
       Names{L"cwd", L"empty", L"dirpy\\python.exe", L"noext2\\python.com", L"bin\\python.com.d"}) {
    fixture_ok = make_directories(at(directory)) && fixture_ok;
  }
  // The harness makes the link, which Windows programs cannot make under wine.
  if (GetFileAttributesW(at(L"linked\\python.exe").c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::fputs("missing linked\\python.exe from run-wine-suite.sh\n", stderr);
    fixture_ok = false;
  }
  if (!fixture_ok) {
    std::fputs("cannot lay out the fixture\n", stderr);
    return 2;
  }

  const std::wstring python = at(L"bin\\python.exe");
  const std::wstring openssl = at(L"bin\\openssl.exe");
  const std::wstring bootstrap = narrow_to_wide(grindlewick::embedded::bootstrap_script);
  const std::string verifier_input = std::to_string(grindlewick::embedded::verifier_script.size()) +
                                     " " + std::string(grindlewick::embedded::verifier_pin);

  wchar_t system_root[MAX_PATH] = L"C:\\windows";
  GetEnvironmentVariableW(L"SystemRoot", system_root, MAX_PATH);
  // The environment of most cases: both tools named by their variables.
  const Env base{{L"SystemRoot", system_root},
                 {L"GRINDLEWICK_PYTHON", python},
                 {L"GRINDLEWICK_OPENSSL", openssl}};
  auto with = [&](const Env& from, Env changes) {
    Env env = from;
    // A change replaces a variable of the same spelling, and nullopt removes it from the block.
    // Names are compared exactly here, so one in another letter case becomes an entry of its own.
    for (auto& [name, value] : changes) env[name] = value;
    return env;
  };
  auto with_base = [&](Env changes) { return with(base, std::move(changes)); };
  // The stand-in's expected vector for an interpreter path and user arguments.
  auto child = [&](const std::wstring& interpreter, std::vector<std::wstring> user,
                   const std::wstring& tool = L"") {
    // The interpreter's path is the first argument exactly as configured or found. The user's
    // arguments come after the bootstrap and the OpenSSL tool's path, so one that looks like an
    // interpreter option, such as -c, is not taken for one.
    std::vector<std::wstring> vector{interpreter, L"-I", L"-B", L"-c", bootstrap,
                                     tool.empty() ? openssl : tool};
    vector.insert(vector.end(), user.begin(), user.end());
    return vector;
  };
  auto started = [&](std::string name, std::vector<std::wstring> user, Env env,
                     const std::wstring& interpreter, DWORD status = 0) {
    Case c;
    c.name = std::move(name);
    // Copied here and moved only in the call of child() below; the order matters, as the
    // moved-from list could not be used for `args` any more.
    c.args = user;
    c.env = std::move(env);
    c.status = status;
    c.child_args = child(interpreter, std::move(user));
    c.child_stdin = verifier_input;
    return c;
  };
  auto refused = [&](std::string name, Env env, std::string err, std::vector<std::wstring> user = {L"b"}) {
    Case c;
    c.name = std::move(name);
    c.args = std::move(user);
    c.env = std::move(env);
    c.status = 2;
    c.err = std::move(err);
    c.out = "";
    return c;
  };
  const std::string not_absolute = "GRINDLEWICK_PYTHON must identify an absolute executable path\n";
  const std::string cannot_locate_python =
      "cannot locate python; set GRINDLEWICK_PYTHON to its trusted absolute file path"
      " (Python 3.8 or newer, on Windows 3.13 or newer, is needed; see README.txt)\n";
  const std::string cannot_locate_openssl =
      "cannot locate openssl; set GRINDLEWICK_OPENSSL to its trusted absolute file path"
      " (OpenSSL 3 or newer is needed; see README.txt)\n";
  const std::string cannot_locate_both =
      "cannot locate python and openssl; set GRINDLEWICK_PYTHON and GRINDLEWICK_OPENSSL to their trusted"
      " absolute file paths (Python 3.8 or newer, on Windows 3.13 or newer, and OpenSSL 3 or newer are needed;"
      " see README.txt)\n";
  auto no_verdict = [&](const std::wstring& interpreter) {
    return "interpreter ended without a verdict: " + to_utf8(interpreter) + "\n";
  };
  auto unavailable = [&](const std::wstring& value) { return "python is unavailable: " + to_utf8(value) + "\n"; };

  std::vector<Case> cases;
  const std::string version_text = std::string(grindlewick::kVersionLine) + "\n" +
                                   std::string(grindlewick::kRightsLine) + "\n";

  // The version request, and what is not one.
  {
    // The relative python.exe would be refused with status 2 if the variable were looked at, so
    // status 0 shows that the version request is answered before the tools are resolved.
    Case c = refused("version request", with_base({{L"GRINDLEWICK_PYTHON", L"python.exe"}}), "", {L"--version"});
    c.status = 0;
    c.out = version_text;
    cases.push_back(c);
    c.name = "version request with a verifier that does not match its pin";
    c.launcher = corrupt;
    cases.push_back(c);
  }
  // Near misses: another letter case, a shortened form, a value, a trailing blank, and a second
  // argument before or after. Each has to start the interpreter and reach it as an ordinary user
  // argument.
  for (const std::vector<std::wstring>& user :
       std::vector<std::vector<std::wstring>>{{L"--Version"}, {L"--versio"}, {L"--version=1"},
                                              {L"--version "}, {L"--version", L"x"}, {L"x", L"--version"}}) {
    cases.push_back(started("not the version request: " + to_utf8(user[0]) +
                                (user.size() > 1 ? " " + to_utf8(user[1]) : ""),
                            user, base, python));
  }
  // The relative path would give the "must identify an absolute executable path" line if it were
  // read. The mismatch line in its place shows which check comes first.
  cases.push_back(refused("pin mismatch: no variable read, no child",
                          with_base({{L"GRINDLEWICK_PYTHON", L"relative.exe"}}),
                          std::string(grindlewick::kPinMismatch) + "\n"));
  cases.back().launcher = corrupt;

  // Absolute paths by the Windows rules.
  for (const auto& [label, value] : std::vector<std::pair<std::string, std::wstring>>{
           {"drive path", python},
           {"forward slashes", L"C:/" + python.substr(3)},
           {"mixed separators", L"C:\\" + python.substr(3, python.find(L"\\bin") - 3) + L"/bin/python.exe"},
           {"device path \\\\?\\", L"\\\\?\\" + python},
           {"device path \\\\.\\", L"\\\\.\\" + python},
       }) {
    // `value` is also the expected first argument, so the spelling must reach the child unchanged,
    // slashes and prefix included.
    Case c = started("absolute " + label, {L"b"}, with_base({{L"GRINDLEWICK_PYTHON", value}}), value);
    cases.push_back(c);
  }
  {
    // Wine's CreateProcessW does not take this prefix, so it names the tool
    // that is only resolved and handed on.
    const std::wstring prefixed = L"\\??\\" + openssl;
    Case c = started("absolute object manager prefix \\??\\", {L"b"},
                     with_base({{L"GRINDLEWICK_OPENSSL", prefixed}}), python);
    // started() puts the plain OpenSSL path into the expected vector, so it is replaced by one
    // with the prefixed path.
    c.child_args = child(python, {L"b"}, prefixed);
    cases.push_back(c);
  }
  // Slicing the full path gives the two partial forms: substr(3) after "C:" is relative to the
  // current directory of the drive, and substr(2) begins with a backslash but lacks the drive.
  // With two pairs of quotes, dropping one still leaves a quote in front.
  for (const auto& [label, value] : std::vector<std::pair<std::string, std::wstring>>{
           {"bare name", L"python.exe"},
           {"drive-relative", L"C:" + python.substr(3)},
           {"drive-relative, drive only", L"C:python.exe"},
           {"rooted", python.substr(2)},
           {"dot relative", L".\\bin\\python.exe"},
           {"dot-dot relative", L"..\\bin\\python.exe"},
           {"quoted twice", L"\"\"" + python + L"\"\""},
           {"an opening quote alone", L"\"" + python},
           {"a quoted leading blank", L"\" " + python + L"\""},
           {"leading blank", L" " + python},
       }) {
    cases.push_back(refused("not absolute: " + label, with_base({{L"GRINDLEWICK_PYTHON", value}}), not_absolute));
    // Run from the scratch directory, where .\bin\python.exe does name an existing program. The
    // refusal therefore comes from the form of the path and not from a missing file.
    cases.back().cwd = at(L"");
  }
  // These values are absolute, so they pass the check of the form and fail when the file is looked
  // up. The message repeats the value as it was given.
  for (const auto& [label, value] : std::vector<std::pair<std::string, std::wstring>>{
           {"a directory", at(L"bin")},
           {"a missing file", at(L"bin\\missing.exe")},
           {"a missing share", L"\\\\grindlewick-no-such-host\\share\\python.exe"},
           {"a device", L"\\\\.\\NUL"},
           {"a trailing blank", python + L" x"},
       }) {
    cases.push_back(refused("unavailable: " + label, with_base({{L"GRINDLEWICK_PYTHON", value}}), unavailable(value)));
  }
  cases.push_back(refused("openssl unavailable names its own tool",
                          with_base({{L"GRINDLEWICK_OPENSSL", at(L"bin")}}),
                          "openssl is unavailable: " + to_utf8(at(L"bin")) + "\n"));
  cases.push_back(refused("openssl variable not absolute",
                          with_base({{L"GRINDLEWICK_OPENSSL", L"openssl.exe"}}),
                          "GRINDLEWICK_OPENSSL must identify an absolute executable path\n"));
  // Explorer's "Copy as path" puts the path in double quotes, which no
  // Windows path holds: one pair around the value is dropped.
  cases.push_back(started("one pair of quotes around the interpreter's path", {L"b"},
                          with_base({{L"GRINDLEWICK_PYTHON", L"\"" + python + L"\""}}), python));
  {
    Case c = started("one pair of quotes around the OpenSSL tool's path", {L"b"},
                     with_base({{L"GRINDLEWICK_OPENSSL", L"\"" + openssl + L"\""}}), python);
    c.child_args = child(python, {L"b"}, openssl);
    cases.push_back(c);
  }
  // The message must show the path without its quotes, since that is the path that was looked up.
  cases.push_back(refused("quoted missing file: unavailable without the quotes",
                          with_base({{L"GRINDLEWICK_PYTHON", L"\"" + at(L"bin\\missing.exe") + L"\""}}),
                          unavailable(at(L"bin\\missing.exe"))));
  // Both variables are wrong, but only python's line is expected: the tools are resolved in order
  // and the first wrong value ends the run.
  cases.push_back(refused("python failure: openssl never read",
                          with_base({{L"GRINDLEWICK_PYTHON", L"python.exe"}, {L"GRINDLEWICK_OPENSSL", L"x"}}),
                          not_absolute));

  // The search along PATH.
  const Env search_env = with_base({{L"GRINDLEWICK_PYTHON", std::nullopt}});
  auto searched = [&](std::string name, Env changes, const std::wstring& found) {
    Case c = started("search: " + std::move(name), {L"b"}, with(search_env, std::move(changes)), found);
    c.cwd = at(L"cwd");
    return c;
  };
  // The first directory holds no program and the last two both hold python.exe, so finding the one
  // in bin2 shows that the order of PATH decides.
  cases.push_back(searched("first entry with a match wins", {{L"PATH", at(L"empty") + L";" + at(L"bin2") + L";" + at(L"bin")}},
                           at(L"bin2\\python.exe")));
  cases.push_back(searched("empty variable counts as unset", {{L"GRINDLEWICK_PYTHON", L""}, {L"PATH", at(L"bin")}},
                           python));
  cases.push_back(searched("empty entries skipped", {{L"PATH", L";;" + at(L"bin") + L";"}}, python));
  // If the entry were split at the semicolon inside the quotes, neither half would be a usable
  // directory and the search would go on to bin. The expected path tells the two apart.
  cases.push_back(searched("quoted entry holds a semicolon",
                           {{L"PATH", L"\"" + at(L"semi;colon") + L"\";" + at(L"bin")}}, at(L"semi;colon\\python.exe")));
  cases.push_back(searched("entry with a trailing separator", {{L"PATH", at(L"bin") + L"\\"}}, python));
  cases.push_back(searched("variable named in another letter case", {{L"pAtH", at(L"bin2")}}, at(L"bin2\\python.exe")));
  cases.push_back(searched("directory named like the tool is passed over",
                           {{L"PATH", at(L"dirpy") + L";" + at(L"bin")}}, python));
  // .COM comes first in PATHEXT, but noext2\python.com is a directory, so the next extension has
  // to be tried in the same place.
  cases.push_back(searched("directory with an extension variant is passed over",
                           {{L"PATH", at(L"noext2")}, {L"PATHEXT", L".COM;.EXE"}}, at(L"noext2\\python.exe")));
  // The expected path ends in .exe, although PATHEXT holds EXE without a dot. As the comparison is
  // exact, python.EXE would fail the case.
  cases.push_back(searched("PATHEXT lower-cased, dot added", {{L"PATH", at(L"lower")}, {L"PATHEXT", L"EXE"}},
                           at(L"lower\\python.exe")));
  cases.push_back(searched("empty PATHEXT means the default list", {{L"PATH", at(L"lower")}, {L"PATHEXT", L""}},
                           at(L"lower\\python.exe")));
  cases.push_back(searched("python3 where no python is found", {{L"PATH", at(L"py3only") + L";" + at(L"empty")}},
                           at(L"py3only\\python3.exe")));
  // python3 stands in the earlier directory and still loses: the whole of PATH is searched for
  // python before python3 is considered.
  cases.push_back(searched("python wins over an earlier python3", {{L"PATH", at(L"py3only") + L";" + at(L"bin")}},
                           python));
  cases.push_back(searched("the tool's own name in the search path", {{L"PATH", at(odd_dir)}},
                           at(odd_dir + L"\\python.exe")));
  {
    Case c = searched("openssl found by the search too",
                      {{L"PATH", at(L"bin")}, {L"GRINDLEWICK_OPENSSL", std::nullopt}}, python);
    c.child_args = child(python, {L"b"}, at(L"bin\\openssl.exe"));
    cases.push_back(c);
  }
  {
    // pyonly holds python.exe and nothing else, so python is found and the line names only
    // openssl.
    Case c = refused("search: cannot locate openssl",
                     with(search_env, {{L"PATH", at(L"pyonly")}, {L"GRINDLEWICK_OPENSSL", std::nullopt}}),
                     cannot_locate_openssl);
    cases.push_back(c);
  }
  cases.push_back(refused("search: neither tool located, one line names both",
                          with(search_env, {{L"PATH", at(L"empty")}, {L"GRINDLEWICK_OPENSSL", std::nullopt}}),
                          cannot_locate_both));
  // Dropping the one pair of quotes leaves an empty value, which then leads to the search just
  // like an unset variable.
  cases.push_back(refused("search: a quoted empty value counts as unset",
                          with(search_env, {{L"GRINDLEWICK_PYTHON", L"\"\""}, {L"GRINDLEWICK_OPENSSL", L"\"\""},
                                            {L"PATH", at(L"empty")}}),
                          cannot_locate_both));
  // An unlocated python and a relative OpenSSL path are both wrong here, and only python's line is
  // expected. The line that names both tools is for the case where neither is found by the search.
  cases.push_back(refused("search: python not located, openssl relative: python's line",
                          with(search_env, {{L"PATH", at(L"empty")}, {L"GRINDLEWICK_OPENSSL", L"openssl.exe"}}),
                          cannot_locate_python));
  {
    Case c = refused("search: no PATH at all", search_env, cannot_locate_python);
    cases.push_back(c);
  }
  {
    // bin holds python.exe and a directory python.com.d. The first has an extension that is not
    // listed, and the second is not python.com.
    Case c = refused("search: PATHEXT without .exe finds nothing",
                     with(search_env, {{L"PATH", at(L"bin")}, {L"PATHEXT", L".com"}}), cannot_locate_python);
    cases.push_back(c);
  }

  // The current directory and relative entries are never the result.
  auto in_cwd = [&](std::string name, Env changes, const std::wstring& cwd, std::optional<std::wstring> found) {
    // Without a path in `found` the case expects the "cannot locate python" refusal. Otherwise
    // that path must be the child's first argument.
    Case c = found ? started("current directory: " + name, {L"b"}, with(search_env, std::move(changes)), *found)
                   : refused("current directory: " + name, with(search_env, std::move(changes)), cannot_locate_python);
    c.cwd = cwd;
    return c;
  };
  cases.push_back(in_cwd("only there", {{L"PATH", at(L"empty")}}, at(L"cwdpy"), std::nullopt));
  // python.exe in the current directory is a different file than the one in bin2, so the name
  // python gives no result. cwdpy has no python3.exe, so python3 has no such conflict and is taken
  // from PATH.
  cases.push_back(in_cwd("python in the current directory conflicts, python3 found",
                         {{L"PATH", at(L"bin2") + L";" + at(L"py3only")}}, at(L"cwdpy"), at(L"py3only\\python3.exe")));
  // The same conflict as in the case before, but bin holds no python3 to turn to, so nothing is
  // located.
  cases.push_back(in_cwd("another file there than on PATH", {{L"PATH", at(L"bin")}}, at(L"cwdpy"), std::nullopt));
  // Run with an empty value and with 1, as it is the presence of the variable that counts and not
  // its content.
  for (const std::wstring& value : Names{L"", L"1"}) {
    cases.push_back(in_cwd("NoDefaultCurrentDirectoryInExePath=" + to_utf8(value) + " skips it",
                           {{L"PATH", at(L"bin")}, {L"NoDefaultCurrentDirectoryInExePath", value}},
                           at(L"cwdpy"), python));
  }
  // The current directory and the PATH entry lead to the same file, so there is no conflict and
  // the absolute path is used.
  cases.push_back(in_cwd("the first PATH directory itself", {{L"PATH", at(L"bin")}}, at(L"bin"), python));
  // Run from the scratch directory, where the entry bin2 leads to another file than bin does. The
  // variable takes the current directory itself out of the search, so the relative entry alone
  // causes the refusal.
  cases.push_back(in_cwd("relative entry then another file", {{L"PATH", L"bin2;" + at(L"bin")},
                                                               {L"NoDefaultCurrentDirectoryInExePath", L""}},
                         at(L""), std::nullopt));
  // The relative entry and the absolute one lead to the same file here, and the expected result is
  // the path of the absolute entry.
  cases.push_back(in_cwd("relative entry then the same file", {{L"PATH", L"bin;" + at(L"bin")},
                                                                {L"NoDefaultCurrentDirectoryInExePath", L""}},
                         at(L""), python));
  cases.push_back(in_cwd("relative entry only", {{L"PATH", L"bin"}, {L"NoDefaultCurrentDirectoryInExePath", L""}},
                         at(L""), std::nullopt));

  // The launch: what the child receives.
  {
    // Covers what a command line can damage: empty text, blanks at either end, quotes, backslashes
    // before a quote and at the end, control characters, and a surrogate without its partner.
    // %PATH% and ^&|<> would be changed if a command interpreter stood in between.
    const std::vector<std::wstring> user{
        L"", L"a b", L"\"quoted\"", L"in\"side", L"trail\\", L"trail\\\\", L"x\\\"y", L"\\\\server\\share",
        L"\u00e9t\u00e9", L"\U0001F600", std::wstring(L"lone \xD800 surrogate"), L"line\nbreak", L"\t",
        L"-I", L"-c", L"--version", L"%PATH%", L"^&|<>", L" lead", L"trail "};
    cases.push_back(started("arguments reach the child unchanged", user, base, python));
  }
  cases.push_back(started("no user arguments", {}, base, python));
  {
    // The runtime may find no arguments at all, not even the program's name;
    // the child then gets no user arguments.
    Case c = started("a command line of blanks only", {}, base, python);
    // `args` is empty as well, but without the raw line run() would still put the launcher's name
    // on the command line.
    c.raw_line = L"   ";
    cases.push_back(c);
  }
  // The expected first argument is the path of the link, so the launcher must not replace it with
  // the link's target.
  cases.push_back(started("a link to the interpreter is used as its own path", {L"b"},
                          with_base({{L"GRINDLEWICK_PYTHON", at(L"linked\\python.exe")}}),
                          at(L"linked\\python.exe")));
  cases.push_back(started("interpreter path with blanks and non-ASCII", {L"b"},
                          with_base({{L"GRINDLEWICK_PYTHON", at(odd_dir + L"\\python.exe")}}),
                          at(odd_dir + L"\\python.exe")));
  {
    Case c = started("working directory and environment pass through", {L"b"},
                     with_base({{L"GW_STANDIN_SHOW", L"GW_EMPTY"}, {L"GW_EMPTY", L""}}), python);
    c.cwd = at(odd_dir);
    c.child_cwd = at(odd_dir);
    // Nothing follows the space because the value is empty. This has to differ from "unset", which
    // the next case expects.
    c.child_env = "set ";
    cases.push_back(c);
    c.name = "an unset variable stays unset";
    c.env = with_base({{L"GW_STANDIN_SHOW", L"GW_NOT_SET"}});
    c.child_env = "unset";
    cases.push_back(c);
  }
  {
    // A wrapper as the interpreter searches again: only absolute entries, and
    // never the current directory.
    Case c = started("the child's PATH keeps only absolute entries", {L"b"},
                     with_base({{L"PATH", L"rel;" + at(L"bin") + L";;.;\"" + at(L"semi;colon") + L"\";C:rel;\\top"},
                                {L"GW_STANDIN_SHOW", L"PATH"}}),
                     python);
    // The entries rel, the empty one, ., C:rel and \top are gone, leaving bin and the semi;colon
    // directory. The latter keeps its quotes, without which its semicolon would split it in two
    // for the next reader.
    c.child_env = "set " + suite::hex(at(L"bin") + L";\"" + at(L"semi;colon") + L"\"");
    cases.push_back(c);
    c.name = "the child's PATH named in another letter case";
    c.env = with_base({{L"pAtH", L"rel;" + at(L"bin")}, {L"GW_STANDIN_SHOW", L"PATH"}});
    c.child_env = "set " + suite::hex(at(L"bin"));
    cases.push_back(c);
    c.name = "NoDefaultCurrentDirectoryInExePath is set for the child";
    c.env = with_base({{L"GW_STANDIN_SHOW", L"NoDefaultCurrentDirectoryInExePath"}});
    c.child_env = "set " + suite::hex(std::wstring(L"1"));
    cases.push_back(c);
    c.name = "NoDefaultCurrentDirectoryInExePath already set is left as it is";
    // The variable is present under another spelling and with an empty value. Expecting "set "
    // shows that it is recognised as present and not overwritten with 1.
    c.env = with_base({{L"GW_STANDIN_SHOW", L"NoDefaultCurrentDirectoryInExePath"},
                       {L"NODEFAULTCURRENTDIRECTORYINEXEPATH", L""}});
    c.child_env = "set ";
    cases.push_back(c);
  }
  {
    Case c = started("no other handle reaches the child", {L"b"}, base, python);
    c.probe = true;
    cases.push_back(c);
  }
  // 256 would turn into 0 if only the low byte were kept, and the last two values have the top bit
  // set, so they are negative when read as signed numbers.
  for (const auto& [code, label] : std::vector<std::pair<DWORD, std::string>>{
           {1, "1"}, {2, "2"}, {255, "255"}, {256, "256"}, {0x80000001, "0x80000001"}, {0xFFFFFFFF, "0xFFFFFFFF"}}) {
    char text[16];
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(code));
    cases.push_back(started("exit code " + label + " passes through", {L"b"},
                            with_base({{L"GW_STANDIN_EXIT", narrow_to_wide(text)}}), python, code));
  }
  {
    // 0xC0000005 is the Windows status for an access violation, which becomes the exit code of a
    // process that ends by one.
    Case c = started("a crash passes its exception code", {L"b"}, with_base({{L"GW_STANDIN_EXIT", L"crash"}}),
                     python, 0xC0000005);
    c.any_err = true;
    cases.push_back(c);
  }
  // The child leaves all or part of a large input unread and ends, so the launcher's writing
  // breaks off. It must still report the child's result: 213 becomes status 0, and 3 passes
  // through as 3.
  for (const std::wstring mode : {L"none", L"some"}) {
    for (const DWORD code : {DWORD{213}, DWORD{3}}) {
      Case c = started("child reads " + to_utf8(mode) + " of a large input, exits " + std::to_string(code), {L"b"},
                       with_base({{L"GW_STANDIN_READ", mode}, {L"GW_STANDIN_EXIT", std::to_wstring(code)}}), python,
                       code == 213 ? 0 : code);
      c.launcher = large;
      // The child did not read to the end, so the size and pin of the whole input cannot be in its
      // report.
      c.child_stdin.reset();
      cases.push_back(c);
    }
  }
  // Status 0 only for the bootstrap's positive answer: a program in the
  // interpreter's place that ends with 0 verified nothing, however much of
  // the verifier it read (a pipe holds the rest of what it left).
  for (const std::wstring& mode :
       Names{L"all", L"none", L"some", std::to_wstring(grindlewick::embedded::verifier_script.size() / 2)}) {
    for (const std::vector<std::wstring>& user : std::vector<std::vector<std::wstring>>{{L"b"}, {L"--json", L"b"}}) {
      Case c = started("child reads " + to_utf8(mode) + " of its input, exits 0: no verdict" +
                           (user.size() > 1 ? " (--json)" : ""),
                       user, with_base({{L"GW_STANDIN_READ", mode}, {L"GW_STANDIN_EXIT", L"0"}}), python, 2);
      // The child's line comes first: the launcher can judge a missing verdict only after the
      // child has ended.
      c.err = "stand-in on standard error\n" + no_verdict(python);
      if (mode != L"all") c.child_stdin.reset();
      cases.push_back(c);
    }
  }
  {
    // A system program that ignores its input and ends with 0.
    const std::wstring find = std::wstring(system_root) + L"\\system32\\find.exe";
    // The case is added only where the program exists, so the total in the last line can differ by
    // one between systems.
    if (GetFileAttributesW(find.c_str()) != INVALID_FILE_ATTRIBUTES) {
      Case c = refused("find.exe as the interpreter: no verdict", with_base({{L"GRINDLEWICK_PYTHON", find}}), "",
                       {L"--json", L"b", L"--public-key", L"k"});
      // The program writes messages of its own that depend on the system, so the exact
      // expectations from refused() are lifted and only the launcher's closing line is required.
      c.err.reset();
      c.out.reset();
      c.err_end = no_verdict(find);
      cases.push_back(c);
    }
  }
  {
    Case c = started("a large input is delivered whole", {L"b"}, base, python);
    c.launcher = large;
    // The size and pin belong to the verifier inside the large variant, so they come from its own
    // macros and not from embedded.h.
    c.child_stdin = std::to_string(GRINDLEWICK_LARGE_VERIFIER_SIZE) + " " GRINDLEWICK_LARGE_VERIFIER_PIN;
    cases.push_back(c);
  }

  // Which program is started.
  cases.push_back(started("path without extension starts the first PATHEXT variant", {L"b"},
                          with_base({{L"GRINDLEWICK_PYTHON", at(L"noext\\python")}}), at(L"noext\\python")));
  cases.push_back(started("a directory variant is passed over", {L"b"},
                          with_base({{L"GRINDLEWICK_PYTHON", at(L"noext2\\python")}, {L"PATHEXT", L".com;.exe"}}),
                          at(L"noext2\\python")));
  {
    // noext3 holds only the file without an extension. It resolves as a file, yet there is no
    // variant to start, so the failure comes at the start and not as "unavailable".
    Case c = refused("path without extension and no variant", with_base({{L"GRINDLEWICK_PYTHON", at(L"noext3\\python")}}), "");
    c.err.reset();
    c.err_start = "cannot start " + to_utf8(at(L"noext3\\python")) + ": ";
    cases.push_back(c);
  }
  {
    Case c = refused("a file that is no program", with_base({{L"GRINDLEWICK_PYTHON", at(L"text\\python.exe")}}), "");
    c.err.reset();
    c.err_start = "cannot start " + to_utf8(at(L"text\\python.exe")) + ": ";
    cases.push_back(c);
  }
  const std::string batch_refusal = ": batch files are not started as the interpreter\n";
  // The check has to ignore letter case, and also a trailing dot, which Windows drops when it
  // opens a file. The message still shows the name as given.
  for (const std::wstring& name : Names{L"bat\\python.bat", L"bat\\PYTHON.CMD", L"bat\\py.Bat", L"bat\\python.bat."}) {
    cases.push_back(refused("batch file refused: " + to_utf8(name), with_base({{L"GRINDLEWICK_PYTHON", at(name)}}),
                            "cannot start " + to_utf8(at(name)) + batch_refusal));
  }
  // Decided on the path as the system resolves it for opening.
  for (const std::wstring& name : Names{L"bat\\python.bat\\.", L"bat\\PYTHON.CMD\\x\\.."}) {
    cases.push_back(refused("batch file refused by its resolved name: " + to_utf8(name),
                            with_base({{L"GRINDLEWICK_PYTHON", at(name)}}),
                            "cannot start " + to_utf8(at(name)) + batch_refusal));
  }
  // The directory holds python.exe as well, but .bat comes first in PATHEXT. The launcher must
  // refuse the batch file it found and not move on to the next variant.
  cases.push_back(refused("batch file found by the search is refused",
                          with(search_env, {{L"PATH", at(L"bat")}, {L"PATHEXT", L".bat;.exe"}}),
                          "cannot start " + to_utf8(at(L"bat\\python.bat")) + batch_refusal));
  // The message names python.bat, the variant that would have been started, and not the configured
  // path without its extension.
  cases.push_back(refused("batch variant of a path without extension is refused",
                          with_base({{L"GRINDLEWICK_PYTHON", at(L"noext4\\python")}}),
                          "cannot start " + to_utf8(at(L"noext4\\python.bat")) + batch_refusal));

  // Run them.
  int passed = 0;
  int failed = 0;
  for (const Case& c : cases) {
    const std::wstring cwd = c.cwd.empty() ? at(L"cwd") : c.cwd;
    // A copy, because the probe's handle value is known only now and has to be added for this one
    // run.
    Env env = c.env;
    HANDLE probe_read = nullptr;
    HANDLE probe_write = nullptr;
    if (c.probe) {
      SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
      // Both ends are inheritable and run() lets the launcher inherit such handles, so the
      // launcher does hold them. The case tests that it does not hand them on to its child.
      CreatePipe(&probe_read, &probe_write, &inheritable, 0);
      DWORD written = 0;
      // The pipe gets known bytes in advance, without the terminating null, so it has content that
      // can be read through the handle.
      WriteFile(probe_write, suite::kProbeBytes, sizeof suite::kProbeBytes - 1, &written, nullptr);
      env[L"GW_STANDIN_HANDLE"] = std::to_wstring(reinterpret_cast<std::uintptr_t>(probe_read));
    }
    const ULONGLONG start = GetTickCount64();
    const Run r = run(c.launcher.empty() ? launcher : c.launcher, c.args, env, cwd, c.raw_line);
    // Includes the pauses between start attempts, so a time a few hundred milliseconds higher than
    // usual can come from a retry.
    const auto elapsed = static_cast<unsigned long long>(GetTickCount64() - start);
    // The probe stays open during the whole run and is closed here, so it cannot leak into the
    // launcher of the next case.
    if (probe_read) CloseHandle(probe_read);
    if (probe_write) CloseHandle(probe_write);
    const std::vector<std::string> problems = check(c, r);
    if (problems.empty()) {
      ++passed;
      std::printf("ok   %s (%llu ms)\n", c.name.c_str(), elapsed);
    } else {
      ++failed;
      std::printf("FAIL %s (%llu ms)\n", c.name.c_str(), elapsed);
      for (const std::string& problem : problems) std::printf("     %s\n", problem.c_str());
    }
    // Output to a file or pipe is buffered, so without this the finished cases would not be
    // visible while a later one runs, or would be lost if the suite were stopped.
    std::fflush(stdout);
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
