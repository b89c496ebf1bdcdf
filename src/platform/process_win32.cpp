#include <windows.h>
// Needs what windows.h declares.
#include <shellapi.h>

#include "platform/process.h"
#include "platform/text.h"
#include "platform/win32_text.h"

namespace kestrune {

namespace {

// One argument as the C runtime's command-line parser reads it back:
// quoted when it has blanks or quotes, backslashes doubled before a quote.
std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

HANDLE Handle(intptr_t id) {
  return reinterpret_cast<HANDLE>(id);
}

// Starts the program hidden with `input` waiting on its standard input (a
// pipe; output to NUL), since ShellExecuteEx cannot hand a child handles.
// Returns the process handle, or null with the system's reason.
HANDLE StartWithInput(const std::wstring& file, const std::wstring& parameters,
                      const std::string& input, std::string& error_text) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 4096)) {
    error_text = win32::SystemMessage(::GetLastError());
    return nullptr;
  }
  // Only the child's end is inherited.
  ::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  DWORD written = 0;
  bool wrote =
      ::WriteFile(write_end, input.data(), static_cast<DWORD>(input.size()), &written, nullptr) &&
      written == input.size();
  ::CloseHandle(write_end);
  HANDLE null_out = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);
  if (!wrote || null_out == INVALID_HANDLE_VALUE) {
    error_text = win32::SystemMessage(::GetLastError());
    ::CloseHandle(read_end);
    if (null_out != INVALID_HANDLE_VALUE) ::CloseHandle(null_out);
    return nullptr;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = read_end;
  startup.hStdOutput = null_out;
  startup.hStdError = null_out;
  std::wstring command = L"\"" + file + L"\" " + parameters;
  PROCESS_INFORMATION process{};
  BOOL started = ::CreateProcessW(file.c_str(), command.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  DWORD error = ::GetLastError();
  ::CloseHandle(read_end);
  ::CloseHandle(null_out);
  if (!started) {
    error_text = win32::SystemMessage(error);
    return nullptr;
  }
  ::CloseHandle(process.hThread);
  return process.hProcess;
}

}  // namespace

std::string ProgramFile(const std::string& path) {
  return path + ".exe";
}

std::optional<ChildProcess> ChildProcess::Start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::string& error_text, const std::string* input) {
  std::string parameters;
  for (const std::string& a : args) {
    if (!parameters.empty()) parameters += ' ';
    parameters += QuoteArgument(a);
  }
  std::wstring file = win32::Wide(text::ReplaceAll(program, "/", "\\"));
  std::wstring wide_parameters = win32::Wide(parameters);
  std::wstring verb = L"open";
  HANDLE process = nullptr;
  if (input != nullptr) {
    if (input->size() > 4096) {
      error_text = "input too long for a pipe";
      return std::nullopt;
    }
    process = StartWithInput(file, wide_parameters, *input, error_text);
    if (process == nullptr) return std::nullopt;
  }

  SHELLEXECUTEINFOW info{};
  info.hProcess = process;
  info.cbSize = sizeof info;
  // No system error box of the shell's own: a program that cannot start is
  // reported by the caller with the system's text, and nobody would answer
  // the box on an unattended machine.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_DDEWAIT | SEE_MASK_FLAG_NO_UI;
  info.hwnd = ::GetActiveWindow();
  info.lpVerb = verb.c_str();
  info.lpFile = file.c_str();
  info.lpParameters = wide_parameters.c_str();
  info.lpDirectory = nullptr;  // the child inherits the current folder
  info.nShow = SW_HIDE;
  if (process == nullptr && (!::ShellExecuteExW(&info) || info.hProcess == nullptr)) {
    error_text = win32::SystemMessage(::GetLastError());
    return std::nullopt;
  }
  ChildProcess child(reinterpret_cast<intptr_t>(info.hProcess));
  // The job's handle closes with this process, however it ends, and takes
  // the packer with it. Best effort: without a job the child runs as before.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
        ::AssignProcessToJobObject(job, info.hProcess)) {
      child.job_ = reinterpret_cast<intptr_t>(job);
    } else {
      ::CloseHandle(job);
    }
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), job_(other.job_), status_(other.status_) {
  other.pid_ = -1;
  other.job_ = 0;
}

ChildProcess::~ChildProcess() {
  if (pid_ != -1) {
    if (!status_) ::WaitForSingleObject(Handle(pid_), INFINITE);
    ::CloseHandle(Handle(pid_));
  }
  if (job_ != 0) ::CloseHandle(Handle(job_));
}

void ChildProcess::Kill() {
  if (pid_ != -1 && !status_) ::TerminateProcess(Handle(pid_), 1);
}

int ChildProcess::Wait() {
  if (!status_ && pid_ != -1) ::WaitForSingleObject(Handle(pid_), INFINITE);
  return TryWait().value_or(128);
}

std::optional<int> ChildProcess::TryWait() {
  if (status_ || pid_ == -1) return status_;
  DWORD rc = ::WaitForSingleObject(Handle(pid_), 0);
  if (rc == WAIT_OBJECT_0) {
    DWORD code = 0;
    status_ = ::GetExitCodeProcess(Handle(pid_), &code) ? static_cast<int>(code) : 128;
  } else if (rc == WAIT_FAILED) {
    status_ = 128;  // the child is gone without a status to report
  }
  return status_;
}

}  // namespace kestrune
