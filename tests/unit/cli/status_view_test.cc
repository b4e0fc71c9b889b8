/*
 * Checks that decodeStatus accepts daemon status replies and that formatStatus renders a labelled
 * block whose lines depend on the state text and flags. Each case picks out single lines by label
 * and compares them with the expected value padded to the shared label width. Malformed or
 * mistyped replies must fail to decode.
 */
#include "cli/status_view.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::cli {
namespace {

// The block's line for label, or "(absent)".
std::string line(const std::string& block, const std::string& label) {
  const size_t at = block.find(label);
  if (at == std::string::npos) return "(absent)";
  // The line runs from the label to the next newline, or to the end when there is none.
  return block.substr(at, block.find('\n', at) - at);
}

// Labels are padded to the widest one, "Public endpoint:", plus two spaces.
std::string row(const std::string& label, const std::string& value) {
  if (value == "(absent)") return value;
  // 18 is the 16 characters of "Public endpoint:" plus two spaces.
  return label + std::string(18 - label.size(), ' ') + value;
}

// The state text decides the status: an empty state falls back to the connected flag, an unknown
// one reads as disconnected, and the Detail line appears only with state_detail. Relay shows
// "restricted by policy" over "connected", and the update line adds version and URL when given.
TEST(StatusView, LabelsFollowTheStateText) {
  struct Case {
    const char* body;
    const char* status;
    const char* detail;
    const char* relay;
    const char* update;
  };
  const Case cases[] = {
      {R"({"state":"error","state_detail":"auth key refused","connected":true})", "Error ✗",
       "auth key refused", "not connected", "(absent)"},
      {R"({"state":"connected","connected":false})", "Connected ✓", "(absent)", "not connected",
       "(absent)"},
      {R"({"state":"","connected":true,"relay":"relay.example:443","relay_connected":true})", "Connected ✓",
       "(absent)", "connected (relay.example:443)", "(absent)"},
      {R"({"state":"weird","relay":"r:1","relay_connected":true,"relay_restricted":true})", "Disconnected ✗",
       "(absent)", "restricted by policy", "(absent)"},
      {R"({"state":"pending approval","update_available":true})", "Pending approval ⏳", "(absent)",
       "not connected", "available"},
      {R"({"state":"key expired","update_available":true,"update_version":"0.3.0","update_url":"https://u/x"})",
       "Key expired, registering again…", "(absent)", "not connected",
       "available (0.3.0) — https://u/x"},
      {R"({"state":"connecting","future_key":[1,2]})", "Connecting…", "(absent)", "not connected",
       "(absent)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto s = decodeStatus(c.body);
    ASSERT_TRUE(s) << s.error().message();
    const std::string block = formatStatus(*s);
    EXPECT_EQ(line(block, "Public endpoint:"), row("Public endpoint:", "-"));
    EXPECT_EQ(line(block, "Status:"), row("Status:", c.status));
    EXPECT_EQ(line(block, "Detail:"), row("Detail:", c.detail));
    EXPECT_EQ(line(block, "Relay:"), row("Relay:", c.relay));
    EXPECT_EQ(line(block, "Update:"), row("Update:", c.update));
  }
}

TEST(StatusView, UndecodableRepliesAreRefused) {
  // A fractional peer_count and a string where a boolean belongs are refused.
  for (const char* body : {"", "not json", "[1]", R"({"connected":"yes"})", R"({"peer_count":1.5})"}) {
    EXPECT_FALSE(decodeStatus(body)) << body;
  }
  // A literal null decodes as a status.
  EXPECT_TRUE(decodeStatus("null"));
}

}  // namespace
}  // namespace tavrin::cli
