/*
 * Renders printf-style text from FmtArg lists. FormatArgs walks the format once, gives each verb
 * the next argument and reports missing or spare ones inline. ErrorfArgs formats the same way,
 * then rescans the format to find which argument the first %w names as the cause.
 */
#include "base/format.h"

#include <cstdio>

#include "base/timefmt.h"
#include "base/utf8.h"

namespace tavrin {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  auto escape_byte = [&out](unsigned char c) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  };
  // ASCII bytes go through the escape switch one at a time; higher bytes are read as a UTF-8
  // sequence.
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c >= 0x80) {
      // Valid UTF-8 is kept; a byte that starts no valid sequence is shown as \xNN.
      DecodedRune r = DecodeRune(s);
      if (r.valid) {
        out.append(s.substr(0, r.size));
      } else {
        escape_byte(c);
      }
      s.remove_prefix(r.size);
      continue;
    }
    s.remove_prefix(1);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Remaining control bytes and DEL have no short escape and become \xNN, e.g. byte 0x01
        // gives \x01.
        if (c < 0x20 || c == 0x7f) {
          escape_byte(c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string ListText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    // Items are space-separated and unquoted; an empty list gives [].
    if (i) out += ' ';
    out += list[i];
  }
  out += ']';
  return out;
}

std::string FmtArg::Text() const {
  switch (kind_) {
    case Kind::Str: return std::string(str_);
    case Kind::Int: return std::to_string(i_);
    case Kind::Uint: return std::to_string(u_);
    case Kind::Bool: return b_ ? "true" : "false";
    case Kind::Err: return *err_ ? err_->message() : "<nil>";
    case Kind::Dur: return FormatDuration(std::chrono::nanoseconds(i_));
    case Kind::List: return ListText(*list_);
    case Kind::Float: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", f_);
      return buf;
    }
  }
  return {};
}

std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone % at the very end is copied as text.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    ++i;
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    int precision = -1;
    // Only the f verb uses the precision: %.2f of 3.14159 gives 3.14, and without one it prints
    // six decimals.
    if (fmt[i] == '.') {
      precision = 0;
      while (i + 1 < fmt.size() && fmt[i + 1] >= '0' && fmt[i + 1] <= '9') {
        precision = precision * 10 + (fmt[++i] - '0');
      }
      if (i + 1 < fmt.size()) ++i;
    }
    char verb = fmt[i];
    // A verb with no argument left prints e.g. %!d(MISSING).
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    switch (verb) {
      case 'q': out += Quote(a.Text()); break;
      case 'f': {
        // Text, bool and other non-numeric arguments print as zero here.
        double v = a.kind() == FmtArg::Kind::Float ? a.f_
                   : a.kind() == FmtArg::Kind::Int ? static_cast<double>(a.i_)
                   : a.kind() == FmtArg::Kind::Uint ? static_cast<double>(a.u_)
                                                     : 0.0;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, v);
        out += buf;
        break;
      }
      default: out += a.Text(); break;  // v, w, s, d, t
    }
  }
  // With no verb in the format, arguments a and b come out as %!(EXTRA a, b).
  for (; next < args.size(); ++next) {
    out += (next == 0 ? "%!(EXTRA " : ", ");
    out += args[next].Text();
    if (next + 1 == args.size()) out += ")";
  }
  return out;
}

Error ErrorfArgs(std::string_view fmt, std::span<const FmtArg> args) {
  std::string message = FormatArgs(fmt, args);
  // The argument of the first %w becomes the cause.
  size_t argi = 0;
  // Each verb takes one argument position, as in FormatArgs, so in "open %s: %w" the %w names
  // argument 1; %% takes none.
  for (size_t i = 0; i + 1 < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    ++i;
    if (fmt[i] == '%') continue;
    if (fmt[i] == '.') {
      while (i + 1 < fmt.size() && fmt[i] != 'f') ++i;
    }
    // A %w whose argument is not a non-nil Error does not end the scan, so a later %w can still
    // give the cause.
    if (fmt[i] == 'w' && argi < args.size() && args[argi].error() && *args[argi].error()) {
      return Error::Wrap(std::move(message), *args[argi].error());
    }
    ++argi;
  }
  return Error(std::move(message));
}

}  // namespace tavrin
