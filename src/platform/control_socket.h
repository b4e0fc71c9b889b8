// What the local API's endpoint needs from the system: on Linux a Unix socket whose peer the
// kernel names; on Windows a named pipe whose client is named by its process token.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrin::platform {

struct PeerCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};

// The credentials the kernel recorded for the process that connected the stream socket fd.
Result<PeerCredentials> SocketPeerCredentials(int fd);

// Gives path to uid and gid (a negative value leaves that one unchanged).
Status ChownPath(const std::string& path, int64_t uid, int64_t gid);

// Removes the stream socket file at path when nobody answers on it, as a crashed process leaves
// it. True when a process answers: the file is then left alone. Not a socket: nothing to do.
Result<bool> ClearStaleSocket(const std::string& path);

// --- Windows control pipe. The rules are portable; the pipe itself exists only on Windows. ---

inline constexpr std::string_view kLocalSystemSID = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSID = "S-1-5-32-544";

// The pipe's access list: SYSTEM and Administrators get full access; extraSID, when given,
// may only read and write.
std::string ControlPipeSDDL(const std::optional<std::string>& extraSID);

// The WireGuard UAPI pipe of an interface, where the standard tools look for it; only
// SYSTEM and Administrators may open it (UapiPipeSDDL).
std::string UapiPipePath(std::string_view ifname);
std::string UapiPipeSDDL();

// The extra account from TAVRIN_CONTROL_SID's text: trimmed, kept only when validSID accepts it.
std::optional<std::string> OwnerCallerSID(std::optional<std::string_view> configured,
                                          const std::function<bool(const std::string&)>& validSID);

// One group of a token as the identity rule sees it (Win32 SE_GROUP_* attribute bits).
struct TokenGroup {
  std::string sid;
  uint32_t attributes = 0;
};
inline constexpr uint32_t kGroupEnabled = 0x4;
inline constexpr uint32_t kGroupUseForDenyOnly = 0x10;

// LocalSystem stays itself; a user whose Administrators membership is enabled and not
// deny-only (an elevated administrator) counts as Administrators; anyone else as the user.
std::string CallerIdentity(const std::string& userSID, const std::vector<TokenGroup>& groups);

// A Win32 HANDLE, opaque so that no system header leaks out of the platform layer.
using NativeHandle = void*;

// Whether text is a SID string the system accepts.
bool ValidSID(const std::string& text);

// The pipe server's end: owns the pipe name from Listen on, so a second daemon cannot take it.
// It serves the control pipe and any other protected pipe (ListenWithAccess).
class ControlPipeListener {
 public:
  ~ControlPipeListener();
  ControlPipeListener(const ControlPipeListener&) = delete;
  ControlPipeListener& operator=(const ControlPipeListener&) = delete;

  // The first instance of the pipe at path, local clients only, byte mode, with the access
  // list of ControlPipeSDDL(extraSID).
  static Result<std::unique_ptr<ControlPipeListener>> Listen(const std::string& path,
                                                             const std::optional<std::string>& extraSID);
  // The same with the access list sddl; `what` names the pipe in errors.
  static Result<std::unique_ptr<ControlPipeListener>> ListenWithAccess(const std::string& path,
                                                                       const std::string& sddl,
                                                                       std::string_view what);
  // Waits for the next client and hands over its connected pipe (opened for overlapped I/O);
  // the caller closes it with CloseNativeHandle. Fails with ErrPipeListenerClosed after Close.
  Result<NativeHandle> Accept();
  // Ends a waiting Accept and every later one; callable from any thread.
  void Close();

  struct Impl;

 private:
  explicit ControlPipeListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

extern const Error ErrPipeListenerClosed;  // "control pipe listener closed"

void CloseNativeHandle(NativeHandle h);

// The process id of the client connected to the server end pipe.
Result<uint32_t> PipeClientProcessId(NativeHandle pipe);
// The caller's SID string behind a connected pipe, from the client process's token.
Result<std::string> PipeClientIdentity(NativeHandle pipe);
// The identity of a token opened with TOKEN_QUERY (CallerIdentity over its user and groups).
Result<std::string> TokenIdentity(NativeHandle token);
// The user and groups of a token, as TokenIdentity reads them.
Result<std::string> TokenUserSID(NativeHandle token);
Result<std::vector<TokenGroup>> TokenGroups(NativeHandle token);

// Opens the client end of the pipe at path (overlapped I/O), waiting while every instance is
// busy, until ctx ends or, when ctx has no deadline, for 5 seconds.
Result<NativeHandle> DialControlPipe(const Context& ctx, const std::string& path);

}  // namespace tavrin::platform
