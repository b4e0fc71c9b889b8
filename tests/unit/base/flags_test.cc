/*
 * Exercises FlagSet, the command-line option parser. Options are registered by name with a default
 * and help text, and each registration hands back a reference to the stored value, which Parse
 * then fills from an argument list. Parse stops at the first non-option or a bare "--" and leaves
 * the remaining arguments in Args(). On failure it returns an error and writes the message, then a
 * usage listing sorted by name, to the stream given to SetOutput. Given and WasSet record which
 * options were actually supplied, and that record accumulates across repeated Parse calls on one
 * set.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tavrin {
namespace {

// An option set shaped like the up command's.
struct UpFlags {
  // Named "up", which is why the rejection test expects the usage header "Usage of up:".
  FlagSet fs{"up"};
  // Captures everything the parser prints, so tests can require silence on success and read the
  // message and usage text on failure.
  std::ostringstream out;
  // After Parse, the reference reads the parsed value, or the default when the option was absent.
  std::string& server = fs.String("server", "localhost:50051", "Coordination server address");
  int64_t& port = fs.Int("port", 41641, "UDP port for WireGuard");
  bool& accept_dns = fs.Bool("accept-dns", true, "Point the system resolver at MagicDNS");
  bool& tls_system = fs.Bool("tls-system", false, "Verify against the system root store");
  // A list option takes no default. Repeated uses and comma-separated pieces merge into one list
  // with blanks trimmed, empty pieces dropped and duplicates kept once, in first-seen order: "a,
  // b", " b,c,,", " a " gives {a, b, c}.
  UniqueList& pins = fs.List("tls-pin", "Server key fingerprint");
  // Sends the parser's messages into out, which the tests read back.
  UpFlags() { fs.SetOutput(out); }
};

// Each row gives an argument list and every value expected afterwards; rest is what Args() must
// return once parsing stops.
TEST(FlagSet, ParsesOptionForms) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    int64_t port;
    bool accept_dns, tls_system;
    std::vector<std::string> pins, rest;
  } cases[] = {
      {{}, "localhost:50051", 41641, true, false, {}, {}},
      {{"-server", "a:1"}, "a:1", 41641, true, false, {}, {}},
      {{"--server", "a:1"}, "a:1", 41641, true, false, {}, {}},
      {{"--server=a:1", "-port=7"}, "a:1", 7, true, false, {}, {}},
      {{"--server=", "--port", "-3"}, "", -3, true, false, {}, {}},
      // An '=' inside the value belongs to the value.
      {{"--server=k=v"}, "k=v", 41641, true, false, {}, {}},
      // A value that looks like an option is still taken as the value.
      {{"--server", "--port"}, "--port", 41641, true, false, {}, {}},
      {{"--accept-dns=false", "-tls-system"}, "localhost:50051", 41641, false, true, {}, {}},
      {{"--accept-dns=0", "--tls-system=T"}, "localhost:50051", 41641, false, true, {}, {}},
      // A switch never takes the next argument, so "false" is the first non-option.
      {{"--accept-dns", "false", "--port", "1"}, "localhost:50051", 41641, true, false, {}, {"false", "--port", "1"}},
      {{"--port", "1", "extra", "--server", "x"}, "localhost:50051", 1, true, false, {}, {"extra", "--server", "x"}},
      {{"--port", "1", "--", "--server", "x"}, "localhost:50051", 1, true, false, {}, {"--server", "x"}},
      // A lone dash is an argument, not an option.
      {{"-", "--port", "1"}, "localhost:50051", 41641, true, false, {}, {"-", "--port", "1"}},
      {{"--tls-pin", "a, b", "--tls-pin= b,c,,", "-tls-pin", " a "},
       "localhost:50051", 41641, true, false, {"a", "b", "c"}, {}},
      {{"--server", "a", "--server", "b"}, "b", 41641, true, false, {}, {}},
  };
  // A fresh UpFlags per row keeps parsed values and the given-option record from leaking between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    UpFlags f;
    // On failure, the captured output is appended so the test log shows why Parse refused.
    ASSERT_TRUE(f.fs.Parse(c.args)) << f.out.str();
    EXPECT_EQ(f.server, c.server);
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(f.accept_dns, c.accept_dns);
    EXPECT_EQ(f.tls_system, c.tls_system);
    EXPECT_EQ(f.pins.values(), c.pins);
    // Parsing halts at the first argument that is not an option, and a bare "--" is consumed, so
    // {"--port","1","--","--server","x"} leaves {"--server","x"}.
    EXPECT_EQ(f.fs.Args(), c.rest);
    // A successful parse prints nothing at all.
    EXPECT_EQ(f.out.str(), "");
  }
}

// Every row must fail. A help request (-h or --help) fails with ErrHelp and prints no message
// line, only the usage. Placing --help ahead of an unknown option still yields ErrHelp. An int
// value must be plain decimal with an optional sign: "0x10", "1.5" and "+-1" are parse errors,
// while one past INT64_MAX is out of range.
TEST(FlagSet, RejectsWithMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // first line printed; empty for a help request
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1", "--port", "1"}, "flag provided but not defined: -nope"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"--port", "x1"}, "invalid value \"x1\" for flag -port: parse error"},
      {{"--port=1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"--port="}, "invalid value \"\" for flag -port: parse error"},
      {{"--port=+-1"}, "invalid value \"+-1\" for flag -port: parse error"},
      {{"--port=0x10"}, "invalid value \"0x10\" for flag -port: parse error"},
      {{"--port=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"--accept-dns=maybe"}, "invalid boolean value \"maybe\" for -accept-dns: parse error"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, ""},
      {{"--help", "--nope"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    UpFlags f;
    auto st = f.fs.Parse(c.args);
    ASSERT_FALSE(st);
    // The error is ErrHelp exactly when the row expects no message.
    EXPECT_EQ(Is(st.error(), ErrHelp), c.message.empty());
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().message(), c.message);
    }
    // The output must begin with the message line, if any, and then "Usage of up:\n". That header
    // is 13 characters long, so substr compares only this head and ignores the option listing
    // after it.
    std::string want_head = c.message.empty() ? "" : c.message + "\n";
    EXPECT_EQ(f.out.str().substr(0, want_head.size() + 13), want_head + "Usage of up:\n");
  }
}

// Checks the numeric edges of int options: a leading plus is allowed, and both ends of the int64
// range are accepted. Values one past either end, a leading space, or a sign with no digits are
// refused.
TEST(FlagSet, IntegerLimits) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"+12", true, 12},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999999", false, 0},
      {" 1", false, 0},
      {"-", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    UpFlags f;
    // Parse's result converts to bool, true on success.
    EXPECT_EQ(bool(f.fs.Parse({"--port", c.text})), c.ok);
    if (c.ok) {
      // Only successful parses are compared; a failed one leaves no value worth checking.
      EXPECT_EQ(f.port, c.want);
    }
  }
}

// Registers options out of name order, showing that the usage listing is sorted by name and how
// each kind of option is displayed.
TEST(FlagSet, UsageListing) {
  FlagSet fs("demo");
  std::ostringstream out;
  fs.SetOutput(out);
  fs.String("server", "localhost:50051", "Coordination server address");
  fs.String("authkey", "secret-key", "Pre-authentication key");
  // HideDefault keeps the authkey default out of the listing, so its entry shows no "(default
  // ...)".
  fs.HideDefault("authkey");
  fs.String("hostname", "", "Override hostname");
  fs.Int("mtu", 1420, "Interface MTU");
  fs.Int("zero", 0, "Zero int");
  fs.Bool("accept-dns", true, "Use MagicDNS");
  fs.Bool("v", false, "Verbose\nsecond line");
  fs.List("tls-pin", "Pins");
  // An unknown option triggers the message and the full listing, which is what gets compared.
  auto st = fs.Parse({"--bogus"});
  ASSERT_FALSE(st);
  // The listing rules shown here: a type word follows string (string), int (int) and list (value)
  // options, but none follows booleans. A default is shown only when it is not empty, zero or
  // false and not hidden, and string defaults are quoted. A one-letter name keeps its first help
  // line on the same line after a tab, while later help lines take the indented form.
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -bogus\n"
            "Usage of demo:\n"
            "  -accept-dns\n"
            "    \tUse MagicDNS (default true)\n"
            "  -authkey string\n"
            "    \tPre-authentication key\n"
            "  -hostname string\n"
            "    \tOverride hostname\n"
            "  -mtu int\n"
            "    \tInterface MTU (default 1420)\n"
            "  -server string\n"
            "    \tCoordination server address (default \"localhost:50051\")\n"
            "  -tls-pin value\n"
            "    \tPins\n"
            "  -v\tVerbose\n"
            "    \tsecond line\n"
            "  -zero int\n"
            "    \tZero int\n");
}

// Given lists options in the order supplied, including ones set to their default value (port
// 41641, tls-system=false). Parse stops at "target", so the server option after it is not applied.
TEST(FlagSet, RemembersGivenOptionsAcrossParses) {
  UpFlags f;
  ASSERT_TRUE(f.fs.Parse({"--port", "41641", "--tls-system=false", "target", "--server", "x"}));
  EXPECT_EQ(f.fs.Given(), (std::vector<std::string>{"port", "tls-system"}));
  EXPECT_TRUE(f.fs.WasSet("port"));
  EXPECT_FALSE(f.fs.WasSet("server"));
  // Options may follow a positional argument when the caller parses the rest again.
  ASSERT_TRUE(f.fs.Parse({"--server", "x", "--port=2"}));
  EXPECT_EQ(f.server, "x");
  EXPECT_EQ(f.fs.Given(), (std::vector<std::string>{"port", "tls-system", "server"}));
}

// A module's own option type: its refusal text lands in the parser's message.
class EvenValue : public FlagValue {
 public:
  // Set receives the raw value text. A failure returned through Fail reaches the caller as
  // "invalid value "<text>" for flag -even: <reason>".
  Status Set(std::string_view text) override {
    if (text.size() % 2) return Fail("odd length");
    v = std::string(text);
    return {};
  }
  // The current value doubles as the default in the usage listing. "ab" appears unquoted there,
  // unlike the quoted defaults of string options.
  std::string String() const override { return v; }
  std::string v = "ab";
};

TEST(FlagSet, CustomValue) {
  FlagSet fs("custom");
  std::ostringstream out;
  fs.SetOutput(out);
  EvenValue even;
  // Var registers a caller-owned value, and parsing writes through it, so even.v changes in place.
  fs.Var(even, "even", "Even-length text");
  ASSERT_TRUE(fs.Parse({"-even", "wxyz"}));
  EXPECT_EQ(even.v, "wxyz");
  // A second Parse on the same set reuses the registration; "abc" has odd length and is refused.
  auto st = fs.Parse({"-even=abc"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid value \"abc\" for flag -even: odd length");
  EXPECT_NE(out.str().find("  -even value\n    \tEven-length text (default ab)\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
