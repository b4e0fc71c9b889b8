/*
 * Tests how Router::Serve settles each request: the path is matched exactly first, so an unknown
 * path is a 404 for any caller, with no log line; then the method, so a wrong method is a 405 with
 * an Allow header, still before anyone is checked; only then the caller. The caller is compared
 * with the admitted identities, and each refusal is a 403 whose log line names the cause while the
 * body stays generic. Each case also checks that 404 bodies are plain text and every other reply
 * is JSON.
 */
#include "localapi/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace tavrin::localapi {
namespace {

// One GET and one POST route whose handlers only say they ran.
Router testRouter() {
  // Builds a handler that echoes the given name, so the reply body shows which route ran; name
  // points to a string literal, so the capture stays valid.
  auto ran = [](const char* name) {
    return [name](const Request&) { return Reply{RespondJSON(http::status::ok, json::Value::Map().Set("ran", name)), {}}; };
  };
  // The third argument holds the admitted identities: a uid, a second uid and a SID. Any caller
  // whose identity is not among them is refused.
  return Router({{"/status", "GET", ran("status")}, {"/down", "POST", ran("down")}}, {"0", "1000", "S-1-5-18"});
}

struct Case {
  const char* name;
  std::string method;
  std::string target;
  // A present Caller with no identity differs from nullopt: it has an error, which is logged after
  // "cannot identify caller:".
  std::optional<Caller> caller;  // nullopt: the connection has no caller record
  unsigned status;
  std::string body;
  // Filled only for 405 cases, where the header lists the one method the path accepts.
  std::string allow;    // expected "Allow" header, empty for none
  std::string logged;   // expected log line, empty for none
};

TEST(RouterTest, MethodPathAndCallerMatrix) {
  const Caller root{"0", {}};
  const Caller owner{"1000", {}};
  const Caller stranger{"4242", {}};
  const Caller system{"S-1-5-18", {}};
  const Caller windowsUser{"S-1-5-21-1-2-3-1001", {}};
  // No identity but an error: the refusal log line repeats this error text word for word.
  const Caller unknown{std::nullopt, Error("SO_PEERCRED: bad file descriptor")};
  const Caller gone{std::nullopt, Error("open client process 4242: The parameter is incorrect.")};
  const std::vector<Case> cases = {
      {"root reads status", "GET", "/status", root, 200, "{\"ran\":\"status\"}\n", "", ""},
      {"configured account posts", "POST", "/down", owner, 200, "{\"ran\":\"down\"}\n", "", ""},
      {"query string is ignored", "GET", "/status?verbose=1", root, 200, "{\"ran\":\"status\"}\n", "", ""},
      {"stranger is refused", "GET", "/status", stranger, 403, "{\"error\":\"forbidden\"}\n", "",
       "[local-api] refused GET /status: account 4242 may not control the daemon"},
      {"unidentified caller is refused", "POST", "/down", unknown, 403, "{\"error\":\"forbidden\"}\n", "",
       "[local-api] refused POST /down: cannot identify caller: SO_PEERCRED: bad file descriptor"},
      {"admitted SID reads status", "GET", "/status", system, 200, "{\"ran\":\"status\"}\n", "", ""},
      {"SID not admitted is named in the log", "POST", "/down", windowsUser, 403, "{\"error\":\"forbidden\"}\n", "",
       "[local-api] refused POST /down: account S-1-5-21-1-2-3-1001 may not control the daemon"},
      {"pipe client that cannot be identified is refused", "GET", "/status", gone, 403,
       "{\"error\":\"forbidden\"}\n", "",
       "[local-api] refused GET /status: cannot identify caller: open client process 4242: The parameter is incorrect."},
      {"connection without record is refused", "GET", "/status", std::nullopt, 403, "{\"error\":\"forbidden\"}\n",
       "", "[local-api] refused GET /status: connection carries no peer credentials"},
      {"wrong method before authorization", "POST", "/status", stranger, 405,
       "{\"error\":\"method not allowed\"}\n", "GET", ""},
      {"GET to a POST route", "GET", "/down", root, 405, "{\"error\":\"method not allowed\"}\n", "POST", ""},
      {"HEAD is not GET", "HEAD", "/status", root, 405, "{\"error\":\"method not allowed\"}\n", "GET", ""},
      {"method case matters", "get", "/status", root, 405, "{\"error\":\"method not allowed\"}\n", "GET", ""},
      {"unknown path, stranger, no log", "GET", "/secret", stranger, 404, "404 page not found\n", "", ""},
      {"no prefix match", "GET", "/status/extra", root, 404, "404 page not found\n", "", ""},
      {"trailing slash is another path", "GET", "/status/", root, 404, "404 page not found\n", "", ""},
  };
  const Router router = testRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    // Only refusals write to the log in these cases, so the captured count must be 0 or exactly 1.
    log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
    Request req;
    req.method_string(c.method);
    req.target(c.target);
    // nullptr plays a connection that carries no peer credentials at all, which is not the same as
    // an unknown caller.
    Reply reply = router.Serve(req, c.caller ? &*c.caller : nullptr);
    // Reset before the checks: a failing ASSERT returns early, and a sink left in place would hold
    // a reference to this iteration's lines after they are gone.
    log::SetSink(nullptr);
    EXPECT_EQ(reply.response.result_int(), c.status);
    EXPECT_EQ(reply.response.body(), c.body);
    // A missing header reads back as an empty string, which matches the empty allow field.
    EXPECT_EQ(std::string(reply.response[http::field::allow]), c.allow);
    if (c.logged.empty()) {
      // The streamed message is only built when the check fails, so front() never runs on an empty
      // vector.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
      // The account shows only in the log; the body of a refusal is always the bare "forbidden"
      // error.
      EXPECT_EQ(reply.response.body().find("account"), std::string::npos);
    }
    const std::string type(reply.response[http::field::content_type]);
    // Only the 404 is plain text; 403 and 405 are JSON errors like the handlers' replies.
    EXPECT_EQ(type, c.status == 404 ? "text/plain; charset=utf-8" : "application/json");
  }
}

}  // namespace
}  // namespace tavrin::localapi
