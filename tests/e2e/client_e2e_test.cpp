// The client executable on loopback, against a tunnel server running in this
// process: real tools (curl, socat) through its SOCKS5 entry point and its
// relays, and the ways its start-up ends.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conns/obfs/obfuscator.h"
#include "core/server.h"
#include "dns_servers.h"
#include "file_text.h"
#include "io_runner.h"
#include "loopback_servers.h"
#include "net/udp_conn.h"
#include "silent_connections.h"
#include "socks5/codec.h"
#include "socks5_peer.h"
#include "stalled_peers.h"
#include "temp_dir.h"
#include "transport/transport.h"
#include "velmoric_process.h"

// The in-process server's detached tasks still hold their connections when
// the program ends; that is not a leak of the client under test.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kAuth = "e2e-password";
const std::string kObfs = std::getenv("E2E_OBFS") ? std::getenv("E2E_OBFS") : "e2e-obfuscation-key";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The server records every request address it is asked to carry as
// "tcp <address>" or "udp".
base::Task<base::Result<std::shared_ptr<core::Server>>> startServer(std::string listen, std::string certFile,
                                                                    std::string keyFile,
                                                                    std::shared_ptr<EventLog> requests) {
  quic::ServerTLSConfig tls;
  tls.alpn.push_back("velmoric");
  auto key = std::make_shared<const quic::CertifiedKey>(quic::CertifiedKey{readText(certFile), readText(keyFile)});
  tls.getCertificate = [key] { return key; };
  quic::Config cfg;
  cfg.enableDatagrams = true;
  core::ConnectFunc connect = [](net::Endpoint, std::string auth, std::uint64_t,
                                 std::uint64_t) -> base::Task<core::ConnectResult> {
    core::ConnectResult r;
    r.ok = auth == kAuth;
    r.message = r.ok ? "Welcome" : "Wrong password";
    co_return r;
  };
  core::ServerOptions o;
  o.transport = &processServerTransport();
  o.connectFunc = std::move(connect);
  o.events.disconnect = [](const net::Endpoint&, const std::string&, const base::Error&) {};
  o.events.tcpRequest = [requests](const net::Endpoint&, const std::string&, const std::string& reqAddr, acl::Action,
                                   const std::string&) { requests->add("tcp " + reqAddr); };
  o.events.tcpError = [](const net::Endpoint&, const std::string&, const std::string&, const base::Error&) {};
  o.events.udpRequest = [requests](const net::Endpoint&, const std::string&, std::uint32_t) { requests->add("udp"); };
  o.events.udpError = [](const net::Endpoint&, const std::string&, std::uint32_t, const base::Error&) {};
  core::ListenOptions l;
  l.listenAddr = std::move(listen);
  l.protocol = "udp";
  l.tlsConfig = std::move(tls);
  l.quicConfig = std::move(cfg);
  if (!kObfs.empty()) l.obfuscator = std::make_shared<obfs::XPlusObfuscator>(kObfs);
  co_return co_await core::Server::NewServer(std::move(l), std::move(o));
}

base::Task<void> serve(std::shared_ptr<core::Server> s) { co_await s->Serve(); }

class ClientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The HTTPS entry point presents it to curl, which dials it by address.
    ASSERT_EQ(writeServerCertificate(dir, "IP:127.0.0.1"), "");
  }

  void TearDown() override {
    if (server) server->Close();
  }

  // On a free port, or on the given one (a server coming back).
  void startTunnelServer(std::uint16_t port = 0) {
    serverPort = port ? port : freePort();
    auto s = io.run(startServer("127.0.0.1:" + std::to_string(serverPort), dir.file("cert.pem"), dir.file("key.pem"),
                                serverRequests));
    ASSERT_TRUE(s) << s.error().text();
    server = *s;
    boost::asio::co_spawn(io.context(), serve(server), boost::asio::detached);
  }

  // A client configuration for the tunnel server, with extra keys.
  std::string ClientConfig(const std::string& extra, const std::string& ca = "cert.pem") const {
    return "{ server: '127.0.0.1:" + std::to_string(serverPort) + "', server_name: 'velmoric.test', ca: '" +
           dir.file(ca) + "', auth_str: '" + kAuth + "', obfs: '" + kObfs +
           "', up_mbps: 100, down_mbps: 100, retry: 0, retry_interval: 0, " + extra + " }";
  }

  // A client configuration that names the tunnel server dns.test, a name
  // only the DNS server of the resolver setting knows.
  std::string ConfigNamingTheServer(const std::string& resolver) const {
    std::string config = ClientConfig("socks5: { listen: '127.0.0.1:0' }, resolver: '" + resolver + "'");
    const std::string literal = "127.0.0.1:" + std::to_string(serverPort);
    config.replace(config.find(literal), literal.size(), "dns.test:" + std::to_string(serverPort));
    return config;
  }

  // prefix: a program that runs the executable (prlimit with its options).
  std::unique_ptr<VelmoricProcess> startClient(const std::string& config, const std::string& name = "client",
                                               std::vector<std::string> prefix = {}) {
    writeText(dir.file(name + ".json5"), config);
    return std::make_unique<VelmoricProcess>("client", dir.file(name + ".json5"), dir.file(name + ".log"),
                                             VelmoricOptions{.prefix = std::move(prefix), .debugLog = true});
  }

  struct SOCKSClient {
    std::unique_ptr<VelmoricProcess> process;
    std::uint16_t port = 0;
  };
  // A client with a SOCKS5 entry point on a free port (socksKeys go into its
  // section, extra into the configuration), accepting connections.
  SOCKSClient startSOCKSClient(const std::string& socksKeys = "", const std::string& extra = "",
                               const std::string& name = "client", std::vector<std::string> prefix = {}) {
    SOCKSClient c;
    c.port = freePort();
    c.process = startClient(
        ClientConfig("socks5: { listen: '127.0.0.1:" + std::to_string(c.port) + "'" + socksKeys + " }" + extra), name,
        std::move(prefix));
    EXPECT_TRUE(c.process->waitLog("SOCKS5 server up and running")) << c.process->log();
    EXPECT_TRUE(waitTCPListening(c.port)) << c.process->log();
    return c;
  }

  TempDir dir;
  IORunner io{1};
  std::uint16_t serverPort = 0;
  std::shared_ptr<core::Server> server;
  std::shared_ptr<EventLog> serverRequests = std::make_shared<EventLog>();
};

// curl's exit status when the proxy refused or failed the request (rather
// than, say, 28 when the time ran out).
constexpr int curlProxyError = 97;

// One request with curl through a proxy; proxy is curl's option and value.
ShellResult curl(const std::string& proxy, const std::string& url) {
  return runShell("curl -sS --max-time 20 " + proxy + " " + url);
}

// Sends payload to the port and returns the first reply (empty after a few
// tries without one).
std::vector<std::uint8_t> udpExchange(std::uint16_t port, const std::vector<std::uint8_t>& payload) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::uint8_t> buf(65536);
  std::vector<std::uint8_t> reply;
  for (int attempt = 0; attempt < 5 && reply.empty(); ++attempt) {
    sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) reply.assign(buf.begin(), buf.begin() + n);
  }
  close(fd);
  return reply;
}

TEST_F(ClientE2E, SOCKS5AndRelaysCarryRealTraffic) {
  startTunnelServer();
  const auto httpPort = startHTTPServer(io, "hello through the tunnel");
  const auto echoTCP = startTCPEcho(io);
  const auto echoUDP = startUDPEcho(io);
  const auto socksPort = freePort();
  const auto tcpRelayPort = freePort();
  const auto udpRelayPort = freePort();
  auto client = startClient(ClientConfig("socks5: { listen: '127.0.0.1:" + std::to_string(socksPort) +
                                         "' }, relay_tcp: { listen: '127.0.0.1:" + std::to_string(tcpRelayPort) +
                                         "', remote: '127.0.0.1:" + std::to_string(echoTCP) +
                                         "' }, relay_udps: [{ listen: '127.0.0.1:" + std::to_string(udpRelayPort) +
                                         "', remote: '127.0.0.1:" + std::to_string(echoUDP) + "' }]"));
  ASSERT_TRUE(client->waitLog("SOCKS5 server up and running")) << client->log();
  ASSERT_TRUE(waitTCPListening(socksPort)) << client->log();

  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto curl = runShell("curl -sS --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(socksPort) +
                         " http://" + host + ":" + std::to_string(httpPort) + "/");
    EXPECT_EQ(curl.status, 0) << host;
    EXPECT_EQ(curl.out, "hello through the tunnel") << host;
  }

  ASSERT_TRUE(waitTCPListening(tcpRelayPort)) << client->log();
  // socat shuts down its write side after the bytes and waits (up to 30 s)
  // for the relay to end the echo.
  auto socat = runShell("printf relayed-bytes | socat -t 30 - TCP:127.0.0.1:" + std::to_string(tcpRelayPort));
  EXPECT_EQ(socat.status, 0);
  EXPECT_EQ(socat.out, "relayed-bytes");

  ASSERT_TRUE(waitUDPBound(udpRelayPort)) << client->log();
  const auto big = randomBytes(3000);
  EXPECT_EQ(udpExchange(udpRelayPort, big), big);

  const std::string log = client->log();
  for (const char* record :
       {"Client configuration loaded", "Connected", "SOCKS5 server up and running", "TCP relay up and running",
        "UDP relay up and running", "SOCKS5 TCP request", "TCP relay request", "UDP relay request"}) {
    EXPECT_TRUE(has(log, record)) << record << "\n" << log;
  }
  // The authentication text and the obfuscation key stay out of the log.
  EXPECT_FALSE(has(log, kAuth));
  if (!kObfs.empty()) {
    EXPECT_FALSE(has(log, kObfs));
  }
}

TEST_F(ClientE2E, StartUpFailuresEndTheProcessWithTheirRecord) {
  startTunnelServer();
  writeText(dir.file("empty-ca.pem"), "no certificate here\n");
  const std::string socks = "socks5: { listen: '127.0.0.1:0' }, ";
  const std::string busy = std::to_string(freePort());
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> expect;
    std::vector<std::string> absent;
  };
  const std::string unreachable = "{ server: '127.0.0.1:" + std::to_string(freePort()) +
                                  "', server_name: 'velmoric.test', ca: '" + dir.file("cert.pem") +
                                  "', auth_str: 'x', up_mbps: 10, down_mbps: 10, retry_interval: 0, socks5: { listen: "
                                  "'127.0.0.1:0' }, ";
  const std::vector<Case> cases{
      {"no retry",
       unreachable + "retry: 0 }",
       {"Failed to initialize client", "Out of retries, exiting..."},
       {"Retrying..."}},
      {"two retries",
       unreachable + "retry: 2 }",
       {"[retry:1]", "[retry:2]", "Out of retries, exiting..."},
       {"[retry:3]", "Connected"}},
      {"wrong password",
       "{ server: '127.0.0.1:" + std::to_string(serverPort) + "', server_name: 'velmoric.test', ca: '" +
           dir.file("cert.pem") + "', obfs: '" + kObfs +
           "', auth_str: 'wrong', up_mbps: 10, down_mbps: 10, socks5: { listen: '127.0.0.1:0' } }",
       {"Failed to initialize client", "Out of retries, exiting..."},
       {"Connected"}},
      {"CA without a certificate", ClientConfig(socks, "empty-ca.pem"), {"Failed to parse CA"}, {}},
      {"CA file missing", ClientConfig(socks, "missing.pem"), {"Failed to load CA"}, {}},
      {"bad resolve preference",
       ClientConfig(socks + "resolve_preference: 'x'"),
       {"Failed to parse the resolve preference"},
       {}},
      {"missing rule file",
       ClientConfig(socks + "acl: '" + dir.file("missing.acl") + "'"),
       {"Failed to parse ACL"},
       {}},
      {"resolver of no known form",
       ClientConfig(socks + "resolver: 'UDP://127.0.0.1:53'"),
       {"Failed to set resolver", "invalid syntax"},
       {"Connected"}},
      {"HTTPS proxy without its key",
       ClientConfig("http: { listen: '127.0.0.1:0', cert: '" + dir.file("cert.pem") + "', key: '" +
                    dir.file("missing.pem") + "' }"),
       {"HTTPS server up and running", "Client shutdown", "missing.pem"},
       {}},
      {"tun",
       ClientConfig(socks + "tun: { name: 'tun9' }"),
       {"Connected", "TUN mode is not available"},
       {"SOCKS5 server up and running"}},
      {"listen address in use",
       ClientConfig("relay_tcps: [{ listen: '127.0.0.1:" + busy +
                    "', remote: '127.0.0.1:1' }, { listen: '127.0.0.1:" + busy + "', remote: '127.0.0.1:2' }]"),
       {"TCP relay up and running", "Client shutdown", "in use"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = startClient(c.config, "case");
    const auto status = client->exitStatus(60s);
    const std::string log = client->log();
    EXPECT_EQ(status, 1) << log;
    for (const auto& e : c.expect) EXPECT_TRUE(has(log, e)) << e << "\n" << log;
    for (const auto& a : c.absent) EXPECT_FALSE(has(log, a)) << a << "\n" << log;
  }
}

TEST_F(ClientE2E, ServerNameResolvesThroughTheConfiguredResolver) {
  // dns.test is known only to this DNS server.
  TempDir dnsDir;
  dns_test::Unbound dns(dnsDir, dns_test::makeCert(dnsDir));
  startTunnelServer();
  auto client = startClient(ConfigNamingTheServer("udp://" + net::toString(dns.plain())));
  ASSERT_TRUE(client->waitLog("SOCKS5 server up and running")) << client->log();
  EXPECT_EQ(dns.queriesFor("dns.test."), 2) << dns.log();
}

// The one DNS server the client may ask presents a certificate that no
// trust store holds: the client ends saying so, not only that verification
// failed.
TEST_F(ClientE2E, DNSOverTLSSaysWhyItRefusesTheCertificate) {
  TempDir dnsDir;
  dns_test::Unbound dns(dnsDir, dns_test::makeCert(dnsDir));
  startTunnelServer();
  auto client = startClient(ConfigNamingTheServer("tls://" + net::toString(dns.tls())));
  EXPECT_EQ(client->exitStatus(60s), 1);
  const std::string log = client->log();
  EXPECT_TRUE(has(log, "Failed to initialize client")) << log;
  EXPECT_TRUE(has(log, "tls: failed to verify certificate: self-signed certificate")) << log;
}

TEST_F(ClientE2E, CurlThroughTheHTTPProxyPlainAndOverTLS) {
  startTunnelServer();
  const auto web = std::to_string(startHTTPServer(io, "a page"));
  const std::string password = "Http-Secret";
  const auto plainPort = freePort();
  const auto tlsPort = freePort();
  auto plain = startClient(ClientConfig("http: { listen: '127.0.0.1:" + std::to_string(plainPort) + "' }"), "plain");
  auto overTLS = startClient(
      ClientConfig("http: { listen: '127.0.0.1:" + std::to_string(tlsPort) + "', user: 'alice', password: '" +
                   password + "', cert: '" + dir.file("cert.pem") + "', key: '" + dir.file("key.pem") + "' }"),
      "tls");
  ASSERT_TRUE(plain->waitLog("HTTP server up and running")) << plain->log();
  ASSERT_TRUE(overTLS->waitLog("HTTPS server up and running")) << overTLS->log();
  ASSERT_TRUE(waitTCPListening(plainPort)) << plain->log();
  ASSERT_TRUE(waitTCPListening(tlsPort)) << overTLS->log();

  const std::string plainProxy = "--proxy http://127.0.0.1:" + std::to_string(plainPort);
  const std::string tlsProxy = "--proxy https://127.0.0.1:" + std::to_string(tlsPort) + " --proxy-cacert " +
                               dir.file("cert.pem") + " --proxy-user alice:" + password;
  struct Case {
    std::string name;
    std::string options;
  };
  const std::vector<Case> cases{
      {"plain request", plainProxy},
      {"CONNECT", plainProxy + " -p"},
      {"plain request over TLS with credentials", tlsProxy},
      {"CONNECT over TLS with credentials", tlsProxy + " -p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serverRequests->clear();
    auto r = curl(c.options, "http://localhost:" + web + "/");
    EXPECT_EQ(r.status, 0) << plain->log() << overTLS->log();
    EXPECT_EQ(r.out, "a page");
    EXPECT_TRUE(serverRequests->waitForCount(1));
    EXPECT_EQ(serverRequests->events(), std::vector<std::string>{"tcp localhost:" + web});
  }
  serverRequests->clear();
  auto refused = runShell(
      "curl -sS --max-time 20 -o /dev/null -w \"%{http_code}\" --proxy https://127.0.0.1:" + std::to_string(tlsPort) +
      " --proxy-cacert " + dir.file("cert.pem") + " http://localhost:" + web + "/");
  EXPECT_EQ(refused.out, "407");
  EXPECT_TRUE(serverRequests->events().empty());
  EXPECT_TRUE(plain->waitLog("[dst:localhost:" + web + "] [action:Proxy]")) << plain->log();
  EXPECT_FALSE(has(overTLS->log(), password));
}

// The transparent option needs network-administration privilege: without
// it the listener's start ends the client with the system's refusal.
TEST_F(ClientE2E, TransparentListenersWithoutPrivilegeEndTheClient) {
  startTunnelServer();
  struct Case {
    std::string name, config, upRecord;
  };
  const Case cases[] = {
      {"tcp", "tproxy_tcp: { listen: '127.0.0.1:" + std::to_string(freePort()) + "' }", "TCP TProxy up and running"},
      {"udp", "tproxy_udp: { listen: '127.0.0.1:" + std::to_string(freePort()) + "' }", "UDP TProxy up and running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> prefix;
    // As root, the capabilities that allow the option are dropped for good.
    if (::geteuid() == 0)
      prefix = {"/usr/bin/setpriv", "--inh-caps=-net_admin,-net_raw", "--bounding-set=-net_admin,-net_raw"};
    auto client = startClient(ClientConfig(c.config), c.name, std::move(prefix));
    const auto status = client->exitStatus(60s);
    const std::string log = client->log();
    EXPECT_EQ(status, 1) << log;
    EXPECT_TRUE(has(log, "Connected")) << log;
    EXPECT_TRUE(has(log, c.upRecord)) << log;
    EXPECT_TRUE(has(log, "Client shutdown")) << log;
    EXPECT_TRUE(has(log, "not permitted")) << log;
  }
}

TEST_F(ClientE2E, ServerGoesAwayAndTheSameClientReconnects) {
  startTunnelServer();
  const auto web = std::to_string(startHTTPServer(io, "served again"));
  auto client = startSOCKSClient();
  const std::string proxy = "--socks5-hostname 127.0.0.1:" + std::to_string(client.port);
  const std::string url = "http://127.0.0.1:" + web + "/";

  auto before = curl(proxy, url);
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(before.out, "served again");

  // Closing the server ends its connections and, after a linger, frees its port.
  server->Close();
  ASSERT_TRUE(waitUDPBound(serverPort, false));
  // With nobody to reconnect to, the request is refused rather than left hanging.
  auto down = curl(proxy, url);
  EXPECT_EQ(down.status, curlProxyError);
  EXPECT_EQ(down.out, "");

  // The next request finds the new server on the same port.
  startTunnelServer(serverPort);
  auto after = curl(proxy, url);
  EXPECT_EQ(after.status, 0) << client.process->log();
  EXPECT_EQ(after.out, "served again");
  EXPECT_TRUE(client.process->running()) << client.process->log();
}

TEST_F(ClientE2E, CurlThroughSOCKS5ByAddressAndWithCredentials) {
  startTunnelServer();
  const auto web = std::to_string(startHTTPServer(io, "a page"));
  const std::string password = "Socks-Secret";
  auto open = startSOCKSClient();
  auto guarded = startSOCKSClient(", user: 'alice', password: '" + password + "'", "", "guarded");
  // What the server is asked for shows who resolved the name.
  const std::string byClient = "tcp localhost:" + web;
  const std::string byCurl = "tcp 127.0.0.1:" + web;
  struct Case {
    std::string name;
    std::uint16_t port;
    std::string option;    // -4: curl resolves to IPv4 only
    std::string userinfo;  // credentials in the proxy address
    std::string seen;      // the server's request; empty when refused
  };
  const std::vector<Case> cases{
      {"address resolved by curl", open.port, "-4 --socks5", "", byCurl},
      {"credentials", guarded.port, "--socks5-hostname", "alice:" + password + "@", byClient},
      {"credentials, address resolved by curl", guarded.port, "-4 --socks5", "alice:" + password + "@", byCurl},
      {"password in another letter case", guarded.port, "--socks5-hostname", "alice:socks-secret@", ""},
      {"no credentials", guarded.port, "--socks5-hostname", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serverRequests->clear();
    auto r = curl(c.option + " " + c.userinfo + "127.0.0.1:" + std::to_string(c.port), "http://localhost:" + web + "/");
    if (c.seen.empty()) {
      EXPECT_EQ(r.status, curlProxyError);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(serverRequests->events().empty());
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "a page");
      EXPECT_TRUE(serverRequests->waitForCount(1));
      EXPECT_EQ(serverRequests->events(), std::vector<std::string>{c.seen});
    }
  }
  EXPECT_FALSE(has(guarded.process->log(), password));
}

TEST_F(ClientE2E, HalfClosesAndCutTransfersReachTheApplicationAsTheyHappened) {
  startTunnelServer();
  const auto answering = std::to_string(startAnswerAfterEnd(io));
  const auto cutting = std::to_string(startCuttingServer(io, 100000));
  const auto echo = std::to_string(startTCPEcho(io));
  auto client = startSOCKSClient();
  const SOCKS5Peer app{io, client.port};
  const auto success = socks5::encodeReply(socks5::repSuccess, {});
  auto to = [](const std::string& port) { return *socks5::Address::fromHostPort("127.0.0.1:" + port); };

  // A request whose sender shuts down its write side still gets its answer.
  auto asking = app.connect();
  ASSERT_EQ(app.connectTo(*asking, to(answering)), success);
  app.send(*asking, {'a', 's', 'k'});
  asking->closeWrite();
  const std::string answer = "got ask";
  EXPECT_EQ(app.readN(*asking, 100), std::vector<std::uint8_t>(answer.begin(), answer.end()));

  // A destination that dies mid-transfer: the application sees a reset
  // after the bytes that came, not an end.
  auto cut = app.connect();
  ASSERT_EQ(app.connectTo(*cut, to(cutting)), success);
  EXPECT_EQ(app.readN(*cut, 100000).size(), 100000u);
  app.send(*cut, {'k'});
  EXPECT_TRUE(endsWithReset(io, *cut)) << client.process->log();

  // The tunnel server goes away mid-transfer: a reset too.
  auto pinging = app.connect();
  ASSERT_EQ(app.connectTo(*pinging, to(echo)), success);
  app.send(*pinging, {'p', 'i', 'n', 'g'});
  EXPECT_EQ(app.readN(*pinging, 4), (std::vector<std::uint8_t>{'p', 'i', 'n', 'g'}));
  server->Close();
  EXPECT_TRUE(endsWithReset(io, *pinging)) << client.process->log();
}

// While the destination has stopped reading for longer than the idle
// time-out, the tunnel holds the application's upload back; an answer that
// comes then reaches the application whole, and once the destination reads
// again the rest of the upload follows, byte for byte.
TEST_F(ClientE2E, AnAnswerWhileTheUploadIsHeldBackArrivesWhole) {
  startTunnelServer();
  StalledDestination dest;
  auto client = startSOCKSClient(", timeout: 5");
  const int app = socks5ConnectTo(client.port, dest.port());
  ASSERT_GE(app, 0) << client.process->log();
  ASSERT_TRUE(dest.waitAccepted(1));
  const int far = dest.accepted()[0];

  constexpr std::size_t up = 32 << 20;
  const std::size_t held = writeUntilStalled(app, up, 1s, 60s);
  ASSERT_LT(held, up) << "the upload was never held back";
  std::this_thread::sleep_for(6500ms);  // well past the time-out since the tunnel last took any
  const std::string answer(1000, 'a');
  ASSERT_EQ(::send(far, answer.data(), answer.size(), MSG_NOSIGNAL), 1000);
  const auto got = readUpTo(app, answer.size(), 10s);
  EXPECT_EQ(got.size(), answer.size()) << client.process->log();
  EXPECT_EQ(std::string(got.begin(), got.end()), answer);

  std::vector<std::uint8_t> arrived;
  std::thread reader([&] { arrived = readUpTo(far, up, 120s); });
  const std::size_t rest = writeUntilStalled(app, up - held, 30s, 120s, held);
  reader.join();
  EXPECT_EQ(held + rest, up);
  ASSERT_EQ(arrived.size(), up) << client.process->log();
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < up; ++i) wrong += arrived[i] != static_cast<std::uint8_t>(i % 251);
  EXPECT_EQ(wrong, 0u);
  ::close(app);
}

// Waits (bounded) until at least n connections wait in the accept queue of
// the listener on 127.0.0.1:port (the kernel's table lists it).
bool waitAcceptQueue(std::uint16_t port, unsigned n) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  for (int i = 0; i < 600; ++i) {
    std::istringstream table(readText("/proc/net/tcp"));
    for (std::string line; std::getline(table, line);) {
      std::istringstream f(line);
      std::string slot, addr, remote, state, queues;
      f >> slot >> addr >> remote >> state >> queues;
      // A listener's receive queue is its accept queue.
      if (addr == local && state == "0A" && std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) >= n) {
        return true;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(ClientE2E, RunningOutOfDescriptorsOnlyPausesAccepting) {
  startTunnelServer();
  const auto web = std::to_string(startHTTPServer(io, "still serving"));
  // Room for the process's own descriptors and a few dozen connections.
  auto client = startSOCKSClient("", "", "client", {"/usr/bin/prlimit", "--nofile=64:64", "--"});
  ASSERT_TRUE(client.process->running()) << client.process->log();
  const auto held = silentConnections(client.port, 100);
  EXPECT_EQ(held.size(), 100u);
  // Connections the client accepted wait for their greeting; the rest stay
  // in the backlog once accepting fails for want of descriptors.
  EXPECT_TRUE(waitAcceptQueue(client.port, 20)) << client.process->log();
  EXPECT_FALSE(client.process->exitStatus(2s)) << client.process->log();
  for (int fd : held) close(fd);
  auto served = curl("--socks5-hostname 127.0.0.1:" + std::to_string(client.port), "http://127.0.0.1:" + web + "/");
  EXPECT_EQ(served.status, 0) << client.process->log();
  EXPECT_EQ(served.out, "still serving");
  EXPECT_TRUE(client.process->running()) << client.process->log();
}

TEST_F(ClientE2E, SOCKS5UDPAssociationCarriesDatagramsThroughTheTunnel) {
  startTunnelServer();
  const std::string echo = "127.0.0.1:" + std::to_string(startUDPEcho(io));
  auto client = startSOCKSClient();
  const SOCKS5Peer app{io, client.port};
  auto a = app.associate();
  ASSERT_EQ(a.reply.size(), 10u) << client.process->log();
  EXPECT_EQ(std::vector<std::uint8_t>(a.reply.begin(), a.reply.begin() + 8),
            (std::vector<std::uint8_t>{5, 0, 0, 1, 127, 0, 0, 1}));
  ASSERT_NE(a.relay.port(), 0);

  // The large one crosses the tunnel in fragments, both ways.
  const auto big = randomBytes(3000);
  for (const std::string& payload : {std::string("ping"), std::string(big.begin(), big.end())}) {
    const std::string want = echo + "|" + payload;
    std::string got;
    // Datagrams may be lost: a few tries, each waiting a while for the answer.
    for (int attempt = 0; attempt < 3 && got != want; ++attempt) {
      app.sendTo(*a.socket, a, echo, payload);
      got = app.receive(a);
    }
    EXPECT_TRUE(got == want) << payload.size() << " bytes sent, got " << got.size() << ": " << got.substr(0, 80);
  }
  EXPECT_TRUE(serverRequests->waitForCount(1));
  EXPECT_EQ(serverRequests->events(), std::vector<std::string>{"udp"});

  // The association ends with its control connection, relay socket and all.
  a.control->close();
  EXPECT_TRUE(client.process->waitLog("SOCKS5 UDP EOF")) << client.process->log();
  EXPECT_TRUE(waitUDPBound(a.relay.port(), false));
  EXPECT_TRUE(has(client.process->log(), "SOCKS5 UDP associate"));
}

// An application that declares its UDP address in the request keeps the
// association to itself: another process on the same host that sends to the
// relay first is not answered, and the application is.
TEST_F(ClientE2E, SOCKS5UDPAssociationServesOnlyTheDeclaredSender) {
  startTunnelServer();
  const std::string echo = "127.0.0.1:" + std::to_string(startUDPEcho(io));
  auto client = startSOCKSClient();
  const SOCKS5Peer app{io, client.port};
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  auto own = *net::listenUDP(io.executor(), net::Endpoint(loopback, 0));
  auto intruder = *net::listenUDP(io.executor(), net::Endpoint(loopback, 0));
  auto a = app.associate(own, *socks5::Address::fromHostPort("127.0.0.1:" + std::to_string(own->localAddr().port())));
  ASSERT_EQ(a.reply.size(), 10u) << client.process->log();
  ASSERT_NE(a.relay.port(), 0);

  app.sendTo(*intruder, a, echo, "intruder");
  std::string got;
  for (int attempt = 0; attempt < 3 && got != echo + "|mine"; ++attempt) {
    app.sendTo(*own, a, echo, "mine");
    got = app.receive(a);
  }
  EXPECT_EQ(got, echo + "|mine") << client.process->log();
  std::vector<std::uint8_t> buf(64);
  intruder->setReadDeadline(base::Clock::now() + 500ms);
  EXPECT_TRUE(io.run(intruder->readFrom(buf)).err.failed()) << "the intruder got an answer";
}

// Counts the datagrams that reach a UDP socket on 127.0.0.1, on a thread of
// its own so that its socket buffer never has to hold a whole burst.
class UDPCounter {
 public:
  UDPCounter() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    int big = 8 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    timeval tv{0, 100'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t len = sizeof at;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(65536);
      while (!stop_) {
        if (recv(fd_, buf.data(), buf.size(), 0) > 0) ++count_;
      }
    });
  }
  ~UDPCounter() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int count() const { return count_; }
  // Waits until at least n have come, or until none has come for a while.
  int waitFor(int n) const {
    int last = -1;
    for (int quiet = 0; count_ < n && quiet < 30;) {
      std::this_thread::sleep_for(100ms);
      quiet = count_ == last ? quiet + 1 : 0;
      last = count_;
    }
    return count_;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<int> count_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A burst sent back to back by the application crosses the tunnel nearly
// whole: the client queues datagrams for the packer instead of waiting for
// each, and the server's queue holds the burst while its sender catches up.
TEST_F(ClientE2E, SOCKS5UDPBurstArrivesWhole) {
  startTunnelServer();
  UDPCounter sink;
  auto client = startSOCKSClient();
  const SOCKS5Peer app{io, client.port};
  auto a = app.associate();
  ASSERT_EQ(a.reply.size(), 10u) << client.process->log();
  ASSERT_NE(a.relay.port(), 0);
  const std::string dst = "127.0.0.1:" + std::to_string(sink.port());

  // One datagram first, so the association is claimed and the server's
  // session is up.
  for (int attempt = 0; attempt < 5 && sink.count() == 0; ++attempt) {
    app.sendTo(*a.socket, a, dst, "warm-up");
    sink.waitFor(1);
  }
  ASSERT_EQ(sink.count(), 1) << client.process->log();

  constexpr int kBurst = 500;
  const auto d = socks5::encodeDatagram(*socks5::Address::fromHostPort(dst), randomBytes(1000));
  const int fd = a.socket->nativeHandle();
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(a.relay.port());
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sent = 0;
  for (int i = 0; i < kBurst; ++i) {
    if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay) ==
        static_cast<ssize_t>(d.size())) {
      ++sent;
    }
  }
  ASSERT_EQ(sent, kBurst);
  const int arrived = sink.waitFor(1 + kBurst) - 1;
  EXPECT_GE(arrived, kBurst * 99 / 100) << "of " << kBurst;
}

TEST_F(ClientE2E, ClientRuleFileDecidesEachConnection) {
  startTunnelServer();
  const auto directWeb = std::to_string(startHTTPServer(io, "direct page"));
  const auto proxiedWeb = std::to_string(startHTTPServer(io, "proxied page"));
  const auto hijackWeb = std::to_string(startHTTPServer(io, "hijack page"));
  // Addresses only: a name would be looked up on every request.
  writeText(dir.file("rules.acl"),
            "# the page next door needs no tunnel\n"
            "direct ip 127.0.0.1 tcp/" +
                directWeb +
                "\n"
                "block ip 127.0.0.3\n"
                "hijack ip 127.0.0.5 127.0.0.1\n");
  auto client = startSOCKSClient("", ", acl: '" + dir.file("rules.acl") + "'");
  const std::string proxy = "--socks5-hostname 127.0.0.1:" + std::to_string(client.port);
  struct Case {
    std::string name;
    std::string dst;
    std::string body;    // empty: refused
    bool viaServer;      // the tunnel server is asked for dst
    std::string action;  // in the client's request record
  };
  // Nothing listens on 127.0.0.5: only the hijack reaches the page.
  const std::vector<Case> cases{
      {"direct", "127.0.0.1:" + directWeb, "direct page", false, "Direct"},
      {"proxied by default", "127.0.0.1:" + proxiedWeb, "proxied page", true, "Proxy"},
      {"hijacked", "127.0.0.5:" + hijackWeb, "hijack page", false, "Hijack to 127.0.0.1"},
      {"blocked", "127.0.0.3:" + proxiedWeb, "", false, "Block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serverRequests->clear();
    auto r = curl(proxy, "http://" + c.dst + "/");
    EXPECT_EQ(r.status, c.body.empty() ? curlProxyError : 0);
    EXPECT_EQ(r.out, c.body);
    if (c.viaServer) {
      EXPECT_TRUE(serverRequests->waitForCount(1));
      EXPECT_EQ(serverRequests->events(), std::vector<std::string>{"tcp " + c.dst});
    } else {
      EXPECT_TRUE(serverRequests->events().empty());
    }
    EXPECT_TRUE(client.process->waitLog("[dst:" + c.dst + "] [action:" + c.action + "]")) << client.process->log();
  }

  // A blocked destination is answered "host unreachable", and the end of the
  // request is recorded with the reason.
  const SOCKS5Peer app{io, client.port};
  auto conn = app.connect();
  EXPECT_EQ(app.connectTo(*conn, *socks5::Address::fromHostPort("127.0.0.3:80")),
            socks5::encodeReply(socks5::repHostUnreachable, {}));
  EXPECT_TRUE(app.closedByServer(*conn));
  EXPECT_TRUE(client.process->waitLog("[dst:127.0.0.3:80] [error:blocked in ACL]")) << client.process->log();
}

}  // namespace
