/*
 * End-to-end tests for MagicDNS on a loopback UDP port. Serving runs Start on its own thread, the
 * server answers mesh names from its NetMap, and it forwards other names to TestUpstream servers.
 * Queries are built and read with ldns and sent by Client, whose timeout sets how long a test
 * waits for a reply that should never arrive. The tests cover counters, forwarder threads started
 * on demand, dropping responses and malformed packets, mesh answers staying quick while a silent
 * upstream stalls, bind failure, and Stop before Start.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "dns/client.h"
#include "dns/magicdns.h"
#include "support/thread_census.h"
#include "test_upstream.h"

namespace tavrin::dns {
namespace {

using namespace std::chrono_literals;
using testing::TestUpstream;

// Builds a recursion-desired query with id 7. response sets the QR bit, so the server receives
// what looks like a reply.
std::vector<uint8_t> QueryWire(const std::string& name, ldns_rr_type type, bool response = false) {
  Pkt q(ldns_pkt_query_new(ldns_dname_new_frm_str(name.c_str()), type, LDNS_RR_CLASS_IN, LDNS_RD));
  ldns_pkt_set_id(q.get(), 7);
  ldns_pkt_set_qr(q.get(), response);
  return *Pack(q.get());
}

// Assumes reply holds a packet that unpacks; callers assert that first.
ldns_pkt_rcode RcodeOf(const Result<std::vector<uint8_t>>& reply) {
  auto msg = Unpack(*reply);
  return ldns_pkt_get_rcode(msg->get());
}

// A resolver serving on its own thread, as the daemon runs it.
class Serving {
 public:
  // dns is declared before result, so it is fully built before the async thread calls Start. The
  // map is filled after Start is launched, possibly before the socket is ready.
  Serving(const std::string& listen, std::vector<std::string> upstreams)
      : dns(listen, std::make_shared<NetMap>(std::move(upstreams), "mesh.internal")),
        result(std::async(std::launch::async, [this] { return dns.Start(); })) {
    dns.UpdateNetMap({{"laptop", "100.64.0.7"}});
  }
  // Stop makes Start return; without it, the future from std::async would block in its destructor.
  ~Serving() { (void)dns.Stop(); }
  std::string Address() const { return dns.Addr().String(); }

  MagicDNS dns;
  std::future<Status> result;
};

TEST(MagicDNSServer, ServesOverUDPUntilStopped) {
  TestUpstream upstream;
  Serving s("127.0.0.1:0", {upstream.Address()});
  ASSERT_TRUE(s.dns.WaitReady(5s));
  ASSERT_EQ(s.dns.Addr().addr.String(), "127.0.0.1");
  ASSERT_NE(s.dns.Addr().port, 0);

  Client client(1s);
  auto local = client.Exchange(QueryWire("laptop.mesh.internal.", LDNS_RR_TYPE_A), s.Address());
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(RcodeOf(local), LDNS_RCODE_NOERROR);
  EXPECT_EQ(ldns_pkt_ancount(Unpack(*local)->get()), 1);
  // Forwarders start with the first query for an upstream, and not before.
  EXPECT_EQ(tavrin::testing::ThreadsNamed("dns-forward"), 0);
  auto forwarded = client.Exchange(QueryWire("example.com.", LDNS_RR_TYPE_TXT), s.Address());
  ASSERT_TRUE(forwarded) << forwarded.error().message();
  EXPECT_EQ(upstream.Queries(), 1);
  EXPECT_EQ(tavrin::testing::ThreadsNamed("dns-forward"), 1);
  // Mesh names are answered on a shortcut that must count them as the full path does.
  EXPECT_EQ(s.dns.Counts().answered, 1u);
  EXPECT_EQ(s.dns.Counts().forwarded, 1u);

  const std::string address = s.Address();
  EXPECT_TRUE(s.dns.Stop());
  EXPECT_TRUE(s.result.get());
  // After Stop the port no longer answers, and a second Stop still reports success.
  EXPECT_FALSE(client.Exchange(QueryWire("laptop.mesh.internal.", LDNS_RR_TYPE_A), address));
  EXPECT_TRUE(s.dns.Stop());
}

TEST(MagicDNSServer, IgnoresResponsesAndGarbage) {
  Serving s("127.0.0.1:0", {});
  ASSERT_TRUE(s.dns.WaitReady(5s));
  Client client(300ms);
  EXPECT_FALSE(client.Exchange(QueryWire("laptop.mesh.internal.", LDNS_RR_TYPE_A, true), s.Address()));
  // The server sends nothing back for either packet, so both exchanges time out after 300ms; the
  // final exchange shows it kept serving.
  const std::vector<uint8_t> garbage = {0, 7, 1, 0, 0, 9, 0, 0, 0, 0, 0, 0, 3, 'a'};
  EXPECT_FALSE(client.Exchange(garbage, s.Address()));
  EXPECT_TRUE(client.Exchange(QueryWire("laptop.mesh.internal.", LDNS_RR_TYPE_A), s.Address()));
}

TEST(MagicDNSServer, ASlowUpstreamDoesNotHoldUpOtherQueries) {
  TestUpstream silent(TestUpstream::Mode::kSilent);
  Serving s("127.0.0.1:0", {silent.Address()});
  ASSERT_TRUE(s.dns.WaitReady(5s));
  // More queries for the upstream than the server forwards at once.
  std::vector<std::future<Result<std::vector<uint8_t>>>> slow;
  // Each slow query gets a 10s client timeout, so it outlasts the upstream limit and receives the
  // server's SERVFAIL.
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      return Client(10s).Exchange(QueryWire("example.com.", LDNS_RR_TYPE_TXT), s.Address());
    }));
  }
  while (silent.Queries() == 0) std::this_thread::sleep_for(5ms);
  // Well inside the upstream's 2 s limit that the forwarded queries are waiting out.
  for (const auto& [name, type] : {std::pair{"laptop.mesh.internal.", LDNS_RR_TYPE_A},
                                   std::pair{"7.0.64.100.in-addr.arpa.", LDNS_RR_TYPE_PTR}}) {
    // These run only after a forward has reached the upstream, so they truly overlap the stalled
    // forwards.
    auto quick = Client(1s).Exchange(QueryWire(name, type), s.Address());
    ASSERT_TRUE(quick) << name << ": " << quick.error().message();
    EXPECT_EQ(RcodeOf(quick), LDNS_RCODE_NOERROR) << name;
  }
  for (auto& f : slow) {
    const auto failed = f.get();
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_EQ(RcodeOf(failed), LDNS_RCODE_SERVFAIL);
  }
}

TEST(MagicDNSServer, ABindFailureEndsStartAndNeverBecomesReady) {
  Serving first("127.0.0.1:0", {});
  ASSERT_TRUE(first.dns.WaitReady(5s));
  // Binding the address first already holds must fail; second's Start then returns an error and
  // its WaitReady times out.
  Serving second(first.Address(), {});
  const Status st = second.result.get();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("magicdns: listen udp " + first.Address()), std::string::npos)
      << st.error().message();
  const Status ready = second.dns.WaitReady(50ms);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(), "magicdns not ready after 50ms");
}

TEST(MagicDNSServer, StopBeforeStartKeepsItFromServing) {
  // Start after Stop returns success without serving, and no address is ever set.
  MagicDNS dns("127.0.0.1:0", std::make_shared<NetMap>(std::vector<std::string>{}, "mesh.internal"));
  EXPECT_TRUE(dns.Stop());
  EXPECT_TRUE(dns.Start());
  EXPECT_FALSE(dns.WaitReady(10ms));
  EXPECT_FALSE(dns.Addr().IsValid());
}

}  // namespace
}  // namespace tavrin::dns
