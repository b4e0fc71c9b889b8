/*
 * Decodes the administration API's node list and route-change replies into nodeRow values. It
 * prints them as tables or as one JSON line, and parses the mixed positional and flag grammar of
 * `node routes`. Route lists stay optional from decoding to output. A missing or null list is
 * written back as null in JSON, while the tables treat it as empty through orEmpty.
 */
#include "cli/node_view.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/netip.h"
#include "base/table.h"
#include "cli/json_fields.h"

namespace tavrin::cli {
namespace {

// A present list is engaged even when it is empty, so [] and null stay apart. Any non-string
// element fails the whole key.
Status routesField(const nlohmann::json& obj, const char* key, routeList& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(Errorf("key %q: %s is not a list", std::string(key), std::string(it->type_name())));
  // emplace starts from an empty vector and drops anything out held before.
  out.emplace();
  for (const auto& r : *it) {
    if (!r.is_string()) return Fail(Errorf("key %q: %s is not a string", std::string(key), std::string(r.type_name())));
    out->push_back(r.get<std::string>());
  }
  return {};
}

// A static empty vector lets callers hold a reference whether or not the list is present.
const std::vector<std::string>& orEmpty(const routeList& l) {
  static const std::vector<std::string> kNone;
  return l ? *l : kNone;
}

json::Value listValue(const routeList& l) { return l ? json::Value(*l) : json::Value(nullptr); }

}  // namespace

Result<std::vector<nodeRow>> decodeNodes(const std::string& body) {
  // The keys are the API's PascalCase names, unlike the snake_case ones in the route-change reply.
  return decodeList<nodeRow>(body, [](const nlohmann::json& el, nodeRow& n) -> Status {
    for (Status ok : {field(el, "ID", n.ID), field(el, "Hostname", n.Hostname), field(el, "IPAddress", n.IPAddress),
                      field(el, "Approved", n.Approved), routesField(el, "AdvertisedRoutes", n.AdvertisedRoutes),
                      routesField(el, "ApprovedRoutes", n.ApprovedRoutes)}) {
      if (!ok) return ok;
    }
    return {};
  });
}

Status decodeRouteChange(const std::string& body, nodeRow& into) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail(std::string("malformed JSON"));
  if (!doc.is_object()) return Fail(Errorf("cannot decode %s into the route lists", std::string(doc.type_name())));
  // Both lists are cleared first, so a key missing from the reply reads as null instead of keeping
  // the node's earlier list.
  into.AdvertisedRoutes.reset();
  into.ApprovedRoutes.reset();
  if (auto ok = routesField(doc, "advertised_routes", into.AdvertisedRoutes); !ok) return ok;
  return routesField(doc, "approved_routes", into.ApprovedRoutes);
}

bool looksLikeIP(const std::string& s) { return netip::Addr::Parse(s).has_value(); }

// For example, advertised [a,b,c] with approved [a] gives "a +2 pending". Advertised [a,b] with
// nothing approved gives "(none approved) +2 pending".
std::string routesSummary(const nodeRow& n) {
  const auto& advertised = orEmpty(n.AdvertisedRoutes);
  const auto& approved = orEmpty(n.ApprovedRoutes);
  if (advertised.empty()) return "-";
  std::string out;
  for (const auto& r : approved) out += (out.empty() ? "" : ",") + r;
  if (approved.empty()) out = "(none approved)";
  if (advertised.size() > approved.size()) out += Format(" +%d pending", static_cast<int>(advertised.size() - approved.size()));
  return out;
}

std::string formatNodeList(const std::vector<nodeRow>& nodes) {
  std::string t = "IP\tHOSTNAME\tAPPROVED\tID\tROUTES\n";
  for (const auto& n : nodes) {
    t += n.IPAddress + "\t" + n.Hostname + "\t" + (n.Approved ? "true" : "false") + "\t" + n.ID + "\t" +
         routesSummary(n) + "\n";
  }
  return AlignColumns(t);
}

std::string formatNodeRoutes(bool asJSON, const nodeRow& n) {
  if (asJSON) {
    json::Value v = json::Value::Map();
    v.Set("advertised_routes", listValue(n.AdvertisedRoutes))
        .Set("approved_routes", listValue(n.ApprovedRoutes))
        .Set("hostname", n.Hostname)
        .Set("id", n.ID)
        .Set("ip", n.IPAddress);
    return json::EncodeLine(v);
  }
  const auto& advertised = orEmpty(n.AdvertisedRoutes);
  const auto& approved = orEmpty(n.ApprovedRoutes);
  if (advertised.empty()) return Format("%s (%s) advertises no routes.\n", n.Hostname, n.IPAddress);
  std::string t = "ROUTE\tSTATE\n";
  for (const auto& r : advertised) {
    // A route counts as approved only when the exact same string is in the approved list.
    bool on = std::find(approved.begin(), approved.end(), r) != approved.end();
    t += r + "\t" + (on ? "approved" : "pending approval") + "\n";
  }
  return AlignColumns(t);
}

void defineNodeRoutesFlags(FlagSet& fs, nodeRoutesFlags& f) {
  registerAdminFlags(fs, f.admin);
  fs.StringVar(&f.approve, "approve", "", "Approve these advertised routes, comma-separated");
  fs.StringVar(&f.reject, "reject", "", "Withdraw the approval of these routes, comma-separated");
  fs.BoolVar(&f.json, "json", false, "Print the result as JSON");
}

// Parses in two passes because the flag parser stops at the first positional argument; flags given
// after the target are parsed again from there.
Result<nodeRoutesArgs> parseNodeRoutesArgs(const Args& args, nodeRoutesFlags& f, std::ostream& out) {
  FlagSet fs("node routes");
  fs.SetOutput(out);
  defineNodeRoutesFlags(fs, f);
  if (auto ok = fs.Parse(args); !ok) return Fail(ok.error());

  Args pos = fs.Args();
  nodeRoutesArgs a;
  if (!pos.empty() && (pos[0] == "approve" || pos[0] == "reject")) {
    a.verb = pos[0];
    pos.erase(pos.begin());
  }
  if (pos.empty()) {
    return Fail(std::string("usage: tavrin node routes [approve|reject] <ip|hostname|id> [cidr,...]\n"
                            "       tavrin node routes <ip|hostname|id> --approve <cidr,...> | --reject <cidr,...>"));
  }
  a.target = pos[0];
  if (pos.size() > 1 && pos[1].starts_with("-")) {
    if (auto ok = fs.Parse(Args(pos.begin() + 1, pos.end())); !ok) return Fail(ok.error());
    pos.resize(1);
    pos.insert(pos.end(), fs.Args().begin(), fs.Args().end());
  }
  // Giving both flags is refused, and a positional verb must agree with the flag: `approve web
  // --reject x` fails.
  if (!f.approve.empty() && !f.reject.empty()) return Fail(std::string("give --approve or --reject, not both"));
  if (f.approve.empty() && f.reject.empty()) {
    // With neither a flag nor a verb the command lists, and any routes given positionally are
    // ignored.
    if (a.verb.empty()) return a;
    // A positional verb needs the routes as the argument after the target.
    if (pos.size() < 2) return Fail(Format("give the routes to %s, comma-separated", a.verb));
    a.routes = pos[1];
    return a;
  }
  std::string flag = f.approve.empty() ? "reject" : "approve";
  if (!a.verb.empty() && a.verb != flag) return Fail(Format("%s and --%s contradict each other", a.verb, flag));
  a.verb = flag;
  a.routes = flag == "approve" ? f.approve : f.reject;
  return a;
}

// For example, the ID "n 1" with the verb approve gives "/api/v1/nodes/<escaped n
// 1>/routes/approve" followed by the mesh query.
std::string nodeRoutesPath(const adminFlags& f, const std::string& id, const std::string& verb) {
  return "/api/v1/nodes/" + pathEscape(id) + "/routes/" + verb + f.meshQuery();
}

}  // namespace tavrin::cli
