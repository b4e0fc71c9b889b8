/*
 * Copies the panel template and fills in the token, then the nonce, each at the first place its
 * placeholder appears; when a placeholder is absent, the text stays as it was.
 */
#include "desktop/page.h"

namespace tavrin::desktop {
namespace {

void replaceFirst(std::string& text, std::string_view placeholder, std::string_view value) {
  if (const size_t at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string FillPanelPage(std::string_view page, std::string_view token, std::string_view nonce) {
  std::string out(page);
  replaceFirst(out, kTokenPlaceholder, token);
  replaceFirst(out, kNoncePlaceholder, nonce);
  return out;
}

}  // namespace tavrin::desktop
