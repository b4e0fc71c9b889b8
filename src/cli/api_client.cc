/*
 * Carries the daemon-client commands' requests over the local control socket: apiGet and apiPost
 * each make one localapi::Call to the path socketPath resolves, wrap a connection failure in an
 * error naming the daemon, and hand the reply to readAPIResponse.
 */
#include "cli/api_client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "client/state.h"
#include "localapi/client.h"

namespace tavrin::cli {

std::string socketPath() {
  auto path = client::SocketPath();
  // A missing path ends the process with status 1 instead of returning an error.
  if (!path) {
    std::fprintf(stderr, "%s", Format("Error: %v\n", path.error()).c_str());
    std::exit(1);
  }
  return *path;
}

namespace {

Result<std::string> readAPIResponse(const localapi::ClientReply& reply) {
  // Only 403 is an error; any other status, 404 or 500 included, yields its body for the caller to
  // decode.
  if (reply.status == 403) {
    return Fail(std::string(
        "the tavrin daemon does not accept this account; run it as the user the daemon was installed for, or "
        "reinstall with --control-user"));
  }
  return reply.body;
}

}  // namespace

Result<std::string> apiGet(const std::string& path) {
  auto reply = localapi::Call(socketPath(), "GET", path);
  if (!reply) return Fail(Errorf("cannot connect to tavrin daemon (is it running?): %w", reply.error()));
  return readAPIResponse(*reply);
}

Result<std::string> apiPost(const std::string& path, const std::string& body) {
  auto reply = localapi::Call(socketPath(), "POST", path, body);
  if (!reply) return Fail(Errorf("cannot connect to tavrin daemon: %w", reply.error()));
  return readAPIResponse(*reply);
}

bool printJSON(const std::string& body) {
  std::string out = body;
  // An empty body prints as a lone newline.
  if (out.empty() || out.back() != '\n') out += '\n';
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "write JSON response: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace tavrin::cli
