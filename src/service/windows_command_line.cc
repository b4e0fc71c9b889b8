/*
 * Joins words into a Windows command line and splits such a line back into words. escapeWindowsArg
 * quotes a word only when it contains blanks and escapes backslashes only where they precede a
 * quote. readWindowsArg reads one word and returns the rest of the line, and
 * splitWindowsCommandLine calls it repeatedly after skipping blanks.
 */
#include "service/windows_command_line.h"

namespace tavrin::service {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// A word with no blanks, quotes or backslashes is returned unchanged, and an empty word becomes ""
// so it is not lost. Backslashes count only before a quote: a run of n before a quote becomes
// 2n+1. Example: a\"b becomes a\\\"b, with no surrounding quotes.
std::string escapeWindowsArg(std::string_view word) {
  if (word.empty()) return "\"\"";
  bool blank = word.find_first_of(" \t") != std::string_view::npos;
  bool special = word.find_first_of("\"\\") != std::string_view::npos;
  if (!blank && !special) return std::string(word);
  if (!special) return "\"" + std::string(word) + "\"";

  std::string out;
  if (blank) out += '"';
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      out += c;
      ++backslashes;
      continue;
    }
    if (c == '"') out.append(backslashes + 1, '\\');
    out += c;
    backslashes = 0;
  }
  if (blank) {
    // A run of backslashes before the closing quote would otherwise escape it.
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    line += escapeWindowsArg(w);
  }
  return line;
}

// Backslashes are counted until the next character shows what they mean. Before a quote, half of
// them are kept and an odd count makes the quote literal; before anything else, all of them are
// kept. Inside a quoted span, "" adds one literal quote and then leaves quoted mode. Example:
// a\\"b c" gives a\b c.
std::pair<std::string, std::string_view> readWindowsArg(std::string_view line) {
  std::string word;
  size_t backslashes = 0;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      word.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        word += '"';
      } else {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          word += '"';
          ++i;
        }
        quoted = !quoted;
      }
      backslashes = 0;
      continue;
    }
    word.append(backslashes, '\\');
    backslashes = 0;
    if (!quoted && IsBlank(c)) return {std::move(word), line.substr(i + 1)};
    word += c;
  }
  word.append(backslashes, '\\');
  return {std::move(word), std::string_view()};
}

std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> words;
  for (;;) {
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty()) return words;
    auto [word, rest] = readWindowsArg(line);
    words.push_back(std::move(word));
    line = rest;
  }
}

}  // namespace tavrin::service
