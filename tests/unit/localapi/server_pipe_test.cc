// The local API over the control pipe under Windows or Wine: the commands' client against the
// server, with the caller named by its process token.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "localapi/client.h"
#include "localapi/server.h"
#include "platform/control_socket.h"
#include "platform/windows/windows_host.h"

// After the headers that bring in Asio: it includes the lean Windows headers, without the
// "interface" macro that would break the status fields.
#include <windows.h>

namespace tavrin::localapi {
namespace {

// Who this process is to the server: the same token rule, read from our own token.
std::string ownIdentity() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  auto id = platform::TokenIdentity(token);
  CloseHandle(token);
  return id ? *id : "";
}

std::string ownUserSID() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  auto sid = platform::TokenUserSID(token);
  CloseHandle(token);
  return sid ? *sid : "";
}

constexpr const char* kChildPipeVariable = "TAVRIN_TEST_PIPE_CLIENT";

// Runs this program again as a client of the pipe at path, from a copy of our token whose
// Administrators membership is for deny only (as a non-elevated administrator has it). Its exit
// code is the reply's status, 1 when the request failed.
Result<DWORD> callFromFilteredToken(const std::string& path) {
  HANDLE own = nullptr, filtered = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY, &own)) {
    return Fail(std::string("open own token"));
  }
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD adminsLen = sizeof admins;
  CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsLen);
  SID_AND_ATTRIBUTES disable{admins, 0};
  BOOL made = CreateRestrictedToken(own, 0, 1, &disable, 0, nullptr, 0, nullptr, &filtered);
  CloseHandle(own);
  if (!made) return Fail(Format("restricted token: error %d", int64_t{GetLastError()}));
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=PipeClientChild.*";
  SetEnvironmentVariableW(platform::Widen(kChildPipeVariable).c_str(), platform::Widen(path).c_str());
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessAsUserW(filtered, exe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  DWORD err = GetLastError();
  SetEnvironmentVariableW(platform::Widen(kChildPipeVariable).c_str(), nullptr);
  CloseHandle(filtered);
  if (!started) return Fail(Format("start client: error %d", int64_t{err}));
  DWORD code = 1;
  if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

// The client half of callFromFilteredToken, run only in the child.
TEST(PipeClientChild, CallsTheServer) {
  const char* path = std::getenv(kChildPipeVariable);
  if (path == nullptr) GTEST_SKIP() << "runs as the child of FilteredTokenIsNamedByItsUser";
  auto reply = Call(path, "GET", "/status");
  std::exit(reply ? static_cast<int>(reply->status) : 1);
}

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = Format(R"(\\.\pipe\tavrin-test\localapi-%s-%d)",
                  std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()),
                  int64_t{GetCurrentProcessId()});
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  void TearDown() override {
    stop();
    log::SetSink(nullptr);
  }
  void start(const SocketOwner& owner) {
    std::vector<Route> routes = {
        {"/status", "GET", [](const Request&) {
           return Reply{RespondJSON(http::status::ok, json::Value::Map().Set("state", "connected")), {}};
         }}};
    auto made = NewLocalAPIWithRoutes(std::move(routes), path, owner);
    ASSERT_TRUE(made) << made.error().message();
    api = std::move(*made);
    serving = std::jthread([this] { served = api->Serve(); });
  }
  void stop() {
    if (!api) return;
    api->Close();
    serving.join();
    api.reset();
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(mu);
    return lines;
  }

  std::string path;
  std::unique_ptr<LocalAPI> api;
  std::jthread serving;
  Status served;
  std::mutex mu;
  std::vector<std::string> lines;
};

// The server admits this process only by what its token says: as Administrators when its
// membership is enabled, else only when its own SID is the configured account.
TEST_F(PipeServerTest, RoundTripAsThisProcess) {
  const std::string me = ownIdentity();
  ASSERT_FALSE(me.empty());
  const bool elevated = me == platform::kAdministratorsSID;
  struct Case {
    const char* name;
    std::string configured;
    unsigned status;
    std::string body;
    std::string logged;
  };
  std::vector<Case> cases = {
      {"own SID configured", me, 200, "{\"state\":\"connected\"}\n", ""},
      {"another account configured", "S-1-5-21-1-2-3-1001", elevated ? 200u : 403u,
       elevated ? "{\"state\":\"connected\"}\n" : "{\"error\":\"forbidden\"}\n",
       elevated ? "" : "[local-api] refused GET /status: account " + me + " may not control the daemon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketOwner owner;
    owner.sid = c.configured;
    start(owner);
    auto reply = Call(path, "GET", "/status");
    stop();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    const auto got = logged();
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got[0].find("[local-api] listening on " + path), std::string::npos) << got[0];
    if (c.logged.empty()) {
      EXPECT_EQ(got.size(), 1u) << got.back();
    } else {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_NE(got[1].find(c.logged), std::string::npos) << got[1];
    }
    std::lock_guard lock(mu);
    lines.clear();
  }
  ASSERT_FALSE(served);
  EXPECT_TRUE(Is(served.error(), ErrServerClosed));
}

// A filtered administrator is its user, not Administrators: a configured group lets it open
// the pipe but not past the guard; its own SID configured admits it.
TEST_F(PipeServerTest, FilteredTokenIsNamedByItsUser) {
  const std::string user = ownUserSID();
  ASSERT_FALSE(user.empty());
  struct Case {
    const char* name;
    std::string configured;
    DWORD status;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"a group it belongs to (Everyone)", "S-1-1-0", 403,
       "[local-api] refused GET /status: account " + user + " may not control the daemon"},
      {"its own SID", user, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketOwner owner;
    owner.sid = c.configured;
    start(owner);
    auto code = callFromFilteredToken(path);
    stop();
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, c.status);
    const auto got = logged();
    const bool refusalLogged = got.size() == 2 && got[1].find(c.logged) != std::string::npos;
    EXPECT_EQ(refusalLogged, !c.logged.empty()) << (got.empty() ? "" : got.back());
    std::lock_guard lock(mu);
    lines.clear();
  }
}

// Close must end a connection that waits for a request, or a daemon with an idle client
// connected would never stop.
TEST_F(PipeServerTest, CloseEndsAnIdleConnection) {
  start(SocketOwner{});
  auto idle = platform::DialControlPipe(Context::Background(), path);
  ASSERT_TRUE(idle) << idle.error().message();
  // Served once the server answers a request on another connection behind it.
  auto reply = Call(path, "GET", "/status");
  ASSERT_TRUE(reply) << reply.error().message();
  stop();
  char byte = 0;
  DWORD got = 0;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BOOL ok = ReadFile(*idle, &byte, 1, nullptr, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(*idle, &ov, &got, TRUE);
  CloseHandle(ov.hEvent);
  platform::CloseNativeHandle(*idle);
  EXPECT_FALSE(ok) << "the server's end is still open";
}

TEST_F(PipeServerTest, ClientWithoutADaemonFailsAtOnce) {
  auto reply = Call(path, "GET", "/status");
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message().find("open " + path + ": "), std::string::npos) << reply.error().message();
}

}  // namespace
}  // namespace tavrin::localapi
