// The control pipe under Windows or Wine: its access list, bytes both ways, and who the
// server sees on the other end.
#include <windows.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "platform/control_socket.h"
#include "platform/windows/windows_host.h"

namespace tavrin::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds the process ID to the name so that test runs in parallel never share a pipe; "close" in
// process 1234 gives \\.\pipe\tavrin-test\close-1234.
std::string uniquePipe(std::string_view name) {
  return Format(R"(\\.\pipe\tavrin-test\%s-%d)", std::string(name), int64_t{GetCurrentProcessId()});
}

// Blocking transfer on a handle opened for overlapped I/O.
bool transfer(HANDLE h, void* data, DWORD len, bool write) {
  OVERLAPPED ov{};
  // The event is manual-reset and starts unsignaled, which is what GetOverlappedResult needs to
  // wait on it for this one operation.
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BOOL ok = write ? WriteFile(h, data, len, nullptr, &ov) : ReadFile(h, data, len, nullptr, &ov);
  DWORD done = 0;
  // Both an immediate success and ERROR_IO_PENDING are finished through GetOverlappedResult with
  // wait TRUE, which blocks until the I/O ends and fills done. Any other error leaves ok false and
  // done at 0.
  if (ok || GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &done, TRUE);
  CloseHandle(ov.hEvent);
  // A short transfer counts as a failure, so a 5-byte read that gets 3 bytes returns false.
  return ok && done == len;
}

// Only Wine's ntdll exports wine_get_version, so finding it tells the tests to skip behaviour Wine
// does not copy.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// A DACL as the system stores it: whether it is protected, and each entry's type, mask and SID.
struct Dacl {
  // Stays false when the SDDL does not convert or holds no DACL, so callers assert on it before
  // trusting the other fields.
  bool parsed = false;
  bool isProtected = false;
  // One tuple per ACE in ACL order: ACE type, access mask, and the SID as a string, or "?" if it
  // cannot be rendered.
  std::vector<std::tuple<int, DWORD, std::string>> entries;
  std::string text;  // the system's own rendering back to SDDL
};

Dacl decode(const std::string& sddl) {
  Dacl d;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    // A rejected SDDL string comes back as an empty Dacl with parsed false.
    return d;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  // A DACL that is absent, or present but null, leaves parsed false rather than being read as an
  // empty list.
  if (GetSecurityDescriptorControl(sd, &control, &revision) &&
      GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted) && present && acl != nullptr) {
    d.parsed = true;
    d.isProtected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      // If GetAce fails, the loop stops and keeps the entries read so far, so the comparison
      // against the expected list fails visibly.
      if (!GetAce(acl, i, reinterpret_cast<void**>(&ace))) break;
      wchar_t* sid = nullptr;
      // The SID is read in place from the ACE's SidStart, where the ACCESS_ALLOWED_ACE layout puts
      // it after the header and mask.
      ConvertSidToStringSidW(&ace->SidStart, &sid);
      d.entries.emplace_back(ace->Header.AceType, ace->Mask, sid ? Narrow(sid) : "?");
      LocalFree(sid);
    }
    wchar_t* text = nullptr;
    // Only the DACL is written back, so d.text can be decoded again and compared entry by entry.
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
      d.text = Narrow(text);
      LocalFree(text);
    }
  }
  // The descriptor from ConvertStringSecurityDescriptorToSecurityDescriptorW is a LocalAlloc
  // block, freed here on every path after a successful conversion.
  LocalFree(sd);
  return d;
}

TEST(ControlPipeSecurity, SDDLBecomesTheExpectedProtectedDACL) {
  using Entry = std::tuple<int, DWORD, std::string>;
  // LocalSystem and the built-in Administrators group get full access in every case.
  const Entry system{ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL, "S-1-5-18"};
  const Entry admins{ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL, "S-1-5-32-544"};
  struct Case {
    std::optional<std::string> extra;
    std::vector<Entry> want;
  };
  // Without an extra SID the list holds just the two fixed entries. With one, a read-and-write
  // entry for that SID follows them.
  const Case cases[] = {
      {std::nullopt, {system, admins}},
      {"S-1-5-21-1-2-3-1001",
       {system, admins, {ACCESS_ALLOWED_ACE_TYPE, GENERIC_READ | GENERIC_WRITE, "S-1-5-21-1-2-3-1001"}}},
  };
  for (const Case& c : cases) {
    const std::string sddl = ControlPipeSDDL(c.extra);
    Dacl d = decode(sddl);
    ASSERT_TRUE(d.parsed) << sddl;
    // Protected means the pipe does not inherit entries from a parent, so the list holds only what
    // the SDDL names.
    EXPECT_TRUE(d.isProtected) << sddl;
    EXPECT_EQ(d.entries, c.want) << sddl;
    // Rendered back, the text parses to the same list (the order of GR and GW may differ).
    EXPECT_EQ(decode(d.text).entries, c.want) << d.text;
  }
}

TEST(ControlPipeSecurity, SIDValidationMatchesTheSystem) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The fifth case is a valid SID followed by more SDDL text; if it passed, it would add an entry
  // of its own to the pipe's access list. "1-5-18" lacks the S- prefix.
  const Case cases[] = {
      {"S-1-5-18", true},        {"S-1-5-21-1-2-3-1001", true}, {"", false},
      {"not a sid", false},      {"S-1-5-18)(A;;GA;;;WD", false}, {"1-5-18", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidSID(c.text), c.valid) << c.text;
  // Surrounding spaces are trimmed before the check, so the padded SID comes back bare.
  auto sid = OwnerCallerSID("  S-1-5-21-1-2-3-1001 ", ValidSID);
  EXPECT_EQ(sid, "S-1-5-21-1-2-3-1001");
  // A SID that fails the check gives nullopt, not an error.
  EXPECT_EQ(OwnerCallerSID("S-1-5-18)(A;;GA;;;WD", ValidSID), std::nullopt);
}

TEST(ControlPipeListener, AnAccessListTheSystemRefusesFailsTheListen) {
  // The invalid SID makes building the access list fail, and Listen reports it before any pipe is
  // created.
  auto l = ControlPipeListener::Listen(uniquePipe("bad-acl"), "not a sid");
  ASSERT_FALSE(l.has_value());
  EXPECT_THAT(l.error().message(), StartsWith("build control pipe ACL: "));
}

TEST(ControlPipeListener, CarriesBytesBothWaysAndNamesTheClientProcess) {
  const std::string path = uniquePipe("round-trip");
  auto listener = ControlPipeListener::Listen(path, std::nullopt);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();

  // Starts as an error so that, if Accept fails and the thread returns early, the later asserts
  // print "not accepted".
  Result<uint32_t> pid = Fail(std::string("not accepted"));
  Result<std::string> identity = Fail(std::string("not accepted"));
  // Sized to the client's 5-byte "ping?" so the read compares whole.
  std::string request(5, '\0');
  bool served = false;
  std::jthread server([&] {
    // Client PID and identity are queried right after Accept, while the client is still connected.
    auto conn = (*listener)->Accept();
    if (!conn) return;
    pid = PipeClientProcessId(*conn);
    identity = PipeClientIdentity(*conn);
    char reply[] = "pong!";
    // Reads first and then writes, the mirror of the client's write-then-read order. Since each
    // transfer blocks until complete, the reverse order on both sides would deadlock.
    served = transfer(*conn, request.data(), 5, false) && transfer(*conn, reply, 5, true);
    CloseNativeHandle(*conn);
  });
  // Destroyed before server: a failed assertion below must not leave Accept waiting.
  struct StopOnExit {
    ControlPipeListener& l;
    // Close ends a waiting Accept (see CloseEndsAWaitingAccept), so the jthread's join in its
    // destructor can return.
    ~StopOnExit() { l.Close(); }
  } stop{**listener};

  // A background context has no deadline, so the dial waits as long as the pipe exists but is
  // busy.
  auto client = DialControlPipe(Context::Background(), path);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  char ping[] = "ping?";
  std::string reply(5, '\0');
  EXPECT_TRUE(transfer(*client, ping, 5, true));
  EXPECT_TRUE(transfer(*client, reply.data(), 5, false));
  // Joining before reading pid, identity and served makes the server thread's writes visible here.
  server.join();
  CloseNativeHandle(*client);

  EXPECT_TRUE(served);
  EXPECT_EQ(request, "ping?");
  EXPECT_EQ(reply, "pong!");
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  // Client and server run in this one process, so the client PID is our own.
  EXPECT_EQ(*pid, GetCurrentProcessId());

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // The client is this process, so the identity the server saw must equal the one read from our
  // own token.
  auto own = TokenIdentity(token);
  CloseHandle(token);
  ASSERT_TRUE(identity.has_value()) << identity.error().message();
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_EQ(*identity, *own);
}

// Each Accept leaves a fresh instance listening, so clients do not have to queue.
TEST(ControlPipeListener, ServesSeveralClientsAtOnce) {
  const std::string path = uniquePipe("several");
  auto listener = ControlPipeListener::Listen(path, std::nullopt);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  // Filled only by the server thread and read after it is joined.
  std::vector<NativeHandle> served;
  std::jthread server([&] {
    for (int i = 0; i < 3; ++i) {
      auto conn = (*listener)->Accept();
      // If Close stops Accept early, the thread ends and the size check below fails instead of
      // hanging.
      if (!conn) return;
      served.push_back(*conn);
    }
  });
  struct StopOnExit {
    ControlPipeListener& l;
    ~StopOnExit() { l.Close(); }
  } stop{**listener};
  std::vector<NativeHandle> clients;
  for (int i = 0; i < 3; ++i) {
    // Each dial succeeds without waiting for the next Accept, because the previous Accept already
    // left a fresh instance listening.
    auto c = DialControlPipe(Context::Background(), path);
    ASSERT_TRUE(c.has_value()) << i << ": " << c.error().message();
    clients.push_back(*c);
  }
  server.join();
  ASSERT_EQ(served.size(), clients.size());
  // Each server end reaches its own client. The pipe has no buffer: a write completes when read.
  for (size_t i = 0; i < clients.size(); ++i) {
    // A distinct byte per pair ('a', 'b', 'c') shows a crossed pairing as a wrong byte.
    char b = static_cast<char>('a' + i);
    bool written = false;
    // b and i are captured by reference; this is valid because the writer is joined before the
    // iteration ends.
    std::jthread writer([&] { written = transfer(served[i], &b, 1, true); });
    char got = 0;
    EXPECT_TRUE(transfer(clients[i], &got, 1, false));
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(got, b);
  }
  // The handles are plain native handles that nothing closes for us, so each one is closed here.
  for (NativeHandle h : served) CloseNativeHandle(h);
  for (NativeHandle h : clients) CloseNativeHandle(h);
}

TEST(ControlPipeListener, ClientThatLeftBeforeAcceptDoesNotEndIt) {
  const std::string path = uniquePipe("gone");
  auto listener = ControlPipeListener::Listen(path, std::nullopt);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  // This client connects and hangs up before any Accept, leaving a dead instance behind.
  auto gone = DialControlPipe(Context::Background(), path);
  ASSERT_TRUE(gone.has_value()) << gone.error().message();
  CloseNativeHandle(*gone);

  Result<NativeHandle> accepted = Fail(std::string("not accepted"));
  // Accept has to pass over the dead instance and wait for a live client rather than return an
  // error.
  std::jthread server([&] { accepted = (*listener)->Accept(); });
  auto stays = DialControlPipe(Context::Background(), path);
  // If the second dial fails, Close ends the pending Accept so that join cannot hang.
  if (!stays) (*listener)->Close();
  server.join();
  ASSERT_TRUE(stays.has_value()) << stays.error().message();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  char b = 'x', got = 0;
  // The write completes only when read, so it runs on its own thread while this thread reads.
  std::jthread writer([&] { transfer(*stays, &b, 1, true); });
  EXPECT_TRUE(transfer(*accepted, &got, 1, false));
  writer.join();
  EXPECT_EQ(got, 'x');
  CloseNativeHandle(*accepted);
  CloseNativeHandle(*stays);
}

TEST(ControlPipeListener, CloseEndsAWaitingAccept) {
  auto listener = ControlPipeListener::Listen(uniquePipe("close"), std::nullopt);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  // Starts as a value, so a failed result can only come from Accept.
  Result<NativeHandle> accepted = nullptr;
  std::jthread server([&] { accepted = (*listener)->Accept(); });
  Sleep(100);  // lets Accept start waiting; a Close before that must end it just the same
  (*listener)->Close();
  server.join();
  ASSERT_FALSE(accepted.has_value());
  EXPECT_TRUE(Is(accepted.error(), ErrPipeListenerClosed));
  // Once closed, a new Accept fails at once with the same error instead of waiting.
  EXPECT_TRUE(Is((*listener)->Accept().error(), ErrPipeListenerClosed));
}

TEST(ControlPipeListener, OnlyTheFirstInstanceClaimsTheName) {
  for (bool first : {true, false}) {
    // first selects the mode set for the listener's first instance; later instances use false.
    PipeModes m = controlPipeModes(first);
    EXPECT_EQ((m.open & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0, first);
    // Masked, so other open flags may be present; only duplex and overlapped are required.
    EXPECT_EQ(m.open & (PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED), DWORD{PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED});
    // Byte mode with blocking waits, refusing clients from other machines.
    EXPECT_EQ(m.pipe, DWORD{PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS});
  }
}

TEST(ControlPipeListener, PipeNameHeldByAnotherListenerIsRefused) {
  if (underWine()) GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE";
  const std::string path = uniquePipe("first-instance");
  auto first = ControlPipeListener::Listen(path, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The first instance flag makes a second listener on a held name fail instead of quietly sharing
  // it.
  auto second = ControlPipeListener::Listen(path, std::nullopt);
  ASSERT_FALSE(second.has_value());
  // The message names the path and hints that another daemon holds it.
  EXPECT_THAT(second.error().message(), HasSubstr(path + " (is another tavrin running?): "));
}

// A token's identity against the system's own answers: the account name looked up to a SID,
// and CheckTokenMembership for an enabled Administrators group.
TEST(TokenIdentity, CurrentProcessTokenMatchesTheSystemsView) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // All three queries run before the token is closed below.
  auto user = TokenUserSID(token);
  auto groups = TokenGroups(token);
  auto identity = TokenIdentity(token);
  CloseHandle(token);
  ASSERT_TRUE(user.has_value()) << user.error().message();
  ASSERT_TRUE(groups.has_value()) << groups.error().message();
  ASSERT_TRUE(identity.has_value()) << identity.error().message();

  wchar_t name[256];
  DWORD nameLen = 256;
  ASSERT_TRUE(GetUserNameW(name, &nameLen));
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidLen = sizeof sid;
  wchar_t domain[256];
  DWORD domainLen = 256;
  SID_NAME_USE use;
  // Looks up the current account's SID through the name, a path that does not use the token.
  ASSERT_TRUE(LookupAccountNameW(nullptr, name, sid, &sidLen, domain, &domainLen, &use));
  wchar_t* sidText = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(sid, &sidText));
  EXPECT_EQ(*user, Narrow(sidText));
  LocalFree(sidText);

  bool everyone = false;
  // S-1-1-0 must be present with the enabled bit set; present but disabled does not count.
  for (const TokenGroup& g : *groups) everyone |= g.sid == "S-1-1-0" && (g.attributes & kGroupEnabled) != 0;
  EXPECT_TRUE(everyone) << "no enabled Everyone group among the token's groups";

  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD adminsLen = sizeof admins;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsLen));
  BOOL member = FALSE;
  // A null token makes CheckTokenMembership test the caller's own token, counting only enabled
  // groups.
  ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
  // An elevated member of Administrators is identified by the Administrators SID, and anyone else
  // by their user SID.
  EXPECT_EQ(*identity, member ? std::string(kAdministratorsSID) : *user);
}

TEST(DialControlPipe, MissingPipeFailsAtOnce) {
  // No server has created this name, so the dial fails at once instead of waiting.
  auto h = DialControlPipe(Context::Background(), uniquePipe("nobody"));
  ASSERT_FALSE(h.has_value());
  EXPECT_THAT(h.error().message(), StartsWith("open " + uniquePipe("nobody") + ": "));
}

// A pipe with one instance, held by a first client.
struct BusyPipe {
  HANDLE server = INVALID_HANDLE_VALUE;
  HANDLE holder = INVALID_HANDLE_VALUE;
  explicit BusyPipe(const std::string& path) {
    // One instance at most, blocking and not overlapped, so a single client fills the pipe.
    server = CreateNamedPipeW(Widen(path).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0,
                              nullptr);
    // The holder takes the only instance, so a later open sees the pipe busy.
    holder = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  ~BusyPipe() {
    // The client end is closed before the server end.
    CloseNativeHandle(holder);
    CloseNativeHandle(server);
  }
};

TEST(DialControlPipe, BusyPipeWaitsUntilTheContextEnds) {
  const std::string path = uniquePipe("busy");
  BusyPipe busy(path);
  ASSERT_NE(busy.holder, INVALID_HANDLE_VALUE);
  // 300 ms is the longest the dial may wait for an instance that never frees.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto h = DialControlPipe(ctx, path);
  // Cancelled only after the dial returns, so the deadline, not the cancel, must be what stopped
  // it.
  cancel();
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(Is(h.error(), ErrDeadlineExceeded)) << h.error().message();
}

TEST(DialControlPipe, BusyPipeIsDialedOnceAnInstanceFrees) {
  const std::string path = uniquePipe("frees");
  BusyPipe busy(path);
  ASSERT_NE(busy.holder, INVALID_HANDLE_VALUE);
  std::jthread server([&] {
    // The delay lets the dial below start waiting on the busy pipe first.
    Sleep(200);
    // Exchanged so that BusyPipe's destructor does not close the same handle again.
    CloseNativeHandle(std::exchange(busy.holder, INVALID_HANDLE_VALUE));
    // Disconnecting frees the single instance for a new client.
    DisconnectNamedPipe(busy.server);
    ConnectNamedPipe(busy.server, nullptr);  // returns once the waiting dial connects
  });
  auto h = DialControlPipe(Context::Background(), path);
  // If the dial failed, a throwaway connection lets ConnectNamedPipe return so that join cannot
  // hang.
  if (!h) CloseNativeHandle(CreateFileW(Widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  server.join();
  ASSERT_TRUE(h.has_value()) << h.error().message();
  CloseNativeHandle(*h);
}

}  // namespace
}  // namespace tavrin::platform
