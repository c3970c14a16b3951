// SPDX-License-Identifier: Apache-2.0
// Starting the interpreter child on Windows with CreateProcessW.
//
// The interpreter path is the application name, so nothing is searched; the
// command line is composed with the standard quoting (command_line.h). The child
// inherits exactly three handles: the read end of its input pipe and copies
// of the launcher's standard output and error. A concurrent thread feeds the
// input; the exit code passes through with all its 32 bits.
#include <vector>

#include "command_line.h"
#include "launch.h"
#include "native.h"
#include "paths.h"
#include "program_rules.h"
#include "windows/api.h"

namespace grindlewick::native {

namespace {

struct FeedTask {
  HANDLE pipe = nullptr;
  std::string_view input;
  Feeding feeding;
};

// Writes the whole input and closes the launcher's end of the pipe. A child
// that closed its end first leaves the rest unwritten; that is no failure.
DWORD WINAPI feed(void* argument) {
  auto* task = static_cast<FeedTask*>(argument);
  const HANDLE pipe = task->pipe;
  const bool fed = write_in_pieces(task->input, [pipe](const char* data, DWORD count, DWORD* written) {
    return WriteFile(pipe, data, count, written, nullptr);
  });
  if (!fed) {
    const DWORD error = GetLastError();
    if (windows::child_closed_pipe(error)) {
      task->feeding.result = Feeding::Result::closed_by_child;
    } else {
      task->feeding.result = Feeding::Result::failed;
      task->feeding.failure = "cannot feed the interpreter: " + system_message(error);
    }
  }
  CloseHandle(task->pipe);
  return 0;
}

// The path as the system resolves it for opening; empty when it cannot.
std::string system_full_path(const std::string& path) {
  const std::wstring name = wide(path);
  std::wstring full(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return {};
    if (length < full.size()) {
      full.resize(length);
      return narrow(full);
    }
    full.resize(length);  // the size needed, terminating null included
  }
}

// An inheritable copy of one of the launcher's standard handles, to list for
// inheritance; nothing when there is no such handle or it cannot be copied.
HANDLE inheritable_copy(HANDLE handle) {
  if (!usable(handle)) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// The attribute list that limits inheritance to `handles`.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = attributes();
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = GetLastError();
      return;
    }
    initialised_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      error_ = GetLastError();
    }
  }
  ~HandleList() {
    if (initialised_) DeleteProcThreadAttributeList(attributes());
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;

  DWORD error() const { return error_; }
  LPPROC_THREAD_ATTRIBUTE_LIST attributes() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool initialised_ = false;
  DWORD error_ = ERROR_SUCCESS;
};

// The console sends Ctrl-C and Ctrl-Break to every process attached to it,
// the child included: the launcher goes on waiting, so that the run ends
// with the child and the launcher reports how it ended. A handler routine,
// unlike ignoring the events, is not inherited by the child.
BOOL WINAPI keep_waiting(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

ChildEnding wait_for(HANDLE process) {
  if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED) {
    return ChildEnding{std::nullopt, "cannot wait for the interpreter: " + system_message(GetLastError())};
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) {
    return ChildEnding{std::nullopt,
                       "cannot read the interpreter's exit code: " + system_message(GetLastError())};
  }
  return ChildEnding{static_cast<std::uint32_t>(code), {}};
}

}  // namespace

Outcome run_child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                  std::string_view input) {
  const std::string& interpreter = arguments.at(0);

  // A path without an extension starts the first PATHEXT variant that exists.
  const std::optional<std::string> program = windows::program_to_start(
      interpreter, program_extensions(environment_variable("PATHEXT")),
      [](const std::string& candidate) { return search_view().matches(candidate); });
  if (!program) return start_failure(interpreter, system_message(ERROR_FILE_NOT_FOUND));
  // Windows hands a batch file to the command interpreter, which would read
  // the user's arguments as commands. The name counts as the system resolves
  // the path: python.bat\. is python.bat.
  if (windows::is_batch_program(*program) || windows::is_batch_file(system_full_path(*program))) {
    return start_failure(*program, "batch files are not started as the interpreter");
  }
  const std::string command_line = compose_windows_command_line(arguments);
  if (!windows::command_line_fits(command_line)) {
    return start_failure(interpreter, system_message(ERROR_FILENAME_EXCED_RANGE));
  }
  const std::wstring application = wide(*program);
  std::wstring line = wide(command_line);
  std::wstring environment_block;
  for (const std::string& entry : environment) environment_block += wide(entry) + L'\0';
  environment_block += L'\0';
  if (environment.empty()) environment_block += L'\0';

  OwnedHandle read_end;
  OwnedHandle write_end;
  if (!CreatePipe(read_end.out(), write_end.out(), nullptr, 0) ||
      !SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return start_failure(interpreter, system_message(GetLastError()));
  }

  const HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE standard_error = GetStdHandle(STD_ERROR_HANDLE);
  OwnedHandle output_copy(inheritable_copy(standard_output));
  OwnedHandle error_copy(standard_error == standard_output ? nullptr : inheritable_copy(standard_error));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = read_end.get();
  std::vector<HANDLE> inherited{read_end.get()};
  if (usable(output_copy.get())) inherited.push_back(output_copy.get());
  if (usable(error_copy.get())) inherited.push_back(error_copy.get());
  // A standard handle that could not be copied is passed as it is, unlisted.
  startup.StartupInfo.hStdOutput = usable(output_copy.get()) ? output_copy.get() : standard_output;
  startup.StartupInfo.hStdError = standard_error == standard_output ? startup.StartupInfo.hStdOutput
                                  : usable(error_copy.get())        ? error_copy.get()
                                                                    : standard_error;

  HandleList handle_list(std::move(inherited));
  if (handle_list.error() != ERROR_SUCCESS) {
    return start_failure(interpreter, system_message(handle_list.error()));
  }
  startup.lpAttributeList = handle_list.attributes();

  PROCESS_INFORMATION process{};
  const BOOL started =
      CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                     EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, environment_block.data(),
                     nullptr, &startup.StartupInfo, &process);
  const DWORD start_error = GetLastError();
  read_end.reset();
  output_copy.reset();
  error_copy.reset();
  if (!started) return start_failure(interpreter, system_message(start_error, *program));
  const OwnedHandle child(process.hProcess);
  CloseHandle(process.hThread);

  FeedTask task;
  task.input = input;
  task.pipe = write_end.release();
  OwnedHandle feeder(CreateThread(nullptr, 0, &feed, &task, 0, nullptr));
  if (feeder.get() == nullptr) {
    // Without a feeding thread the child gets an empty input at once.
    const DWORD error = GetLastError();
    CloseHandle(task.pipe);
    task.feeding.result = Feeding::Result::failed;
    task.feeding.failure = "cannot feed the interpreter: " + system_message(error);
  }

  const BOOL handling = SetConsoleCtrlHandler(&keep_waiting, TRUE);
  const ChildEnding ending = wait_for(child.get());
  if (handling) SetConsoleCtrlHandler(&keep_waiting, FALSE);
  if (feeder.get() != nullptr) WaitForSingleObject(feeder.get(), INFINITE);
  return settle_launch(ending, task.feeding, interpreter);
}

}  // namespace grindlewick::native
