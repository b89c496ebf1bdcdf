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

}  // namespace

std::string ProgramFile(const std::string& path) {
  return path + ".exe";
}

std::optional<ChildProcess> ChildProcess::Start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::string& error_text) {
  std::string parameters;
  for (const std::string& a : args) {
    if (!parameters.empty()) parameters += ' ';
    parameters += QuoteArgument(a);
  }
  std::wstring file = win32::Wide(text::ReplaceAll(program, "/", "\\"));
  std::wstring wide_parameters = win32::Wide(parameters);
  std::wstring verb = L"open";

  SHELLEXECUTEINFOW info{};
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
  if (!::ShellExecuteExW(&info) || info.hProcess == nullptr) {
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
