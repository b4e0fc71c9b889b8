// Column alignment for the command-line tables.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// Aligns text made of lines whose cells are separated by tabs: every tab-terminated cell is
// padded with spaces to the width of the widest cell of its column plus two, widths counted
// in characters. The last cell of a line is not padded and does not widen its column.
// A column spans consecutive lines that have a cell in it, so a shorter line (a title, an
// empty line) starts a new set of widths for the lines after it.
std::string AlignColumns(std::string_view text);

}  // namespace tavrin
