/*
 * Decodes the daemon's ping reply and picks the text and the stream for the line of one attempt.
 */
#include "cli/ping_view.h"

#include "base/format.h"
#include "cli/json_fields.h"

namespace tavrin::cli {

Result<pingResponse> decodePing(const std::string& body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail(std::string("malformed JSON"));
  pingResponse r;
  // A null body decodes as an unsuccessful reply with no error, which pingAttemptLine reports as a
  // timeout.
  if (doc.is_null()) return r;
  if (!doc.is_object()) return Fail(Errorf("cannot decode %s into a ping reply", std::string(doc.type_name())));
  for (Status ok : {field(doc, "rtt_ms", r.RTTMS), field(doc, "success", r.Success), field(doc, "target", r.Target),
                    field(doc, "error", r.Error)}) {
    if (!ok) return Fail(ok.error());
  }
  return r;
}

pingLine pingAttemptLine(int attempt, const std::string& typed, const Result<std::string>& body) {
  // Request and decode failures go to stderr. A decoded reply goes to stdout, whether it succeeded
  // or not.
  if (!body) return {Format("  ping %d: %v\n", attempt, body.error()), true};
  auto r = decodePing(*body);
  if (!r) return {Format("  ping %d: invalid daemon response: %v\n", attempt, r.error()), true};
  // A success names the daemon's target and the others name the target as typed. The time is in
  // milliseconds to two places, so 3.14159 prints as 3.14.
  if (r->Success) return {Format("  reply from %s: time=%.2fms\n", r->Target, r->RTTMS), false};
  if (!r->Error.empty()) return {Format("  no reply from %s: %s\n", typed, r->Error), false};
  return {Format("  request timeout for %s\n", typed), false};
}

}  // namespace tavrin::cli
