/*
 * Tests the configuration parsers. parseClientConfig and parseServerConfig take JSON5 text and
 * return a result whose error text is empty on success and otherwise names the first check that
 * failed. Separate tests cover stringToBps and ClientConfig::Speed, decoding of key case, number
 * types, base64 and overflow, and the one-line String form that hides secrets. Warning tests send
 * processLogger output into a local string at debug level, then swap in a discarding sink before
 * returning.
 */
#include "cmd/config.h"

#include <gtest/gtest.h>

#include "file_text.h"
#include "logging/logger.h"

namespace cmd {
namespace {

// A client file that passes every check, with extra members spliced in.
std::string client(std::string_view extra) {
  // The spliced members come after the base ones, so a repeated key replaces the base value:
  // client("server: ''") fails with "no server address" even though the base names a server.
  return "{server: 'example.com:443', up_mbps: 10, down_mbps: 50, socks5: {listen: '127.0.0.1:1080'}, " +
         std::string(extra) + "}";
}

TEST(ClientConfig, ChecksInOrderWithTheirTexts) {
  struct Case {
    std::string text;
    const char* want;  // "" for no error
  };
  // The timeout floors differ by mode: SOCKS5 rejects 4 and takes 5, while TUN takes 4 and rejects
  // 3. "100 Kbps" is 12800 bytes per second and "128 Kbps" is 16384, so the lowest accepted speed
  // lies between them. recv_window 65535 fails and 65536 passes, while recv_window_conn 0 passes
  // and 1 fails. Leaving out both speeds fails as well.
  const Case cases[] = {
      {client(""), ""},
      {"{server: 'a:1', up_mbps: 10, down_mbps: 10}", "please enable at least one mode"},
      {"{server: 'a:1', up_mbps: 10, down_mbps: 10, relay_tcps: [{listen: ':1', remote: 'b:2'}]}", ""},
      {"{server: 'a:1', up_mbps: 10, down_mbps: 10, tun: {name: 'tun0'}}", ""},
      {client("socks5: {listen: ':1', timeout: 4}"), "invalid SOCKS5 timeout"},
      {client("socks5: {listen: ':1', timeout: -1}"), "invalid SOCKS5 timeout"},
      {client("socks5: {listen: ':1', timeout: 5}"), ""},
      {client("http: {timeout: 2}"), "invalid HTTP timeout"},
      {client("tun: {timeout: 3}"), "invalid TUN timeout"},
      {client("tun: {timeout: 4}"), ""},
      {client("relay_tcp: {listen: ':1'}"), "no TCP relay remote address"},
      {client("relay_udp: {listen: ':1'}"), "no UDP relay remote address"},
      {client("relay_tcp: {timeout: 3}"), "invalid TCP relay timeout"},
      {client("relay_udp: {timeout: 3}"), "invalid UDP relay timeout"},
      {client("relay_tcps: [{listen: ':1', remote: 'b:2'}, {listen: ':2'}]"), "no relay remote address"},
      {client("relay_udps: [{remote: 'b:2'}]"), "no relay listen address"},
      {client("relay_udps: [{listen: ':1', remote: 'b:2', timeout: 1}]"), "invalid relay timeout"},
      {client("tproxy_tcp: {timeout: 1}"), "invalid TCP TProxy timeout"},
      {client("tproxy_udp: {timeout: 1}"), "invalid UDP TProxy timeout"},
      {client("redirect_tcp: {timeout: 1}"), "invalid TCP Redirect timeout"},
      {client("server: ''"), "no server address"},
      {"{server: 'a:1', socks5: {listen: ':1'}}", "invalid speed"},
      {client("up: '100 mbps'"), "invalid speed"},
      {client("up: '100Mbps'"), ""},
      {client("up: '100 Kbps'"), "invalid speed"},
      {client("up: '128 Kbps'"), ""},
      {client("recv_window: 65535"), "invalid receive window size"},
      {client("recv_window_conn: 1"), "invalid receive window size"},
      {client("recv_window: 65536, recv_window_conn: 0"), ""},
      // The first failing check decides.
      {"{socks5: {listen: ':1', timeout: 1}}", "invalid SOCKS5 timeout"},
  };
  // error() is read even after a successful parse, when its text is empty, so each case compares
  // one string.
  for (const auto& c : cases) {
    auto cfg = parseClientConfig(c.text);
    EXPECT_EQ(cfg.error().text(), c.want) << c.text;
  }
}

TEST(ServerConfig, ChecksInOrderWithTheirTexts) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A cert without a key fails just as a missing ACME setup does, while ACME domains alone are
  // enough. up_mbps 0 is accepted, but "1 Kbps" (128 bytes per second) is below the speed floor.
  const Case cases[] = {
      {"{listen: ':443', cert: 'c', key: 'k'}", ""},
      {"{cert: 'c', key: 'k'}", "no listen address"},
      {"{listen: ':443', cert: 'c'}", "ACME domain or TLS cert not provided"},
      {"{listen: ':443', acme: {domains: ['example.com']}}", ""},
      {"{listen: ':443', cert: 'c', key: 'k', up_mbps: 0}", ""},
      {"{listen: ':443', cert: 'c', key: 'k', up: '1 Kbps'}", "invalid speed"},
      {"{listen: ':443', cert: 'c', key: 'k', down: 'fast'}", "invalid speed"},
      {"{listen: ':443', cert: 'c', key: 'k', recv_window_client: 100}", "invalid receive window size"},
      {"{listen: ':443', cert: 'c', key: 'k', max_conn_client: -1}", "invalid max connections per client"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseServerConfig(c.text).error().text(), c.want) << c.text;
}

TEST(Speed, Texts) {
  struct Case {
    const char* text;
    std::uint64_t want;
  };
  // M, G and T are binary powers and lowercase b means bits, so "100 Mbps" is 100 * 1048576 / 8 =
  // 13107200 bytes and "12 bps" rounds down to 1. Every failure returns 0: a wrong unit case,
  // leading or trailing space, a fraction or a sign. 2^64 Bps overflows, and so does 17179869184
  // GBps, which is 2^34 * 2^30. Whitespace between the number and the unit may include tabs and
  // newlines.
  const Case cases[] = {
      {"100 Mbps", 100ull * (1 << 20) / 8},
      {"100 MBps", 100ull << 20},
      {"128 Kbps", 16384},
      {"12 bps", 1},
      {"1 Gbps", (1ull << 30) / 8},
      {"2 TBps", 2ull << 40},
      {"5\t\nKBps", 5 * 1024},
      {"", 0},
      {"100 mbps", 0},
      {"100 MBPS", 0},
      {" 100 Mbps", 0},
      {"100 Mbps ", 0},
      {"Mbps", 0},
      {"1.5 Mbps", 0},
      {"-1 Mbps", 0},
      {"18446744073709551615 Bps", 18446744073709551615ull},
      {"18446744073709551616 Bps", 0},
      {"17179869184 GBps", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(stringToBps(c.text), c.want) << c.text;

  // The numeric Mbps fields use decimal megabits (10 * 1000000 / 8 = 1250000), while the text "10
  // Mbps" gives 10 * 1048576 / 8 = 1310720.
  ClientConfig cfg;
  cfg.UpMbps = 10;
  cfg.Down = "10 Mbps";
  auto speed = cfg.Speed();
  ASSERT_TRUE(speed.ok());
  EXPECT_EQ(speed->up, 1250000u);
  EXPECT_EQ(speed->down, 10u * (1 << 20) / 8);
  // A negative UpMbps is not rejected here: -1 becomes -125000, wrapped to an unsigned value.
  cfg.UpMbps = -1;
  EXPECT_EQ(cfg.Speed()->up, static_cast<std::uint64_t>(-125000ll));
  // Once Up holds text it is parsed even though UpMbps is set, so the bad text decides the result.
  cfg.Up = "x";
  EXPECT_EQ(cfg.Speed().error().text(), "invalid speed format");
}

TEST(ConfigDecoding, KeysTypesAndBytes) {
  // Keys match in any letter case. With both Server and server present, the value of server is
  // kept. Hex numbers decode (0x32 is 50), unknown keys are skipped, and recv_window keeps the
  // full uint64 maximum.
  auto cfg = parseClientConfig(
      "{Server: 'case.example:1', SERVER_NAME: 'sni', unknown_key: {deep: [1]}, up_mbps: 10, down_mbps: 0x32, "
      "socks5: {LISTEN: ':1', disable_udp: true}, auth: 'AAEC/w==', tun: {mtu: 1500}, retry: -1, "
      "relay_tcps: [{listen: ':2', remote: 'r:2', timeout: 5}], recv_window: 18446744073709551615, "
      "server: 'exact.example:2'}");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->Server, "exact.example:2");
  EXPECT_EQ(cfg->ServerName, "sni");
  EXPECT_EQ(cfg->DownMbps, 50);
  EXPECT_EQ(cfg->SOCKS5.Listen, ":1");
  EXPECT_TRUE(cfg->SOCKS5.DisableUDP);
  // Base64 "AAEC/w==" decodes to the four bytes 0, 1, 2 and 255.
  EXPECT_EQ(cfg->Auth, (std::vector<std::uint8_t>{0, 1, 2, 255}));
  EXPECT_EQ(cfg->TUN.MTU, 1500u);
  EXPECT_EQ(cfg->Retry, -1);
  ASSERT_EQ(cfg->TCPRelays.size(), 1u);
  EXPECT_EQ(cfg->TCPRelays[0].String(), "{Listen::2 Remote:r:2 Timeout:5}");
  EXPECT_EQ(cfg->ReceiveWindow, 18446744073709551615ull);

  struct Bad {
    const char* member;
    const char* want;
  };
  // Decode errors name the field by its dotted path along with its type. Base64 padding is strict:
  // "AA==" passes and embedded CR/LF are ignored, but missing, short, extra or mid-string padding
  // and inner spaces fail. A null server decodes as absent and then fails the server check.
  const Bad bad[] = {
      {"up_mbps: '10'", "cannot decode string into field \"up_mbps\" of type int32"},
      {"up_mbps: 2147483648", "number 2147483648 overflows field \"up_mbps\" of type int32"},
      {"up_mbps: 1.5", "number 1.5 is no integer for field \"up_mbps\""},
      {"recv_window: -1", "number -1 overflows field \"recv_window\" of type uint64"},
      {"tun: {mtu: 4294967296}", "number 4294967296 overflows field \"tun.mtu\" of type uint32"},
      {"insecure: 1", "cannot decode number into field \"insecure\" of type bool"},
      {"socks5: ':1'", "cannot decode string into field \"socks5\" of type object"},
      {"auth: 'AAE*'", "illegal base64 data in field \"auth\""},
      {"auth: 'AAE'", "illegal base64 data in field \"auth\""},
      {"auth: 'AA=='", ""},
      {"auth: 'AA\\r\\n=='", ""},
      {"auth: 'AA='", "illegal base64 data in field \"auth\""},
      {"auth: 'AAEC==='", "illegal base64 data in field \"auth\""},
      {"auth: 'AA==AA=='", "illegal base64 data in field \"auth\""},
      {"auth: 'AA A'", "illegal base64 data in field \"auth\""},
      {"relay_tcps: {}", "cannot decode object into field \"relay_tcps\" of type list"},
      {"server: null", "no server address"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(parseClientConfig(client(b.member)).error().text(), b.want) << b.member;
  }
  // Syntax errors come from the JSON5 parser and carry its line and column.
  EXPECT_EQ(parseClientConfig("{a: }").error().text(),
            "json5: line 1, column 5: invalid character '}' looking for beginning of value");
}

TEST(ConfigText, OneLineFormWithSecretsHidden) {
  auto server = parseServerConfig(
      "{listen: ':443', cert: 'c', key: 'k', obfs: 'secret-key', acme: {domains: ['a.example', 'b.example']}, "
      "auth: {mode: 'passwords', Config: ['p1', 'p2']}, socks5_outbound: {server: 's:1', password: 'pw'}, "
      "up_mbps: -1}");
  ASSERT_TRUE(server.ok()) << server.error().text();
  // Auth.Config keeps the member's raw text exactly as written, single quotes included. The key
  // here is spelt Config, which still matches because keys ignore case.
  EXPECT_EQ(server->Auth.Config.text, "['p1', 'p2']");
  // Every field is printed in declaration order, empty ones included, with Obfs, the auth config
  // and outbound passwords shown as <hidden>.
  EXPECT_EQ(server->String(),
            "{Listen::443 Protocol: ACME:{Domains:[a.example b.example] Email: DisableHTTPChallenge:false "
            "DisableTLSALPNChallenge:false AltHTTPPort:0 AltTLSALPNPort:0} CertFile:c KeyFile:k Up: UpMbps:-1 Down: "
            "DownMbps:0 DisableUDP:false ACL: MMDB: Obfs:<hidden> Auth:{Mode:passwords Config:<hidden>} ALPN: "
            "PrometheusListen: ReceiveWindowConn:0 ReceiveWindowClient:0 MaxConnClient:0 DisableMTUDiscovery:false "
            "Resolver: ResolvePreference: SOCKS5Outbound:{Server:s:1 User: Password:<hidden>} "
            "BindOutbound:{Address: Device:}}");

  auto cfg = parseClientConfig(client("auth_str: 'hunter2', http: {listen: ':8080', password: 'pw2'}"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  std::string text = cfg->String();
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("pw2"), std::string::npos);
  // The decoded Auth bytes print as [], and auth_str is hidden.
  EXPECT_NE(text.find(" Auth:[] AuthString:<hidden> "), std::string::npos) << text;
  EXPECT_NE(text.find("HTTP:{Listen::8080 Timeout:0 User: Password:<hidden> Cert: Key:}"), std::string::npos);
  EXPECT_NE(text.find("TCPRelays:[] TCPRelay:{Listen: Remote: Timeout:0}"), std::string::npos);
  EXPECT_EQ(text.substr(0, 60), "{Server:example.com:443 Protocol: Up: UpMbps:10 Down: DownMb");
}

TEST(ConfigWarnings, DeprecatedSingleRelaysWarnOnlyWhenAllChecksPass) {
  std::string out;
  // The sink captures out by reference, so it is replaced at the end of the test before out goes
  // out of scope.
  processLogger().setSink([&](std::string_view line) { out += line; });
  processLogger().setLevel(logging::Level::debug);
  ASSERT_TRUE(parseClientConfig(client("relay_tcp: {listen: ':1', remote: 'r:1'}, relay_udp: {listen: ':2', "
                                       "remote: 'r:2'}"))
                  .ok());
  // The two deprecation texts differ: only the UDP one starts with "config". Each expected line
  // includes the reset sequence the logger writes after the level tag.
  EXPECT_NE(out.find("[WARN] \x1b[0m'relay_tcp' is deprecated, please use 'relay_tcps' instead\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[WARN] \x1b[0mconfig 'relay_udp' is deprecated, please use 'relay_udps' instead\n"),
            std::string::npos);
  out.clear();
  // recv_window 1 fails a check, so the deprecation warning must not appear at all.
  EXPECT_FALSE(parseClientConfig(client("relay_tcp: {listen: ':1', remote: 'r:1'}, recv_window: 1")).ok());
  EXPECT_EQ(out, "");
  processLogger().setSink([](std::string_view) {});
}

// A misspelt key must not pass unnoticed: `auht` instead of `auth` leaves a
// server open to everyone.
TEST(ConfigWarnings, UnknownKeysAreNamedWithTheirPath) {
  std::string out;
  processLogger().setSink([&](std::string_view line) { out += line; });
  processLogger().setLevel(logging::Level::debug);
  auto server = parseServerConfig(
      "{listen: ':443', cert: 'c', key: 'k', auht: {mode: 'passwords', config: ['p']}, obsf: 'key', "
      "Auth: {Mode: 'passwords', confg: ['p']}, socks5_outbound: {pasword: 'x'}}");
  ASSERT_TRUE(server.ok()) << server.error().text();
  // Unknown keys are reported with their full path, in the letter case the file used, such as
  // Auth.confg.
  for (const char* key : {"auht", "obsf", "Auth.confg", "socks5_outbound.pasword"}) {
    EXPECT_NE(out.find("[WARN] [key:" + std::string(key) + "] \x1b[0mIgnoring unknown configuration key\n"),
              std::string::npos)
        << key << "\n"
        << out;
  }
  out.clear();
  // Known keys in any letter case are not reported; misspelt keys inside
  // list entries are.
  auto client = parseClientConfig(
      "{SERVER: 'a:1', up_mbps: 10, down_mbps: 10, socks5: {LISTEN: ':1'}, relay_tcps: [{listen: ':2', "
      "remote: 'r:2', lisen: ':3'}]}");
  ASSERT_TRUE(client.ok()) << client.error().text();
  // Equal first and last positions mean at most one "Ignoring" record; the next line shows it is
  // the misspelt key inside the list entry.
  EXPECT_EQ(out.find("Ignoring"), out.rfind("Ignoring")) << out;
  EXPECT_NE(out.find("[key:relay_tcps.lisen]"), std::string::npos) << out;
  // Reported also when the check then fails: the misspelling may be why.
  out.clear();
  // The misspelt sever leaves no server address, so the parse fails, yet the unknown key is still
  // reported.
  EXPECT_FALSE(parseClientConfig("{sever: 'a:1', up_mbps: 10, down_mbps: 10, socks5: {listen: ':1'}}").ok());
  EXPECT_NE(out.find("[key:sever]"), std::string::npos) << out;
  processLogger().setSink([](std::string_view) {});
}

// The mode decides what its settings mean, null included: "password" with
// null refuses everyone, while an absent config is a mistake.
TEST(ConfigDecoding, RawAuthConfigKeepsNullApartFromAbsent) {
  struct Case {
    const char* auth;
    const char* wantRaw;
  };
  // The raw text is "null" for an explicit null, empty when config is absent, and the source text
  // otherwise.
  const Case cases[] = {
      {"{mode: 'password', config: null}", "null"},
      {"{mode: 'password'}", ""},
      {"{mode: 'password', config: {password: 'p'}}", "{password: 'p'}"},
  };
  for (const auto& c : cases) {
    auto s = parseServerConfig(std::string("{listen: ':443', cert: 'c', key: 'k', auth: ") + c.auth + "}");
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->Auth.Config.text, c.wantRaw) << c.auth;
  }
}

std::string readExample(const std::string& name) {
  // VELMORIC_EXAMPLES is a path given at build time, the directory holding the shipped example
  // files.
  return testing_support::readText(std::string(VELMORIC_EXAMPLES) + "/" + name);
}

TEST(ConfigExamples, ShippedFilesPassTheirChecks) {
  auto c = parseClientConfig(readExample("client.json5"));
  EXPECT_TRUE(c.ok()) << c.error().text();
  auto s = parseServerConfig(readExample("server.json5"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  // The shipped server file writes its password list with double quotes, and the raw text keeps
  // them.
  EXPECT_EQ(s->Auth.Config.text, "[\"change-this-password\"]");
}

}  // namespace
}  // namespace cmd
