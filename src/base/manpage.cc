/*
 * Builds man-macro source from ManPage and ManSection. RenderMan writes the .TH header, NAME,
 * SYNOPSIS and DESCRIPTION, then each section through section, which joins paragraphs for prose
 * and flagList for option entries. All page text passes through RoffText first.
 */
#include "base/manpage.h"

#include <cctype>
#include <cstdio>
#include <fstream>

#include "base/format.h"
#include "base/utf8.h"

namespace tavrin {
namespace {

// Paragraphs from text: each blank-line-separated block after a .PP, filled; indented lines
// (tables, examples) kept as they are.
std::string paragraphs(const std::string& text) {
  std::string out;
  bool open = false, verbatim = false;
  size_t start = 0;
  // The <= bound also visits the piece after the last line feed, so a final line without one is
  // kept. For a, indented x, blank, b the output is .PP, a, .nf, the indented x, .fi, .PP, b.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    // Any unindented line, a blank one included, closes a no-fill block before it is written.
    if (verbatim && !indented) {
      out += ".fi\n";
      verbatim = false;
    }
    if (line.empty()) {
      open = false;
    } else {
      if (!open) out += ".PP\n";
      open = true;
      if (indented && !verbatim) {
        out += ".nf\n";
        verbatim = true;
      }
      // Escaping each line on its own lets RoffText protect a leading dot or apostrophe on every
      // line.
      out += RoffText(line) + "\n";
    }
    start = end + 1;
  }
  if (verbatim) out += ".fi\n";
  return out;
}

std::string flagList(const std::vector<FlagDoc>& flags) {
  std::string out;
  for (const FlagDoc& f : flags) {
    out += ".TP\n\\fB\\-\\-" + RoffText(f.name) + "\\fR";
    if (!f.type.empty()) out += " \\fI" + RoffText(f.type) + "\\fR";
    out += "\n" + RoffText(f.help);
    if (!f.def.empty()) out += " (default " + RoffText(f.def) + ")";
    out += "\n";
  }
  return out;
}

std::string section(const ManSection& s, const char* macro) {
  std::string out = Format(".%s %s\n", macro, RoffText(s.title));
  if (!s.synopsis.empty()) out += ".PP\n\\fB" + RoffText(s.synopsis) + "\\fR\n";
  out += paragraphs(s.text);
  out += flagList(s.flags);
  return out;
}

}  // namespace

std::string RoffText(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\\') {
        out += "\\e";
      } else if (c == '-') {
        out += "\\-";
      } else if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) {
        out += "\\&";
        out += static_cast<char>(c);
      } else if (c == '\n' || c == '\t' || std::isprint(c)) {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(std::string_view(text).substr(i));
    char name[16];
    // Uses at least four upper-case hex digits, e.g. é (U+00E9) becomes \[u00E9].
    std::snprintf(name, sizeof name, "\\[u%04X]", static_cast<unsigned>(r.rune));
    out += name;
    i += r.size;
  }
  return out;
}

std::string RenderMan(const ManPage& page) {
  std::string upper;
  for (char c : page.name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out = Format(".TH %s %d \"\" \"%s %s\"\n", RoffText(upper), page.section, RoffText(page.name),
                           RoffText(page.version));
  out += ".SH NAME\n" + RoffText(page.name) + " \\- " + RoffText(page.summary) + "\n";
  out += ".SH SYNOPSIS\n\\fB" + RoffText(page.synopsis) + "\\fR\n";
  out += ".SH DESCRIPTION\n" + paragraphs(page.description);
  if (!page.sectionsHeading.empty()) out += ".SH " + RoffText(page.sectionsHeading) + "\n";
  // With no heading each section is a top-level .SH; with one, an .SS subsection under it.
  for (const ManSection& s : page.sections) out += section(s, page.sectionsHeading.empty() ? "SH" : "SS");
  return out;
}

bool WriteText(const std::string& path, const std::string& text) {
  if (path.empty()) {
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0;
  }
  // A failed open, write or close leaves the stream failed, which the check after close reports.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace tavrin
