/*
 * Maps a failed dial error to a fixed piece of advice by searching the error message for known
 * phrases. A pin mismatch is checked first. The kCauses entries are then tried in order, and the
 * first phrase found decides the answer.
 */
#include "tlsid/explain.h"

#include <initializer_list>
#include <string_view>

#include "tlsid/pin.h"

namespace tavrin::tlsid {
namespace {

// Pairs the phrases that point to one cause with the single explanation shown for it.
struct Cause {
  // Texts of the TLS and verification layers (Go's and OpenSSL's wordings) that mean it.
  std::initializer_list<std::string_view> texts;
  std::string_view explanation;
};

constexpr std::string_view kPinExplanation =
    "the server's key does not match any --tls-pin. Either the server's identity changed (it was reinstalled, its "
    "control-tls.key was lost, or a rotation was promoted before this node was given the next pin) or something is "
    "impersonating it. Compare the fingerprint the server prints at startup; do not update the pin until you know "
    "which.";

const Cause kCauses[] = {
    {{"first record does not look like a TLS handshake", "server gave HTTP response", "wrong version number"},
     "the server did not complete a TLS handshake - it is probably an older build serving plaintext. Upgrade the "
     "server; the client will not fall back."},
    {{"certificate has expired", "certificate is not yet valid"},
     "the server's certificate is outside its validity window. Check the clock on both machines."},
    {{"certificate signed by unknown authority", "unable to get local issuer certificate",
      "unable to get issuer certificate", "self-signed certificate", "self signed certificate"},
     "the server's certificate is not signed by a CA this client trusts. For a self-hosted server use --tls-pin with "
     "the fingerprint printed at startup, not --tls-system."},
    {{"cannot validate certificate for", "is not valid for", "hostname mismatch", "IP address mismatch"},
     "the server's certificate does not cover the address you dialled. Pass --tls-server-name with a name the "
     "certificate carries, or use --tls-pin, which does not check names."},
};

}  // namespace

// The search is a plain, case-sensitive substring search. Example: a message containing
// "certificate has expired or is not yet valid" matches "certificate has expired" and gets the
// clock advice.
std::string ExplainDialError(const Error& err) {
  if (!err) return "";
  const std::string& text = err.message();
  // Searching the message also catches a mismatch that reached this point only as text, where Is
  // finds no sentinel in the chain.
  if (Is(err, ErrPinMismatch) || text.find(ErrPinMismatch.message()) != std::string::npos) {
    return std::string(kPinExplanation);
  }
  for (const Cause& cause : kCauses) {
    for (std::string_view t : cause.texts) {
      if (text.find(t) != std::string::npos) return std::string(cause.explanation);
    }
  }
  return "";
}

}  // namespace tavrin::tlsid
