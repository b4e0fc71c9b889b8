// Manual pages in roff's man macros, from the texts and option listings the programs print.
#pragma once

#include <string>
#include <vector>

#include "base/flags.h"

namespace tavrin {

struct ManSection {
  std::string title;
  std::string synopsis;  // one line; empty for none
  std::string text;      // paragraphs separated by blank lines
  std::vector<FlagDoc> flags;
};

struct ManPage {
  std::string name;
  int section = 1;
  std::string version;
  std::string summary;   // the NAME line's text after the dash
  std::string synopsis;  // one line
  std::string description;
  // Under a heading of their own (e.g. "COMMANDS"), each a subsection; or, with an empty
  // heading, each a top-level section.
  std::string sectionsHeading;
  std::vector<ManSection> sections;
};

std::string RenderMan(const ManPage& page);

// Text as roff reads it literally: backslashes and dashes escaped, characters beyond ASCII as
// named code points, a line starting with a control character protected.
std::string RoffText(const std::string& text);

// Writes text to the file at path, or to standard output when path is empty; false when it
// could not be written.
bool WriteText(const std::string& path, const std::string& text);

}  // namespace tavrin
