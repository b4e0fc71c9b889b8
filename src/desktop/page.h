// The panel's single page: the HTML file built into the program and the per-run copy of it.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::desktop {

inline constexpr std::string_view kTokenPlaceholder = "{{TAVRIN_CSRF_TOKEN}}";
inline constexpr std::string_view kNoncePlaceholder = "{{TAVRIN_SCRIPT_NONCE}}";

// panel.html as it is in the source tree, placeholders included.
std::string_view PanelTemplate();

// The page with the first occurrence of each placeholder replaced; later occurrences stay
// as they are, so a value that happens to look like a placeholder is never expanded.
std::string FillPanelPage(std::string_view page, std::string_view token, std::string_view nonce);

}  // namespace tavrin::desktop
