/*
 * Table-driven checks that daemon JSON replies listing peers, routes and WireGuard peers decode
 * and render as aligned text tables. Each test passes its cases to expectTables with one decode
 * and one format function, so a case must decode before its rendering is compared byte for byte. A
 * separate test feeds empty, non-JSON, wrongly shaped and wrongly typed bodies to each decoder and
 * requires every one to fail.
 */
#include "cli/list_views.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::cli {
namespace {

// One scenario: a label shown by SCOPED_TRACE when it fails, the raw reply body, and the exact
// table text expected.
struct Case {
  const char* name;
  std::string body;
  std::string table;
};

// Each body decoded and shown; columns are padded to the widest cell plus two spaces.
template <typename Decode, typename Show>
void expectTables(const std::vector<Case>& cases, Decode decode, Show show) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = decode(c.body);
    // ASSERT returns from expectTables itself, so a failed decode also skips the cases after it;
    // the decoder's error message is printed to explain why.
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(show(*rows), c.table);
  }
}

// Column width is the widest cell plus two: NAME holds "bravo" (5), so it is 7 wide, "NAME" plus
// three spaces. Empty path and rtt cells still take their full padding, and keys with no column,
// such as dns_name and handshake, are ignored.
TEST(ListViews, Peers) {
  expectTables(
      {
          {"empty list", "[]\n", "No peers connected.\n"},
          {"null reads as empty", "null", "No peers connected.\n"},
          {"rows in the daemon's order, empty cells padded, other keys ignored",
           R"([{"name":"bravo","ip":"100.64.0.3","dns_name":"bravo.m","path":"","rtt":"","last_seen":"2026-01-01T00:00:00Z","handshake":true},
               {"name":"a","ip":"100.64.0.20","path":"direct 203.0.113.7:41641","rtt":"850µs","last_seen":"x"}])",
           "NAME   IP           PATH                      RTT    LAST SEEN\n"
           "bravo  100.64.0.3                                    2026-01-01T00:00:00Z\n"
           "a      100.64.0.20  direct 203.0.113.7:41641  850µs  x\n"},
      },
      decodePeers, formatPeers);
}

// PEER shows "-" when there is no peer name, even if peer_ip is set; the name alone when only peer
// is given; "name (ip)" when both are. An empty via also becomes "-".
TEST(ListViews, Routes) {
  expectTables(
      {
          {"empty list", "[]", "No routes.\n"},
          {"peer column: dash, name alone, name and address; empty via is a dash",
           R"([{"prefix":"100.64.0.0/10","via":"tv0","active":true,"kind":"mesh","state":"installed"},
               {"prefix":"10.1.0.0/16","via":"","active":false,"kind":"offered","peer_ip":"100.64.0.2","state":"not accepted"},
               {"prefix":"10.2.0.0/16","via":"tv0","kind":"accepted","peer":"alpha","state":"pending"},
               {"prefix":"10.3.0.0/16","via":"tv0","kind":"accepted","peer":"bravo","peer_ip":"100.64.0.3","state":"installed"}])",
           "PREFIX         KIND      VIA  PEER                STATE\n"
           "100.64.0.0/10  mesh      tv0  -                   installed\n"
           "10.1.0.0/16    offered   -    -                   not accepted\n"
           "10.2.0.0/16    accepted  tv0  alpha               pending\n"
           "10.3.0.0/16    accepted  tv0  bravo (100.64.0.3)  installed\n"},
      },
      decodeRoutes, formatRoutes);
}

TEST(ListViews, WireGuard) {
  // 64 characters, longer than the 16 the table keeps, so the key is cut to its first 16 and
  // followed by "…".
  const std::string key64(64, 'a');
  expectTables(
      {
          {"empty list", "[]", "No WireGuard peers configured.\n"},
          {"long key cut to 16 with an ellipsis, 16 kept whole; empty endpoint is a dash",
           R"([{"endpoint":"10.99.0.2:41641","handshake":true,"handshake_sec":1700000000,"public_key":")" + key64 +
               R"(","rx_bytes":9000000000,"tx_bytes":12},
               {"endpoint":"","handshake":false,"public_key":"0123456789abcdef","rx_bytes":0,"tx_bytes":0}])",
           "PUBLIC KEY         ENDPOINT         HANDSHAKE  TX  RX\n"
           "aaaaaaaaaaaaaaaa…  10.99.0.2:41641  true       12  9000000000\n"
           "0123456789abcdef   -                false      0   0\n"},
      },
      decodeWireGuard, formatWireGuard);
}

TEST(ListViews, UndecodableRepliesAreRefused) {
  // Refused: an empty body, non-JSON, an error object instead of a list, a non-object row, a
  // string where a number or boolean belongs, and a fractional byte count.
  for (const char* body : {"", "not json", R"({"error":"WireGuard engine unavailable"})", "[1]",
                           R"([{"public_key":7}])", R"([{"tx_bytes":"12"}])", R"([{"handshake":"true"}])",
                           R"([{"tx_bytes":1.5}])"}) {
    EXPECT_FALSE(decodeWireGuard(body)) << body;
  }
  // For routes even an empty object is refused because a list is required.
  for (const char* body : {R"({})", R"([{"active":"yes"}])", R"([{"peer":1}])"}) {
    EXPECT_FALSE(decodeRoutes(body)) << body;
  }
  // For peers a bare JSON string is refused, as is a row with a null name and a numeric rtt.
  for (const char* body : {R"("x")", R"([{"name":null,"rtt":5}])"}) {
    EXPECT_FALSE(decodePeers(body)) << body;
  }
}

}  // namespace
}  // namespace tavrin::cli
