// Secrets kept for checking only (the administrator key, pre-auth keys): a random salt and
// the HMAC-SHA256 of the secret under it, as "hmac-sha256$<salt hex>$<digest hex>".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::devcontrol {

Result<std::string> HashSecret(std::string_view secret);
// Whether offered is the secret behind hash, compared in constant time; an empty offer or a
// malformed hash matches nothing.
bool SecretMatches(std::string_view hash, std::string_view offered);

}  // namespace tavrin::devcontrol
