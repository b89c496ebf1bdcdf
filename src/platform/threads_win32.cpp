#include <windows.h>

#include "platform/threads.h"
#include "platform/win32_text.h"

namespace kestrune {

// SetThreadDescription exists from Windows 10 on; older systems simply keep
// the thread unnamed.
void SetCurrentThreadName(const char* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (set != nullptr) set(::GetCurrentThread(), win32::Wide(name).c_str());
}

}  // namespace kestrune
