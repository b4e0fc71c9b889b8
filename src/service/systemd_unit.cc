/*
 * Turns a Config into the text of a systemd unit and reads such a unit back. RenderSystemdUnit
 * completes and validates the config, quotes each Args() word into ExecStart= and writes each
 * service environment entry as its own Environment= line. ParseSystemdUnit reads only ExecStart=
 * and Environment= lines in [Service], splits them with splitSystemdWords and hands the words to
 * configFromService together with the auth key file path. Every escape systemdQuote writes is one
 * that splitSystemdWords accepts. The splitter refuses specifiers, variables and escapes it does
 * not handle, so an unfamiliar unit fails to parse.
 */
#include "service/systemd_unit.h"

#include "base/format.h"
#include "base/strings.h"
#include "service/stored_service.h"

namespace tavrin::service {
namespace {

// Stays out of the way of what the daemon does as root: TUN, routes, nftables, the forwarding
// switch under /proc/sys, resolvectl over D-Bus, sockets under /run.
constexpr const char* kHardening =
    "NoNewPrivileges=yes\n"
    "ProtectSystem=full\n"
    "PrivateTmp=yes\n"
    "ProtectControlGroups=yes\n"
    "RestrictSUIDSGID=yes\n"
    "RestrictRealtime=yes\n"
    "LockPersonality=yes\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";

// Gives the value of one hex digit in either case, or -1, which splitSystemdWords reports as a bad
// \x escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Example: the word a"b%c with inExec gives "a\"b%%c". Bytes are read as unsigned, so those at
// 0x80 and above pass through unchanged and only 0x00-0x1f and 0x7f are escaped.
std::string systemdQuote(std::string_view word, bool inExec) {
  std::string out = "\"";
  for (unsigned char c : word) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && inExec) {
      out += "$$";
    } else if (c < 0x20 || c == 0x7f) {
      // c >> 4 picks the high nibble and c & 15 the low one, so the byte 0x1b is written as \x1b.
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Words are separated by unquoted spaces or tabs. A quote may open in the middle of a word; the
// quote characters themselves are dropped, and a quote of the other kind inside is kept as it is.
// Example: a"b c"'d' gives the single word "ab cd".
Result<std::vector<std::string>> splitSystemdWords(std::string_view value, bool inExec) {
  std::vector<std::string> words;
  size_t i = 0;
  auto fail = [&](const char* what) {
    return Fail(Format("unit value %q: %s", std::string(value), what));
  };
  for (;;) {
    while (i < value.size() && IsBlank(value[i])) ++i;
    if (i == value.size()) return words;
    std::string word;
    char quote = 0;
    for (; i < value.size(); ++i) {
      char c = value[i];
      if (quote == 0 && IsBlank(c)) break;
      if ((c == '"' || c == '\'') && (quote == 0 || quote == c)) {
        quote = quote == 0 ? c : 0;
        continue;
      }
      // Only a doubled %, as systemdQuote writes it, is accepted, and it adds one '%'. Any other
      // specifier fails rather than being kept as literal text.
      if (c == '%') {
        if (i + 1 >= value.size() || value[i + 1] != '%') return fail("unsupported specifier");
        word += '%';
        ++i;
        continue;
      }
      // '$' is special only in ExecStart=, where $$ adds one '$' and any other use fails. In
      // Environment= a single '$' is kept as it is.
      if (c == '$' && inExec) {
        if (i + 1 >= value.size() || value[i + 1] != '$') return fail("unsupported variable");
        word += '$';
        ++i;
        continue;
      }
      if (c != '\\') {
        word += c;
        continue;
      }
      // A backslash needs a character after it. The \x escape reads exactly two hex digits and
      // skips past them, so \x0a adds a newline byte.
      if (++i == value.size()) return fail("trailing backslash");
      switch (char e = value[i]) {
        case '\\': case '"': case '\'': word += e; break;
        case 'n': word += '\n'; break;
        case 't': word += '\t'; break;
        case 'r': word += '\r'; break;
        case 's': word += ' '; break;
        case 'x': {
          int hi = i + 1 < value.size() ? HexValue(value[i + 1]) : -1;
          int lo = i + 2 < value.size() ? HexValue(value[i + 2]) : -1;
          if (hi < 0 || lo < 0) return fail("bad \\x escape");
          word += static_cast<char>(hi * 16 + lo);
          i += 2;
          break;
        }
        default:
          return fail("unsupported escape");
      }
    }
    // A quote still open at the end of the value fails rather than yielding a partial word.
    if (quote != 0) return fail("unterminated quote");
    words.push_back(std::move(word));
  }
}

// Validation runs on the defaulted config, so a unit is never rendered from a config that
// validateConfig rejects.
Result<std::string> RenderSystemdUnit(const Config& in) {
  Config cfg = in.WithDefaults("linux");
  if (auto ok = validateConfig(cfg); !ok) return Fail(ok.error());
  // systemd runs only absolute programs; a relative one would fail at every start.
  if (!cfg.BinaryPath.starts_with('/')) return Fail(std::string("binary path must be absolute"));

  std::string exec;
  // Words are quoted with inExec set and joined with single spaces, so any '$' in an argument is
  // doubled and not expanded by systemd.
  for (const auto& w : cfg.Args()) exec += (exec.empty() ? "" : " ") + systemdQuote(w, true);
  std::string unit =
      "# Written by tavrin install: run it again to change the settings, tavrin uninstall to remove.\n"
      "[Unit]\n"
      "Description=Tavrin VPN\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      // Restarts go on however often the daemon fails, as the Windows service manager's do.
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=" + exec + "\n";
  // Each entry is quoted as one word, so an entry that contains spaces stays a single assignment.
  for (const auto& e : serviceEnvironment(cfg, "linux")) unit += "Environment=" + systemdQuote(e, false) + "\n";
  unit +=
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "TimeoutStopSec=30\n";
  unit += kHardening;
  unit +=
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return unit;
}

// Lines are trimmed, and blank lines and those starting with # or ; are skipped. The current
// section is tracked by its bracket line, and only [Service] keys are read. A later ExecStart=
// replaces an earlier one, while Environment= lines add to one list.
Result<Config> ParseSystemdUnit(std::string_view unit, const std::string& authKeyFile) {
  std::string section;
  std::vector<std::string> exec;
  std::vector<std::string> environment;
  while (!unit.empty()) {
    size_t nl = unit.find('\n');
    std::string_view line = TrimSpace(unit.substr(0, nl));
    unit = nl == std::string_view::npos ? std::string_view() : unit.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      section = std::string(line);
      continue;
    }
    size_t eq = line.find('=');
    if (section != "[Service]" || eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, eq));
    std::string_view value = TrimSpace(line.substr(eq + 1));
    if (key == "ExecStart") {
      auto words = splitSystemdWords(value, true);
      if (!words) return Fail(words.error());
      exec = std::move(*words);
    } else if (key == "Environment") {
      if (value.empty()) environment.clear();  // an empty assignment resets the list
      auto words = splitSystemdWords(value, false);
      if (!words) return Fail(words.error());
      environment.insert(environment.end(), words->begin(), words->end());
    }
  }
  // The collected entries are turned into the service environment before the config is rebuilt. A
  // failure at either step ends the parse with that error.
  auto env = parseServiceEnvironment(environment);
  if (!env) return Fail(env.error());
  return configFromService(exec, *env, authKeyFile);
}

}  // namespace tavrin::service
