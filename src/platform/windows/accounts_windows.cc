/*
 * Windows account helpers. They turn SIDs into text, tell whether this process runs elevated, and
 * resolve a control user given as an account name or as a SID string to SID text. They also find
 * the current user's SID, unless it is LocalSystem, and write to the event log. Both SID lookups
 * check their result with ValidSID before returning it.
 */
#include <windows.h>
#include <sddl.h>

#include "base/format.h"
#include "base/strings.h"
#include "platform/accounts.h"
#include "platform/control_socket.h"
#include "platform/windows/windows_host.h"
#include "platform/windows_service.h"

namespace tavrin::platform {
namespace {

std::optional<std::string> sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  std::string s = Narrow(text);
  // The string was allocated by the system, so it is freed with LocalFree once it has been copied.
  LocalFree(text);
  return s;
}

// A SID string, as opposed to an account name (which may itself contain dashes).
bool looksLikeSID(std::string_view text) { return text.starts_with("S-1-"); }

}  // namespace

bool ProcessElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  // A failed query, like a failed token open, reads as not elevated.
  bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                  elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

Result<std::string> lookupControlUserSID(std::string_view name) {
  std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return Fail(std::string("empty control user"));
  std::vector<char> sidBuf;
  PSID sid = nullptr;
  PSID converted = nullptr;
  wchar_t account[256], domain[256];
  DWORD accountLen = 256, domainLen = 256;
  SID_NAME_USE use;
  bool found = false;
  if (looksLikeSID(trimmed)) {
    // A SID string must also resolve to an existing account; a well-formed SID that names no
    // account counts as unknown.
    found = ConvertStringSidToSidW(Widen(trimmed).c_str(), &converted) &&
            LookupAccountSidW(nullptr, converted, account, &accountLen, domain, &domainLen, &use);
    sid = converted;
  } else {
    DWORD sidLen = 0;
    domainLen = 256;
    // This first call passes no buffer and only reports the needed SID size in sidLen. domainLen
    // is set back to 256 before each call, because every call writes a length into it.
    LookupAccountNameW(nullptr, Widen(trimmed).c_str(), nullptr, &sidLen, domain, &domainLen, &use);
    if (sidLen > 0) {
      sidBuf.resize(sidLen);
      domainLen = 256;
      sid = sidBuf.data();
      found = LookupAccountNameW(nullptr, Widen(trimmed).c_str(), sid, &sidLen, domain, &domainLen, &use);
    }
  }
  // The text is taken before converted is freed, because sid may point at it.
  std::optional<std::string> text = found ? sidText(sid) : std::nullopt;
  if (converted != nullptr) LocalFree(converted);
  if (!found) return Fail(Format("unknown user %q", trimmed));
  if (!text || !ValidSID(*text)) return Fail(Format("account %q has no usable SID", trimmed));
  return *text;
}

std::optional<std::string> detectControlUserSID() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  std::vector<char> buf(256);
  DWORD need = 0;
  // 256 bytes usually hold TOKEN_USER; when they do not, the size needed comes back in need and
  // the query is repeated.
  bool ok = GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &need);
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buf.resize(need);
    ok = GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &need);
  }
  CloseHandle(token);
  if (!ok) return std::nullopt;
  auto text = sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  // LocalSystem yields no control user, and neither does a SID that fails ValidSID.
  if (!text || !ValidSID(*text) || *text == kLocalSystemSID) return std::nullopt;
  return text;
}

EventLogSource::EventLogSource(const std::string& source)
    : handle_(RegisterEventSourceW(nullptr, Widen(source).c_str())) {}

EventLogSource::~EventLogSource() {
  if (handle_ != nullptr) DeregisterEventSource(handle_);
}

void EventLogSource::Write(bool error, const std::string& text) {
  // If registration failed, handle_ is null and every write is dropped.
  if (handle_ == nullptr) return;
  std::wstring wide = Widen(text);
  const wchar_t* strings[] = {wide.c_str()};
  ReportEventW(handle_, error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
}

}  // namespace tavrin::platform
