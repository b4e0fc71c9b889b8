/*
 * Exercises STUNState through a Fixture that parses each datagram with parseSTUNResponse and
 * passes the result to handleSTUNResponse, keeping every logged line. An answer counts only for a
 * transaction registered with recordSent, and only once; it sets the public endpoint. Each send
 * sweeps transactions more than a minute older than itself, and reset clears pending transactions
 * and the remembered endpoint alike.
 */
#include "magicsock/stun_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stun_wire.h"

namespace tavrin::magicsock {
namespace {

using namespace std::chrono_literals;
using testing::TxID;

const Clock::time_point t0{};
const STUNTxID kA = TxID("aaaaaaaa aaaaaaaa aaaaaaaa");
const STUNTxID kB = TxID("bbbbbbbb bbbbbbbb bbbbbbbb");
const STUNTxID kC = TxID("cccccccc cccccccc cccccccc");

std::vector<uint8_t> Answer(const STUNTxID& tx, std::string_view addr) {
  return stunBindingResponse(tx, netip::AddrPort::Parse(addr).value());
}

// STUN state with the lines it logged.
struct Fixture {
  STUNState state;
  std::vector<std::string> lines;
  // The lambda captures this, so a copied or moved Fixture would still log into the original's
  // lines; each test keeps its Fixture where it was built.
  Logf logf = [this](std::string_view line) { lines.emplace_back(line); };

  // False covers both a datagram that does not parse and a response the state refuses; the state
  // is not consulted when parsing fails.
  bool Handle(const std::vector<uint8_t>& datagram) {
    auto resp = parseSTUNResponse(datagram);
    return resp && state.handleSTUNResponse(*resp, logf);
  }
  std::string Public() const { return state.PublicEndpoint().IsValid() ? state.PublicEndpoint().String() : ""; }
};

TEST(STUNState, OnlyAnswersToPendingTransactionsCount) {
  Fixture f;
  f.state.recordSent(kA, t0);
  f.state.recordSent(kB, t0 + 1s);

  // kC was never passed to recordSent, so even a well-formed response for it is refused.
  EXPECT_FALSE(f.Handle(Answer(kC, "192.0.2.9:1"))) << "never sent";
  EXPECT_FALSE(f.Handle(testing::kRFC5769Request)) << "not a response";
  EXPECT_FALSE(f.Handle({0x01, 0x01, 0x00})) << "not STUN at all";
  EXPECT_EQ(f.Public(), "");

  EXPECT_TRUE(f.Handle(Answer(kA, "198.51.100.7:41641")));
  EXPECT_EQ(f.Public(), "198.51.100.7:41641");
  EXPECT_FALSE(f.Handle(Answer(kA, "192.0.2.9:1"))) << "a transaction is answered once";
  EXPECT_EQ(f.Public(), "198.51.100.7:41641");
  // Answering kA left kB pending.
  EXPECT_TRUE(f.Handle(Answer(kB, "198.51.100.7:41641")));
}

TEST(STUNState, LogsThePublicEndpointOncePerChange) {
  Fixture f;
  struct Step {
    std::string mapped;
    std::vector<std::string> logged;  // everything logged so far
  } steps[] = {
      {"198.51.100.7:41641", {"public endpoint is 198.51.100.7:41641"}},
      {"198.51.100.7:41641", {"public endpoint is 198.51.100.7:41641"}},
      {"198.51.100.7:41700", {"public endpoint is 198.51.100.7:41641", "public endpoint is 198.51.100.7:41700"}},
      {"198.51.100.7:41700", {"public endpoint is 198.51.100.7:41641", "public endpoint is 198.51.100.7:41700"}},
  };
  uint8_t n = 0;
  for (const auto& s : steps) {
    STUNTxID tx{};
    // tx[0] takes the values 1 to 4, so each step uses its own transaction, sent 30 s after the
    // previous one.
    tx[0] = ++n;
    f.state.recordSent(tx, t0 + n * 30s);
    EXPECT_TRUE(f.Handle(Answer(tx, s.mapped)));
    // logged is cumulative: steps two and four repeat the mapped address, so they add no line.
    EXPECT_EQ(f.lines, s.logged) << "after answer " << int(n);
  }
}

TEST(STUNState, TransactionsOlderThanAMinuteAreSweptWhenTheNextIsSent) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds nextSentAfter;  // nothing sent when zero
    bool answerCounts;
  } cases[] = {
      {"no later request: a late answer still counts", 0ns, true},
      {"next request at exactly 60 s", 60s, true},
      {"next request just past 60 s", 60s + 1ns, false},
      {"next request at 90 s", 90s, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.state.recordSent(kA, t0);
    if (c.nextSentAfter != 0ns) f.state.recordSent(kB, t0 + c.nextSentAfter);
    // kA was sent at t0, so a later send at exactly 60 s keeps it and one 1 ns later sweeps it;
    // with no later send nothing is swept.
    EXPECT_EQ(f.Handle(Answer(kA, "198.51.100.7:41641")), c.answerCounts) << c.name;
    EXPECT_EQ(f.Public(), c.answerCounts ? "198.51.100.7:41641" : "") << c.name;
    if (c.nextSentAfter != 0ns) {
      // kB, the transaction just recorded, stays answerable in every case.
      EXPECT_TRUE(f.Handle(Answer(kB, "198.51.100.7:41641"))) << c.name;
    }
  }
}

TEST(STUNState, ResetForgetsTransactionsAndThePublicEndpoint) {
  Fixture f;
  f.state.recordSent(kA, t0);
  f.state.recordSent(kB, t0);
  ASSERT_TRUE(f.Handle(Answer(kA, "198.51.100.7:41641")));
  f.state.reset();
  EXPECT_EQ(f.Public(), "");
  // reset dropped kB, which was still pending.
  EXPECT_FALSE(f.Handle(Answer(kB, "198.51.100.7:41641")));

  // The first answer of the new session logs again, even for the same address.
  f.state.recordSent(kC, t0 + 1s);
  ASSERT_TRUE(f.Handle(Answer(kC, "198.51.100.7:41641")));
  // Two identical lines, because reset also forgot the last logged endpoint.
  EXPECT_EQ(f.lines, (std::vector<std::string>{"public endpoint is 198.51.100.7:41641",
                                               "public endpoint is 198.51.100.7:41641"}));
}

}  // namespace
}  // namespace tavrin::magicsock
