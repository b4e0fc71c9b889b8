#include "base/table.h"

#include <algorithm>
#include <vector>

#include "base/utf8.h"

namespace tavrin {

namespace {

constexpr size_t kPadding = 2;

struct Cell {
  std::string_view text;
  size_t width;
};
struct Line {
  std::vector<Cell> cells;  // the last one is the unterminated rest of the line
  bool newline;
};

class Aligner {
 public:
  explicit Aligner(std::vector<Line> lines) : lines_(std::move(lines)) {}

  std::string Run() {
    Format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // Lines [first, last) all have cells in the columns of widths_; finds the blocks of
  // lines that also have a cell in the next column and sizes that column per block.
  void Format(size_t first, size_t last) {
    size_t column = widths_.size();
    size_t printed = first;
    for (size_t i = first; i < last; ++i) {
      if (column >= lines_[i].cells.size() - 1) continue;
      WriteLines(printed, i);
      size_t begin = i;
      size_t width = 0;
      for (; i < last && column < lines_[i].cells.size() - 1; ++i) {
        width = std::max(width, lines_[i].cells[column].width + kPadding);
      }
      widths_.push_back(width);
      Format(begin, i);
      widths_.pop_back();
      printed = i;  // line i has no cell in this column, so the loop may step past it
    }
    WriteLines(printed, last);
  }

  void WriteLines(size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.cells.size(); ++j) {
        out_ += line.cells[j].text;
        if (j < widths_.size()) out_.append(widths_[j] - line.cells[j].width, ' ');
      }
      if (line.newline) out_ += '\n';
    }
  }

  std::vector<Line> lines_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string AlignColumns(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view row = text.substr(0, end);
    Line line{{}, end != std::string_view::npos};
    while (true) {
      size_t tab = row.find('\t');
      std::string_view cell = row.substr(0, tab);
      line.cells.push_back(Cell{cell, RuneCount(cell)});
      if (tab == std::string_view::npos) break;
      row.remove_prefix(tab + 1);
    }
    lines.push_back(std::move(line));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return Aligner(std::move(lines)).Run();
}

}  // namespace tavrin
