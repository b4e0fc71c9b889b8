/*
 * Names the calling thread with the platform's call: SetThreadDescription, found at run time, on
 * Windows, and pthread_setname_np elsewhere.
 */
#include "base/thread_name.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include <pthread.h>
#endif

namespace tavrin {

#ifdef _WIN32
void NameThisThread(const char* name) {
  // Missing before Windows 10 1607, and not declared by every toolchain: looked up.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up once; if the function is absent, naming does nothing.
  static const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set) return;
  std::wstring wide;
  // Each byte becomes the wide character of the same value, with no UTF-8 decoding.
  for (const char* p = name; *p; ++p) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
  set(GetCurrentThread(), wide.c_str());
}
#else
void NameThisThread(const char* name) {
  // Copies at most 15 bytes and keeps the final NUL, because Linux rejects a longer name instead
  // of shortening it.
  char cut[16] = {};
  for (size_t i = 0; i < sizeof cut - 1 && name[i]; ++i) cut[i] = name[i];
  pthread_setname_np(pthread_self(), cut);
}
#endif

}  // namespace tavrin
