// Command-line options in the style users of Go tools know: one or two leading dashes,
// "--name=value" or "--name value", switches that also take "--name=false", parsing stops
// at the first argument that is not an option (or after a lone "--").
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin {

// Returned by FlagSet::Parse for -h/--help (when no option of that name is defined).
extern const Error ErrHelp;  // "flag: help requested"

// An option's value. Modules implement it for their own option types.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Takes one use of the option; a failure is reported as
  // "invalid value %q for flag -%s: <message>".
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A switch: "--name" alone means true and never takes the next argument.
  virtual bool IsBool() const { return false; }
  // The word after the option's name in the help listing ("string", "int", ...).
  virtual std::string TypeName() const { return "value"; }
};

// A repeatable option collecting texts: every use appends, a use may hold several values
// separated by commas; values are trimmed, empty ones dropped, and each is kept once in
// first-seen order. Derive and override Set to validate before calling Add.
class UniqueList : public FlagValue {
 public:
  Status Set(std::string_view text) override;
  // Values joined with ",".
  std::string String() const override;
  void Add(std::string_view text);
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

// One option as the help listing shows it.
struct FlagDoc {
  std::string name;
  std::string type;  // the word after the name; empty for a switch
  std::string help;
  std::string def;   // the default as shown (text quoted); empty when none is shown
};

class FlagSet {
 public:
  // name appears in "Usage of <name>:".
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definitions, in the order the options are defined. The *Var forms write into the
  // caller's variable (set to the default now); the others return storage owned by the set.
  std::string& String(std::string name, std::string def, std::string help);
  int64_t& Int(std::string name, int64_t def, std::string help);
  bool& Bool(std::string name, bool def, std::string help);
  UniqueList& List(std::string name, std::string help);
  void StringVar(std::string* p, std::string name, std::string def, std::string help);
  void IntVar(int64_t* p, std::string name, int64_t def, std::string help);
  void BoolVar(bool* p, std::string name, bool def, std::string help);
  // A value of the caller's own type; its current String() is the default.
  void Var(FlagValue& value, std::string name, std::string help);

  // Leaves the option's default out of the help listing (for secrets such as keys).
  void HideDefault(std::string_view name);

  // Where the error message and the help listing go; standard error by default.
  void SetOutput(std::ostream& out) { out_ = &out; }

  // Parses args (without the program or command name). On a parse error the message, then
  // the usage, is printed to the output and the error returned; for -h/--help only the usage
  // is printed and ErrHelp returned. Callers exit with status 2 on any failure.
  Status Parse(const std::vector<std::string>& args);

  // The arguments after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Names of the options given on the command line, in first-given order.
  const std::vector<std::string>& Given() const { return given_; }
  bool WasSet(std::string_view name) const;

  // "Usage of <name>:" and the option listing, sorted by name.
  void PrintUsage() const;
  // What the listing shows, in its order.
  std::vector<FlagDoc> Docs() const;
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string def;
    bool hide_default = false;
    FlagValue* value;
  };
  void Define(FlagValue* value, std::string name, std::string help);
  Flag* Find(std::string_view name);
  Error Failf(Error err);
  Status ParseOne(bool& more);

  std::string name_;
  std::ostream* out_;
  std::vector<Flag> flags_;
  std::vector<std::unique_ptr<FlagValue>> owned_values_;
  std::deque<std::string> strings_;
  std::deque<int64_t> ints_;
  std::deque<bool> bools_;
  std::deque<UniqueList> lists_;
  std::vector<std::string> args_;
  std::vector<std::string> given_;
};

}  // namespace tavrin
