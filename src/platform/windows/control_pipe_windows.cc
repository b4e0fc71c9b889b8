/*
 * Serves and dials the named pipe of the control channel and tells who is on the other end. The
 * listener creates its first instance with the first-instance flag and an ACL built from SDDL.
 * Each Accept then waits on an overlapped connect against a stop event, hands the connected
 * instance to the caller and puts a new instance in its place. Close only sets that stop event.
 * PipeClientIdentity follows the pipe to the client's process, then its token, then the token's
 * user and groups. DialControlPipe opens the pipe anonymously and retries while every instance is
 * busy.
 */
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "platform/control_socket.h"
#include "platform/windows/windows_host.h"

namespace tavrin::platform {

// Accept returns this after Close, so callers can tell a stop from a failure.
const Error ErrPipeListenerClosed = Error::Sentinel("control pipe listener closed");

namespace {

Error lastError() { return Error(SystemMessage(GetLastError())); }

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  // reset closes the held handle first; both nullptr and INVALID_HANDLE_VALUE count as empty,
  // since Windows calls return either one.
  void reset(HANDLE v = nullptr) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = v;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
  bool valid() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

// A token information class read into a buffer that grows as the system asks.
Result<std::vector<char>> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  // The buffer grows to the size the system reports. The loop fails on any other error, or when
  // the reported size would not enlarge the buffer.
  std::vector<char> buf(50);
  for (;;) {
    DWORD need = 0;
    if (GetTokenInformation(token, cls, buf.data(), static_cast<DWORD>(buf.size()), &need)) return buf;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || need <= buf.size()) return Fail(lastError());
    buf.resize(need);
  }
}

Result<std::string> sidString(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return Fail(lastError());
  std::string s = Narrow(text);
  LocalFree(text);
  return s;
}

HANDLE createInstance(const std::wstring& path, SECURITY_ATTRIBUTES* sa, bool first) {
  PipeModes m = controlPipeModes(first);
  // Every instance gets the listener's security attributes; the zeros leave buffer sizes and the
  // default timeout to the system.
  return CreateNamedPipeW(path.c_str(), m.open, m.pipe, PIPE_UNLIMITED_INSTANCES, 0, 0, 0, sa);
}

// Waits for a client on the listening instance: ERROR_SUCCESS once one is connected,
// ERROR_OPERATION_ABORTED when stopped is set, else the system's error.
DWORD waitForClient(HANDLE pipe, HANDLE ready, HANDLE stopped) {
  OVERLAPPED ov{};
  ov.hEvent = ready;
  // The event is shared by every wait, so it is reset to keep an earlier completion from being
  // taken for this one.
  ResetEvent(ready);
  if (ConnectNamedPipe(pipe, &ov)) return ERROR_SUCCESS;
  DWORD err = GetLastError();
  if (err == ERROR_PIPE_CONNECTED) return ERROR_SUCCESS;  // it came before the call
  if (err != ERROR_IO_PENDING) return err;
  HANDLE waits[] = {ready, stopped};
  DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  DWORD ignored = 0;
  // A stop ends the wait as ERROR_OPERATION_ABORTED after the pending connect is cancelled, and so
  // does a failed wait.
  if (which != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &ov);
    GetOverlappedResult(pipe, &ov, &ignored, TRUE);  // ov must outlive the operation
    return ERROR_OPERATION_ABORTED;
  }
  return GetOverlappedResult(pipe, &ov, &ignored, FALSE) ? ERROR_SUCCESS : GetLastError();
}

}  // namespace

PipeModes controlPipeModes(bool firstInstance) {
  // Later instances must not carry the first-instance flag: the name is ours by then, and
  // with it every instance after the first would fail.
  return PipeModes{
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (firstInstance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0u),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
  };
}

bool ValidSID(const std::string& text) {
  if (text.empty()) return false;  // Wine's parser accepts it
  PSID sid = nullptr;
  // Only parsing is checked; the converted SID is freed at once.
  if (!ConvertStringSidToSidW(Widen(text).c_str(), &sid)) return false;
  LocalFree(sid);
  return true;
}

void CloseNativeHandle(NativeHandle h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

struct ControlPipeListener::Impl {
  std::wstring path;
  PSECURITY_DESCRIPTOR sd = nullptr;  // kept for every later instance
  SECURITY_ATTRIBUTES sa{};
  Handle next;     // the instance the next client connects to
  Handle stopped;  // manual-reset event set by Close
  Handle ready;    // the event of the pending ConnectNamedPipe
  ~Impl() {
    // sd is freed only here, because sa points at it each time a new instance is created.
    if (sd != nullptr) LocalFree(sd);
  }
};

ControlPipeListener::ControlPipeListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlPipeListener::~ControlPipeListener() = default;

Result<std::unique_ptr<ControlPipeListener>> ControlPipeListener::Listen(const std::string& path,
                                                                       const std::optional<std::string>& extraSID) {
  return ListenWithAccess(path, ControlPipeSDDL(extraSID), "control pipe");
}

Result<std::unique_ptr<ControlPipeListener>> ControlPipeListener::ListenWithAccess(const std::string& path,
                                                                                 const std::string& sddl,
                                                                                 std::string_view what) {
  auto impl = std::make_unique<Impl>();
  impl->path = Widen(path);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1, &impl->sd,
                                                            nullptr)) {
    return Fail(Errorf("build %s ACL: %w", std::string(what), lastError()));
  }
  impl->sa = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), impl->sd, FALSE};
  // The first instance carries the first-instance flag, so creation fails while any process
  // already holds the name.
  impl->next.reset(createInstance(impl->path, &impl->sa, true));
  if (!impl->next.valid()) {
    return Fail(Errorf("listen on %s %s (is another tavrin running?): %w", std::string(what), path, lastError()));
  }
  // Both events are manual-reset and start unset; once Close sets stopped, it stays set.
  impl->stopped.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  impl->ready.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->stopped.valid() || !impl->ready.valid()) return Fail(Errorf("create event: %w", lastError()));
  return std::unique_ptr<ControlPipeListener>(new ControlPipeListener(std::move(impl)));
}

Result<NativeHandle> ControlPipeListener::Accept() {
  Impl& s = *impl_;
  for (;;) {
    // Because a set stop event ends Accept before any new wait, Close stops every later call as
    // well.
    if (WaitForSingleObject(s.stopped.h, 0) == WAIT_OBJECT_0) return Fail(ErrPipeListenerClosed);
    DWORD err = waitForClient(s.next.h, s.ready.h, s.stopped.h);
    if (err == ERROR_SUCCESS) break;
    if (err == ERROR_OPERATION_ABORTED) return Fail(ErrPipeListenerClosed);
    // A client that closed before we saw it must not end the server: free the instance for
    // the next one.
    if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE) {
      // Disconnecting readies the same instance for the next client, and the loop waits again.
      DisconnectNamedPipe(s.next.h);
      continue;
    }
    return Fail(Errorf("accept: %w", Error(SystemMessage(err))));
  }
  // The name must never be without an instance of ours, or another process could create it.
  Handle following(createInstance(s.path, &s.sa, false));
  if (!following.valid()) {
    Error cause = lastError();
    // On failure the connected client is dropped, and next stays the same instance, which keeps
    // holding the name.
    DisconnectNamedPipe(s.next.h);
    return Fail(Errorf("create next pipe instance: %w", cause));
  }
  // The caller now owns the connected handle, and next holds the new instance.
  HANDLE connected = s.next.release();
  s.next.reset(following.release());
  return connected;
}

// Close only signals, from any thread; the handles stay open until the listener is destroyed.
void ControlPipeListener::Close() { SetEvent(impl_->stopped.h); }

Result<uint32_t> PipeClientProcessId(NativeHandle pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid)) return Fail(lastError());
  return static_cast<uint32_t>(pid);
}

Result<std::string> TokenUserSID(NativeHandle token) {
  auto buf = tokenInformation(token, TokenUser);
  if (!buf) return Fail(buf.error());
  return sidString(reinterpret_cast<TOKEN_USER*>(buf->data())->User.Sid);
}

Result<std::vector<TokenGroup>> TokenGroups(NativeHandle token) {
  auto buf = tokenInformation(token, ::TokenGroups);
  if (!buf) return Fail(buf.error());
  const auto* tg = reinterpret_cast<const TOKEN_GROUPS*>(buf->data());
  std::vector<TokenGroup> groups;
  for (DWORD i = 0; i < tg->GroupCount; ++i) {
    auto sid = sidString(tg->Groups[i].Sid);
    if (!sid) return Fail(sid.error());
    groups.push_back(TokenGroup{*sid, static_cast<uint32_t>(tg->Groups[i].Attributes)});
  }
  return groups;
}

Result<std::string> TokenIdentity(NativeHandle token) {
  auto user = TokenUserSID(token);
  if (!user) return Fail(Errorf("token user: %w", user.error()));
  // LocalSystem is returned as it is, without reading its groups.
  if (*user == kLocalSystemSID) return user;
  auto groups = TokenGroups(token);
  if (!groups) return Fail(Errorf("token groups: %w", groups.error()));
  return CallerIdentity(*user, *groups);
}

Result<std::string> PipeClientIdentity(NativeHandle pipe) {
  // A handle that is not a pipe is refused before any client lookup.
  if (pipe == nullptr || pipe == INVALID_HANDLE_VALUE || GetFileType(pipe) != FILE_TYPE_PIPE) {
    return Fail(std::string("control connection is not a named pipe"));
  }
  auto pid = PipeClientProcessId(pipe);
  if (!pid) return Fail(Errorf("client process id: %w", pid.error()));
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!process.valid()) return Fail(Errorf("open client process %d: %w", int64_t{*pid}, lastError()));
  Handle token;
  if (!OpenProcessToken(process.h, TOKEN_QUERY, &token.h)) return Fail(Errorf("open client token: %w", lastError()));
  return TokenIdentity(token.h);
}

Result<NativeHandle> DialControlPipe(const Context& parent, const std::string& path) {
  Context ctx = parent;
  CancelFunc cancel;
  // Without a caller deadline, dialing gives up after 5 seconds, so the Deadline read further down
  // always has a value.
  if (!parent.Deadline()) std::tie(ctx, cancel) = WithTimeout(parent, std::chrono::seconds(5));
  struct Release {
    CancelFunc& f;
    ~Release() {
      if (f) f();
    }
  } release{cancel};
  const std::wstring wpath = Widen(path);
  for (;;) {
    // Anonymous: a server squatting on the name learns nothing it could act on as us.
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    // Only a busy pipe is retried; any other error, such as a missing pipe, fails at once.
    if (GetLastError() != ERROR_PIPE_BUSY) return Fail(Errorf("open %s: %w", path, lastError()));
    if (ctx.Done()) return Fail(Errorf("open %s: %w", path, ctx.Err()));
    // Short waits, so a cancellation is seen soon; a busy pipe frees an instance in between.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.Deadline() - Context::Clock::now());
    // With 120 ms left the wait is 50 ms. With nothing left the wait is 1 ms, and the Done check
    // on the next round ends the loop.
    WaitNamedPipeW(wpath.c_str(), static_cast<DWORD>(std::clamp<int64_t>(left.count(), 1, 50)));
  }
}

}  // namespace tavrin::platform
