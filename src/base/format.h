// printf-style text with the verbs the whole system uses:
//   %v default form (an error's message, [a b c] for a list of texts, duration text),
//   %s text, %q quoted text, %d integer, %t true/false, %.Nf fixed decimals,
//   %w like %v, and Errorf keeps that argument as the testable cause.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin {

class FmtArg {
 public:
  enum class Kind { Str, Int, Uint, Float, Bool, Err, Dur, List };

  FmtArg(const char* s) : kind_(Kind::Str), str_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::Str), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Str), str_(s) {}
  FmtArg(bool b) : kind_(Kind::Bool), b_(b) {}
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}
  FmtArg(double v) : kind_(Kind::Float), f_(v) {}
  FmtArg(const Error& e) : kind_(Kind::Err), err_(&e) {}
  template <typename Rep, typename Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::Dur), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  FmtArg(const std::vector<std::string>& list) : kind_(Kind::List), list_(&list) {}

  Kind kind() const { return kind_; }
  // The %v form.
  std::string Text() const;
  const Error* error() const { return kind_ == Kind::Err ? err_ : nullptr; }

 private:
  friend std::string FormatArgs(std::string_view, std::span<const FmtArg>);
  Kind kind_;
  std::string_view str_;
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double f_;
    const Error* err_;
    const std::vector<std::string>* list_;
  };
};

std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args);
Error ErrorfArgs(std::string_view fmt, std::span<const FmtArg> args);

template <typename... A>
std::string Format(std::string_view fmt, const A&... a) {
  std::array<FmtArg, sizeof...(A)> args{FmtArg(a)...};
  return FormatArgs(fmt, args);
}

template <typename... A>
Error Errorf(std::string_view fmt, const A&... a) {
  std::array<FmtArg, sizeof...(A)> args{FmtArg(a)...};
  return ErrorfArgs(fmt, args);
}

// Go-style double-quoted text with escapes.
std::string Quote(std::string_view s);
// "[a b c]"
std::string ListText(const std::vector<std::string>& list);

}  // namespace tavrin
