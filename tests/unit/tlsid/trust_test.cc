/*
 * Tests for ClientTrust: gathering pins from Pin and Pins, the configuration errors TLSConfig
 * reports and the server name it verifies, describeTrust and describeMatchedPin texts,
 * recordPinMatch after a handshake, and serverCredentials falling back to remembered pins. The
 * last test swaps the log sink and resets it before returning.
 */
#include "tlsid/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "tlsid/certgen.h"
#include "tlsid/session_trust.h"

namespace tavrin::tlsid {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Builds a well-formed pin of 64 copies of one hex digit; 'a' and 'A' give case variants of the
// same pin.
std::string PinText(char digit) { return "sha256:" + std::string(64, digit); }

// No issuer is passed, so the certificate is self-signed; it is valid from an hour ago to a day
// ahead.
KeyAndCert MakeCert(std::vector<std::string> names = {"node.example"}) {
  auto now = std::chrono::system_clock::now();
  auto kc = IssueCertificate({std::move(names), now - 1h, now + 24h});
  EXPECT_TRUE(kc) << kc.error().message();
  return *kc;
}

TEST(ClientTrust, AllPinsFoldsCaseVariantsAndReportsTheFirstError) {
  // Pin comes first, then each Pins entry split on commas. 'A' folds to the already present 'a',
  // so AllPins yields a, b in that order. MatchPin returns the index in that order: 1 for b, -1
  // for an unknown pin.
  ClientTrust t{.Pin = PinText('a'), .Pins = {PinText('A') + "," + PinText('b'), PinText('a')}};
  auto pins = t.AllPins();
  ASSERT_TRUE(pins);
  ASSERT_EQ(pins->size(), 2u);
  EXPECT_EQ((*pins)[0].String(), PinText('a'));
  EXPECT_EQ((*pins)[1].String(), PinText('b'));
  EXPECT_EQ(t.MatchPin((*pins)[1]), 1);
  EXPECT_EQ(t.MatchPin(ParsePin(PinText('c')).value()), -1);

  // Only the first malformed entry is reported ("sha256:12", 2 digits), never "bogus". MatchPin
  // finds nothing in a trust whose pins fail to parse, even a pin that is listed there.
  ClientTrust bad{.Pins = {PinText('a'), "sha256:12", "bogus"}};
  EXPECT_EQ(ErrOf(bad.AllPins()).message(),
            "tlsid: malformed pin: expected 64 hex characters after \"sha256:\", got 2");
  EXPECT_EQ(bad.MatchPin((*pins)[0]), -1);
}

TEST(ClientTrust, ConfigurationErrors) {
  // The run's random seed in the directory name keeps separate runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("tlsid-trust-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  // The file exists but holds no PEM block, which gives the "no usable certificates" error rather
  // than a read error.
  std::ofstream(dir / "empty.pem") << "no certificates here\n";
  struct Case {
    ClientTrust trust;
    std::string address;
    std::string error;
    Error is;
  };
  // The Pin plus CAFile row names a ca.pem that does not exist, yet reports a conflict, so the
  // conflict check runs before any file is read. A missing file carries the OS error text. ":443"
  // has no host, so the name must be given.
  const Case cases[] = {
      {{}, "h:1", "tlsid: no way to verify the server's identity: pass --tls-pin=sha256:... (printed by tavrin-server at startup), or --tls-ca=<file> for a private CA, or --tls-system for a publicly trusted certificate", ErrNoTrust},
      {{.Pin = PinText('a'), .CAFile = "ca.pem"}, "h:1", "tlsid: conflicting trust sources: --tls-pin, --tls-ca and --tls-system are alternatives; pass one", ErrConflictingTrust},
      {{.CAFile = "ca.pem", .UseSystem = true}, "h:1", "tlsid: conflicting trust sources: --tls-pin, --tls-ca and --tls-system are alternatives; pass one", ErrConflictingTrust},
      {{.Pins = {" , "}}, "h:1", "tlsid: malformed pin: empty", ErrMalformedPin},
      {{.Pin = "sha256:xyz"}, "h:1", "tlsid: malformed pin: expected 64 hex characters after \"sha256:\", got 3", ErrMalformedPin},
      {{.CAFile = (dir / "missing.pem").string()}, "h:1", "tlsid: read CA bundle: open " + (dir / "missing.pem").string() + ": No such file or directory", {}},
      {{.CAFile = (dir / "empty.pem").string()}, "h:1", "tlsid: " + (dir / "empty.pem").string() + " contains no usable certificates", {}},
      {{.UseSystem = true}, ":443", "tlsid: cannot determine the server name to verify from \":443\"; pass --tls-server-name", {}},
  };
  for (const auto& c : cases) {
    auto cfg = c.trust.TLSConfig(c.address);
    ASSERT_FALSE(cfg) << c.error;
    EXPECT_EQ(cfg.error().message(), c.error);
    // Only rows with a sentinel error check Is; file and name errors carry none here.
    if (c.is) {
      EXPECT_TRUE(Is(cfg.error(), c.is)) << c.error;
    }
  }
  std::filesystem::remove_all(dir);
}

// In chain modes the verified name is ServerName if set, otherwise the host part of the address.
// IPv6 brackets are stripped, and an address with no port is used whole.
TEST(ClientTrust, ServerNameToVerify) {
  struct Case {
    ClientTrust trust;
    std::string address;
    std::string name;
  };
  const Case cases[] = {
      {{.UseSystem = true}, "control.example:443", "control.example"},
      {{.UseSystem = true}, "control.example", "control.example"},  // no port: the whole address
      {{.UseSystem = true, .ServerName = "other.example"}, "10.0.0.1:443", "other.example"},
      {{.UseSystem = true}, "[::1]:443", "::1"},
  };
  for (const auto& c : cases) {
    auto cfg = c.trust.TLSConfig(c.address);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_FALSE(cfg->pinned());
    EXPECT_EQ(cfg->server_name(), c.name);
  }
  // A pinned configuration drops ServerName and has an empty server name, since the pin alone
  // decides.
  auto pinned = ClientTrust{.Pin = PinText('a'), .ServerName = "ignored.example"}.TLSConfig("h:1");
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->pinned());
  EXPECT_EQ(pinned->server_name(), "");
}

TEST(Describe, TrustDescriptions) {
  struct Case {
    ClientTrust trust;
    std::string text;
  };
  // One pin is shown in short form; several read "any of N" followed by each short form. A
  // case-variant repeat collapses to one pin, and an unparsable pin degrades to a bare "server key
  // pinned" without failing.
  const Case cases[] = {
      {{.Pin = PinText('a')}, "server key pinned to sha256:aaaaaaaaaaaa..."},
      {{.Pins = {PinText('a') + "," + PinText('b')}}, "server key pinned to any of 2: sha256:aaaaaaaaaaaa..., sha256:bbbbbbbbbbbb..."},
      {{.Pin = PinText('a'), .Pins = {PinText('A')}}, "server key pinned to sha256:aaaaaaaaaaaa..."},
      {{.Pin = "sha256:nope"}, "server key pinned"},
      {{.CAFile = "/etc/tavrin/ca.pem"}, "verified against /etc/tavrin/ca.pem"},
      {{.UseSystem = true}, "verified against the system root store"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeTrust(c.trust), c.text);

  auto pin = ParsePin(PinText('c')).value();
  // The first argument is the zero-based index and the second the count. The position suffix
  // appears only when the count exceeds one: index 1 of 2 reads "pin 2 of 2".
  EXPECT_EQ(describeMatchedPin(0, 1, pin), "server key pinned to sha256:cccccccccccc...");
  EXPECT_EQ(describeMatchedPin(1, 2, pin), "server key pinned to sha256:cccccccccccc... (pin 2 of 2 accepted)");
}

TEST(RecordPinMatch, ReportsThePresentedKeyAndItsPosition) {
  KeyAndCert server = MakeCert();
  std::string key = PinFromPEM(server.cert_pem).value().String();
  // The peer's leaf PEM is what recordPinMatch hashes and looks up among the configured pins.
  control::PeerInfo peer{.address = "ipv4:127.0.0.1:1", .transport_security = "ssl", .leaf_pem = server.cert_pem};

  // The presented key matches the second of two pins, so the description carries the position
  // suffix.
  PinMatch m = recordPinMatch(peer, {.Pins = {PinText('a'), key}});
  EXPECT_EQ(m.matched, key);
  EXPECT_EQ(m.pins, (std::vector<std::string>{PinText('a'), key}));
  EXPECT_EQ(m.description, describeMatchedPin(1, 2, ParsePin(key).value()));
  EXPECT_THAT(m.description, HasSubstr("(pin 2 of 2 accepted)"));

  // The leaf matches none: the list is still reported.
  m = recordPinMatch(peer, {.Pin = PinText('a')});
  EXPECT_EQ(m.matched, "");
  EXPECT_EQ(m.pins, std::vector<std::string>{PinText('a')});

  // No certificate seen: a single pin is the one that matched, of several none is known.
  m = recordPinMatch({}, {.Pin = PinText('a')});
  EXPECT_EQ(m.matched, PinText('a'));
  EXPECT_EQ(m.description, "");
  m = recordPinMatch({}, {.Pins = {PinText('a'), PinText('b')}});
  EXPECT_EQ(m.matched, "");
  EXPECT_EQ(m.pins.size(), 2u);

  // Chain modes and broken pins remember nothing.
  m = recordPinMatch(peer, {.UseSystem = true});
  EXPECT_TRUE(m.matched.empty() && m.pins.empty());
  m = recordPinMatch(peer, {.Pin = "sha256:bad"});
  EXPECT_TRUE(m.matched.empty() && m.pins.empty());
}

TEST(ServerCredentials, RememberedPinsOnlyWithoutConfiguredTrust) {
  std::vector<std::string> lines;
  // The sink collects log lines into lines; it is reset at the end so later logging does not reach
  // a vector that has gone out of scope.
  log::SetSink([&](std::string_view line) { lines.emplace_back(line); });

  auto remembered = serverCredentials({}, "ctl.example:7443", {PinText('a'), PinText('b')});
  ASSERT_TRUE(remembered) << remembered.error().message();
  // Remembered pins become trust.Pins, so the description is the ordinary describeTrust text for
  // those pins.
  EXPECT_EQ(remembered->trust.Pins, (std::vector<std::string>{PinText('a'), PinText('b')}));
  EXPECT_EQ(remembered->description, describeTrust(remembered->trust));
  EXPECT_TRUE(remembered->credentials);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[daemon] verifying ctl.example:7443 against the key pinned on a previous connection"));

  // Configured trust wins over remembered pins and logs nothing, which is why lines still holds
  // one entry.
  auto configured = serverCredentials({.Pin = PinText('c')}, "ctl.example:7443", {PinText('a')});
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->description, "server key pinned to sha256:cccccccccccc...");
  EXPECT_EQ(lines.size(), 1u);

  // Empty trust and no remembered pins leave no source at all, giving ErrNoTrust.
  auto none = serverCredentials({}, "ctl.example:7443", {});
  EXPECT_TRUE(Is(ErrOf(none), ErrNoTrust));
  log::SetSink(nullptr);
}

}  // namespace
}  // namespace tavrin::tlsid
