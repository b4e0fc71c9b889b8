// The route table in front of every endpoint: exact paths, one method each, and the guard
// that answers a wrong method before it asks who the caller is.
#pragma once

#include <boost/beast/http.hpp>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "localapi/access.h"

namespace tavrin::localapi {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A reply and what to do once it has been written (empty for most endpoints).
struct Reply {
  Response response;
  std::function<void()> afterWrite;
};

struct Route {
  std::string path;
  std::string method;
  std::function<Reply(const Request&)> handler;
};

// The one reply writer of the API: "application/json", the value and a line feed.
Response RespondJSON(http::status status, const json::Value& value);

class Router {
 public:
  Router(std::vector<Route> routes, std::set<std::string> allowed);
  // caller is the connection's record (nullptr when the connection has none).
  Reply Serve(const Request& req, const Caller* caller) const;

 private:
  std::vector<Route> routes_;
  std::set<std::string> allowed_;
};

}  // namespace tavrin::localapi
