/*
 * Defines typed options, each a FlagValue writing through a pointer into storage the set owns or
 * the caller supplies, and parses an argument list into them. Define records the value's current
 * text as the default shown in usage. Parse consumes one option at a time and stops at the first
 * non-option or at "--", leaving the rest in args_. Each failure prints its message and the usage
 * to out_ before it is returned; undefined -h and -help print usage and return ErrHelp.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/format.h"
#include "base/strings.h"

namespace tavrin {

const Error ErrHelp = Error::Sentinel("flag: help requested");

namespace {

const Error kParseError = Error::Sentinel("parse error");
const Error kRangeError = Error::Sentinel("value out of range");

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }

 private:
  std::string* p_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  // Bounds depend on the sign: "-9223372036854775808" is accepted, "+9223372036854775808" is a
  // range error; "0x10" or " 5" are parse errors.
  Status Set(std::string_view text) override {
    // Decimal with an optional sign; anything else is refused rather than guessed at.
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail(kParseError);
    }
    uint64_t magnitude = 0;
    auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (parsed.ec != std::errc() || magnitude > limit) return Fail(kRangeError);
    // The unsigned subtraction wraps, so the cast gives the negative value, INT64_MIN for a
    // magnitude of 2^63.
    int64_t v = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    *p_ = v;
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return "int"; }

 private:
  int64_t* p_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override {
    // Only these spellings are accepted; "yes" or "on" is a parse error.
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
    if (std::ranges::find(kTrue, text) != std::end(kTrue)) {
      *p_ = true;
    } else if (std::ranges::find(kFalse, text) != std::end(kFalse)) {
      *p_ = false;
    } else {
      return Fail(kParseError);
    }
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
  // An empty type name makes usage print nothing after the switch's name.
  std::string TypeName() const override { return ""; }

 private:
  bool* p_;
};

}  // namespace

Status UniqueList::Set(std::string_view text) {
  Add(text);
  return {};
}

// Each occurrence splits its text at commas and appends values not yet present: "a,b" then "b,c"
// gives "a,b,c".
void UniqueList::Add(std::string_view text) {
  for (std::string& v : SplitTrimmed(text, ',')) {
    if (std::ranges::find(values_, v) == values_.end()) values_.push_back(std::move(v));
  }
}

std::string UniqueList::String() const {
  std::string out;
  for (const std::string& v : values_) {
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

// The default is read from the value here, so StringVar, IntVar and BoolVar store def before
// calling Define.
void FlagSet::Define(FlagValue* value, std::string name, std::string help) {
  if (Find(name)) {
    // Two options with one name is a programming error that must not ship.
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  std::string def = value->String();
  flags_.push_back(Flag{std::move(name), std::move(help), std::move(def), false, value});
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string& FlagSet::String(std::string name, std::string def, std::string help) {
  std::string& s = strings_.emplace_back();
  StringVar(&s, std::move(name), std::move(def), std::move(help));
  return s;
}

int64_t& FlagSet::Int(std::string name, int64_t def, std::string help) {
  int64_t& v = ints_.emplace_back();
  IntVar(&v, std::move(name), def, std::move(help));
  return v;
}

bool& FlagSet::Bool(std::string name, bool def, std::string help) {
  bool& v = bools_.emplace_back();
  BoolVar(&v, std::move(name), def, std::move(help));
  return v;
}

UniqueList& FlagSet::List(std::string name, std::string help) {
  UniqueList& l = lists_.emplace_back();
  Var(l, std::move(name), std::move(help));
  return l;
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string help) {
  *p = std::move(def);
  owned_values_.push_back(std::make_unique<StringValue>(p));
  Define(owned_values_.back().get(), std::move(name), std::move(help));
}

void FlagSet::IntVar(int64_t* p, std::string name, int64_t def, std::string help) {
  *p = def;
  owned_values_.push_back(std::make_unique<IntValue>(p));
  Define(owned_values_.back().get(), std::move(name), std::move(help));
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string help) {
  *p = def;
  owned_values_.push_back(std::make_unique<BoolValue>(p));
  Define(owned_values_.back().get(), std::move(name), std::move(help));
}

void FlagSet::Var(FlagValue& value, std::string name, std::string help) {
  Define(&value, std::move(name), std::move(help));
}

void FlagSet::HideDefault(std::string_view name) {
  if (Flag* f = Find(name)) f->hide_default = true;
}

bool FlagSet::WasSet(std::string_view name) const {
  return std::ranges::find(given_, name) != given_.end();
}

std::vector<FlagDoc> FlagSet::Docs() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::ranges::sort(sorted, {}, &Flag::name);
  std::vector<FlagDoc> docs;
  for (const Flag* f : sorted) {
    FlagDoc d{f->name, f->value->TypeName(), f->help, ""};
    // Zero defaults ("", "0", "false") are left out of usage, and string defaults are quoted.
    bool zero = f->def.empty() || f->def == "0" || f->def == "false";
    if (!zero && !f->hide_default) {
      bool quoted = dynamic_cast<const StringValue*>(f->value) != nullptr;
      d.def = quoted ? Quote(f->def) : f->def;
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

void FlagSet::PrintUsage() const {
  std::string text = Format("Usage of %s:\n", name_);
  for (const FlagDoc& d : Docs()) {
    std::string line = "  -" + d.name;
    if (!d.type.empty()) line += " " + d.type;
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each line break in the help keeps the same indentation.
    for (char c : d.help) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!d.def.empty()) line += Format(" (default %s)", d.def);
    text += line + "\n";
  }
  *out_ << text << std::flush;
}

Error FlagSet::Failf(Error err) {
  *out_ << err.message() << "\n";
  PrintUsage();
  return err;
}

// more is set only when an option was consumed, and stays false at the end, at a non-option, after
// "--" or on error. One or two dashes mean the same; a lone "-" is an ordinary argument.
Status FlagSet::ParseOne(bool& more) {
  more = false;
  if (args_.empty()) return {};
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return {};
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      args_.erase(args_.begin());
      return {};
    }
  }
  std::string name = s.substr(dashes);
  // Rejects forms such as "---x" and "-=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Failf(Error(Format("bad flag syntax: %s", s))));
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // A trailing "=" gives an empty value: "-name=" sets name to "".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  Flag* flag = Find(name);
  if (!flag) {
    if (name == "help" || name == "h") {
      PrintUsage();
      return Fail(ErrHelp);
    }
    return Fail(Failf(Error(Format("flag provided but not defined: -%s", name))));
  }
  // A switch takes a value only after "=": in "-v false", -v becomes true and "false" is left as
  // the first positional argument.
  if (flag->value->IsBool()) {
    // A switch never takes the next argument.
    if (!has_value) value = "true";
    if (auto st = flag->value->Set(value); !st) {
      return Fail(Failf(Error(Format("invalid boolean value %q for -%s: %v", value, name, st.error()))));
    }
  } else {
    // The next argument is taken even when it starts with '-': "-out -x" sets out to "-x".
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Fail(Failf(Error(Format("flag needs an argument: -%s", name))));
    if (auto st = flag->value->Set(value); !st) {
      // %w keeps the parse or range sentinel findable with Is; the boolean message above uses %v.
      return Fail(Failf(Errorf("invalid value %q for flag -%s: %w", value, name, st.error())));
    }
  }
  // given_ holds each name once, however often the option appears.
  if (!WasSet(name)) given_.push_back(name);
  more = true;
  return {};
}

// args_ holds the positional arguments when this returns; a second call replaces args_, while
// given_ keeps growing.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  for (bool more = true; more;) {
    if (auto st = ParseOne(more); !st) return st;
  }
  return {};
}

}  // namespace tavrin
