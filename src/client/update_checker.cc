/*
 * Fetches the release-metadata document through UpdateGet, reads latest_version and download_url
 * from it, and compares the version with the running one using normalizedSemver and CompareSemver.
 * checkUpdate returns nullopt for any failure, so callers keep their previous result. Failures
 * include transport errors, a non-200 status, bad JSON, an unparseable version, or a download link
 * that is not absolute https. updateCheckerLoop runs a check at once and then on a fixed 24-hour
 * schedule, passing each successful result to store.
 */
#include "client/update_checker.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "client/semver.h"
#include "client/url.h"

namespace tavrin::client {

namespace {

// A member that is missing or null reads as empty; one of another type throws.
std::string stringMember(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return "";
  return it->get<std::string>();
}

}  // namespace

std::optional<UpdateInfo> checkUpdate(const Context& ctx, const std::string& url, const std::string& current,
                                      const UpdateClientOptions& opts) {
  auto res = UpdateGet(ctx, url, opts);
  // Any other final status fails, including a redirect without a Location header, which UpdateGet
  // returns as it stands.
  if (!res || res->status != 200) return std::nullopt;
  std::string latest_text, download_text;
  try {
    auto doc = nlohmann::json::parse(res->body);
    if (!doc.is_object()) return std::nullopt;
    latest_text = stringMember(doc, "latest_version");
    download_text = stringMember(doc, "download_url");
  } catch (const nlohmann::json::exception&) {
    // Both parse errors and members of the wrong type end up here.
    return std::nullopt;
  }
  auto [latest, latest_ok] = normalizedSemver(latest_text);
  auto [mine, mine_ok] = normalizedSemver(current);
  if (!latest_ok || !mine_ok) return std::nullopt;
  UpdateInfo info;
  // Only a strictly newer release is reported. An equal or older one gives available=false with
  // empty version and URL, and that still reaches store.
  info.available = CompareSemver(latest, mine) > 0;
  if (!info.available) return info;
  // version keeps the received text, trimmed of surrounding spaces, not the normalized form.
  info.version = std::string(TrimSpace(latest_text));
  std::string_view download = TrimSpace(download_text);
  if (!download.empty()) {
    auto u = ParseURL(download);
    // A download link the user might follow must itself be safe, or nothing is reported.
    if (!u || !IsAbsoluteHTTPSURL(*u)) return std::nullopt;
    // The link is rebuilt from its parsed parts with the scheme written in lower case. User
    // information cannot appear, because IsAbsoluteHTTPSURL refused it.
    info.download_url = "https://" + u->host + u->path + (u->raw_query.empty() ? "" : "?" + u->raw_query) +
                        (u->fragment.empty() ? "" : "#" + u->fragment);
  }
  return info;
}

void updateCheckerLoop(const Context& ctx, const std::string& url, const std::string& current,
                       const std::function<void(const UpdateInfo&)>& store, const UpdateClientOptions& opts) {
  constexpr auto kPeriod = std::chrono::hours(24);
  auto next = Context::Clock::now();
  while (true) {
    if (auto info = checkUpdate(ctx, url, current, opts)) store(*info);
    // The next target advances by exactly 24 hours from the previous one, not from when the check
    // finished, so slow checks do not shift the schedule.
    next += kPeriod;
    // A true result from WaitFor ends the loop.
    if (ctx.WaitFor(next - Context::Clock::now())) return;
  }
}

}  // namespace tavrin::client
