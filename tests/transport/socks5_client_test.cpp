/*
 * Tests SOCKS5Client and its UDP associations against a scripted SOCKS5 server on a loopback
 * acceptor, with a fake process resolver that sends socks.test to that acceptor and gives
 * relay.test a fixed address. In most tests a server coroutine and a client coroutine run together
 * under awaitable operator &&. The server plays Steps, reading a fixed number of bytes and then
 * sending a reply, and appends all it read to received, which the test compares once run returns.
 * Parameterized suites cover authentication, destination encoding, handshake failures and the
 * parsing of relayed datagrams. The UDP fixture adds a loopback socket as the relay and keeps the
 * control connection and the association across steps.
 */
#include "transport/socks5_client.h"

#include <gtest/gtest.h>

#include "run_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/resolver.h"
#include "net/tcp_conn.h"
#include "net/udp_conn.h"

namespace transport {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using base::Error;
using base::Result;
using base::Task;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using Bytes = std::vector<std::uint8_t>;

// Each int is cut to one byte, so byte sequences can be written as plain integer lists.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
Bytes S(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Takes the left side by value, so chains like offer + auth + request build a fresh vector.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

const Error& errNoSuchHost() {
  static const Error e = Error::New("lookup nowhere.test: no such host");
  return e;
}

// Names the tests use, without touching the system's resolver.
class FakeResolver final : public net::Resolver {
 public:
  Task<Result<std::vector<net::IPAddr>>> lookupIPAddr(std::string host) override {
    if (host == "socks.test") co_return std::vector<net::IPAddr>{{make_address("127.0.0.1"), ""}};
    if (host == "relay.test") co_return std::vector<net::IPAddr>{{make_address("198.51.100.7"), ""}};
    co_return errNoSuchHost();
  }
};

// Reads until n bytes arrive or a read fails; bytes that came with the failing read are kept, and
// the buffer shrinks to what arrived, so a short result shows the peer stopped early.
Task<Bytes> readN(net::Conn& c, std::size_t n) {
  Bytes buf(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await c.read(std::span(buf).subspan(got));
    got += r.n;
    if (r.err.failed()) break;
  }
  buf.resize(got);
  co_return buf;
}

// True once the peer has closed its end; reads whatever comes before.
Task<bool> peerCloses(net::Conn& c) {
  std::array<std::uint8_t, 256> buf{};
  // Any error other than EOF, or 1000 reads with no error, counts as not closed.
  for (int i = 0; i < 1000; ++i) {
    auto r = co_await c.read(buf);
    if (r.err.failed()) co_return r.err == base::eof();
  }
  co_return false;
}

Task<void> sleep(base::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple keeps a cancelled wait from throwing.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// One read-then-answer step of a scripted SOCKS5 server.
struct Step {
  // Exact count of bytes to read before replying; the step waits until all of them arrive.
  std::size_t read;
  // Sent after the read; an empty reply sends nothing, which lets a script stall the client or end
  // before answering.
  Bytes reply;
};

// A ten-byte success reply with an IPv4 bound address, used wherever a connect or association
// should succeed.
const Bytes okReply = B({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});

// A SOCKS5 server on loopback that follows a script per connection and keeps
// what the client sent.
class SOCKS5ClientTest : public testing::Test {
 protected:
  // The resolver is process-wide, so the one in place is saved here and restored in TearDown for
  // the tests that follow.
  void SetUp() override {
    previousResolver = processResolver();
    setProcessResolver(std::make_shared<FakeResolver>());
  }
  void TearDown() override { setProcessResolver(previousResolver); }

  std::string serverAddr() const { return "socks.test:" + std::to_string(acceptor.local_endpoint().port()); }

  Task<std::shared_ptr<SOCKS5Client>> client(std::string user = "", std::string pass = "",
                                             base::Duration negTimeout = 10s) {
    // A failed construction is reported through EXPECT, and the helper then yields nullptr.
    auto c = co_await NewSOCKS5Client(serverAddr(), std::move(user), std::move(pass), negTimeout);
    EXPECT_TRUE(c.ok()) << c.error().text();
    co_return c.ok() ? *c : nullptr;
  }

  Task<std::shared_ptr<net::TCPConn>> accept() {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec) << ec.message();
    co_return net::TCPConn::make(std::move(s));
  }

  // Plays the steps; the bytes read are appended to received.
  Task<std::shared_ptr<net::TCPConn>> serve(std::vector<Step> steps) {
    // Accepts exactly one connection and returns it, so the caller can go on talking after the
    // script or check how the connection ends.
    auto conn = co_await accept();
    for (const Step& s : steps) {
      // Steps append in order, so received ends up as the client's whole byte stream up to the
      // last step.
      received = received + co_await readN(*conn, s.read);
      if (!s.reply.empty()) co_await conn->write(s.reply);
    }
    co_return conn;
  }

  // Runs the test's tasks to completion, within a bound.
  template <class F>
  void run(F body) {
    // The 20-second bound is handed to runTask, so a stalled handshake ends the test instead of
    // hanging it.
    testing_support::runTask(ioc, body(), std::chrono::seconds(20));
  }

  asio::io_context ioc;
  // Declared after ioc, which it is built from; port 0 on loopback picks a free port.
  asio::ip::tcp::acceptor acceptor{ioc, {make_address("127.0.0.1"), 0}};
  Bytes received;
  std::shared_ptr<net::Resolver> previousResolver;
};

// ipv4DestBytes below is this destination in wire form: address type 1, the four address bytes,
// then port 80 in two bytes, high byte first.
AddrEx ipv4Dest() { return AddrEx{"", net::IPAddr{make_address("192.0.2.1"), ""}, 80}; }
const Bytes ipv4DestBytes = B({1, 192, 0, 2, 1, 0, 80});

struct AuthCase {
  std::string name;
  std::string user, pass;
  Bytes offer;
  // Method the scripted server picks in its answer to the greeting.
  int chosen;
  Bytes auth;  // expected user/password request, empty when none
};

class SOCKS5Auth : public SOCKS5ClientTest, public testing::WithParamInterface<AuthCase> {};

// The script answers the greeting with the chosen method, reads and accepts credentials only when
// a credential request is expected, then reads the 3 + 7 = 10 byte connect request and answers
// success; the ping/pong exchange shows the returned connection carries data after the handshake.
TEST_P(SOCKS5Auth, NegotiatesThenCarriesTheStream) {
  const AuthCase& c = GetParam();
  run([&]() -> Task<void> {
    auto server = [&]() -> Task<void> {
      std::vector<Step> steps{{c.offer.size(), B({5, c.chosen})}};
      if (!c.auth.empty()) steps.push_back({c.auth.size(), B({1, 0})});
      steps.push_back({3 + ipv4DestBytes.size(), okReply});
      auto conn = co_await serve(steps);
      EXPECT_EQ(text(co_await readN(*conn, 4)), "ping");
      co_await conn->write(S("pong"));
    };
    auto dial = [&]() -> Task<void> {
      auto cl = co_await client(c.user, c.pass);
      auto conn = co_await cl->dialTCP(ipv4Dest());
      EXPECT_TRUE(conn.ok()) << conn.error().text();
      if (!conn) co_return;
      co_await (*conn)->write(S("ping"));
      EXPECT_EQ(text(co_await readN(**conn, 4)), "pong");
      (*conn)->close();
    };
    co_await (server() && dial());
  });
  // The client must send exactly the greeting, any credentials, then the connect header 5 1 0 and
  // the destination.
  EXPECT_EQ(received, c.offer + c.auth + B({5, 1, 0}) + ipv4DestBytes);
}

// The client offers method 2 only when both user and password are set, yet answers a server that
// picks 2 whenever either is set, sending the missing field with length 0; with both set it also
// accepts a server that picks 0 and then sends no credentials.
INSTANTIATE_TEST_SUITE_P(SOCKS5Client, SOCKS5Auth,
                         testing::Values(AuthCase{"NoCredentials", "", "", B({5, 1, 0}), 0, {}},
                                         AuthCase{"BothOfferUserPass", "alice", "secret", B({5, 2, 0, 2}), 2,
                                                  B({1, 5}) + S("alice") + B({6}) + S("secret")},
                                         AuthCase{"BothButServerWantsNone", "alice", "secret", B({5, 2, 0, 2}), 0, {}},
                                         AuthCase{"UserOnlyStillAnswersTheServer", "alice", "", B({5, 1, 0}), 2,
                                                  B({1, 5}) + S("alice") + B({0})},
                                         AuthCase{"PasswordOnlyStillAnswersTheServer", "", "secret", B({5, 1, 0}), 2,
                                                  B({1, 0, 6}) + S("secret")}),
                         [](const testing::TestParamInfo<AuthCase>& info) { return info.param.name; });

struct RequestCase {
  std::string name;
  AddrEx dest;
  Bytes wire;  // ATYP, address, port
};

class SOCKS5Connect : public SOCKS5ClientTest, public testing::WithParamInterface<RequestCase> {};

// The greeting is 3 bytes because no credentials are set; both it and the request are answered
// with success.
TEST_P(SOCKS5Connect, EncodesTheDestination) {
  const RequestCase& c = GetParam();
  run([&]() -> Task<void> {
    std::vector<Step> steps{{3, B({5, 0})}, {3 + c.wire.size(), okReply}};
    auto server = [&]() -> Task<void> { co_await serve(std::move(steps)); };
    auto dial = [&]() -> Task<void> {
      auto cl = co_await client();
      auto conn = co_await cl->dialTCP(c.dest);
      EXPECT_TRUE(conn.ok()) << conn.error().text();
      if (conn) (*conn)->close();
    };
    co_await (server() && dial());
  });
  EXPECT_EQ(received, B({5, 1, 0, 5, 1, 0}) + c.wire);
}

// A name wins over an address when both are set; the domain form is type 3, a length byte (11 for
// example.org), the name, then port 443 as 1 and 0xbb. An IPv4-mapped address goes out as plain
// IPv4, and port 65536 + 80 keeps its low 16 bits, so it is written as 80.
INSTANTIATE_TEST_SUITE_P(
    SOCKS5Client, SOCKS5Connect,
    testing::Values(
        RequestCase{"Domain", AddrEx{"example.org", std::nullopt, 443}, B({3, 11}) + S("example.org") + B({1, 0xbb})},
        RequestCase{"DomainWinsOverAddress", AddrEx{"example.org", net::IPAddr{make_address("192.0.2.1"), ""}, 443},
                    B({3, 11}) + S("example.org") + B({1, 0xbb})},
        RequestCase{"IPv4", ipv4Dest(), ipv4DestBytes},
        RequestCase{"IPv4MappedSentAsIPv4", AddrEx{"", net::IPAddr{make_address("::ffff:192.0.2.1"), ""}, 80},
                    ipv4DestBytes},
        RequestCase{"IPv6", AddrEx{"", net::IPAddr{make_address("2001:db8::1"), ""}, 53},
                    B({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53})},
        RequestCase{"PortKeepsLow16Bits", AddrEx{"", net::IPAddr{make_address("192.0.2.1"), ""}, 65536 + 80},
                    ipv4DestBytes}),
    [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

struct FailureCase {
  std::string name;
  std::string user, pass;
  AddrEx dest;
  std::vector<Step> steps;
  bool serverHangsUp;  // after the steps; otherwise the client must close
  std::string want;
};

class SOCKS5Failure : public SOCKS5ClientTest, public testing::WithParamInterface<FailureCase> {};

// Each failure must end the connection: either the script closes it, or the server waits through
// peerCloses for the client to close it.
TEST_P(SOCKS5Failure, FailsAndClosesTheConnection) {
  const FailureCase& c = GetParam();
  run([&]() -> Task<void> {
    auto server = [&]() -> Task<void> {
      auto conn = co_await serve(c.steps);
      if (c.serverHangsUp) {
        conn->close();
      } else {
        EXPECT_TRUE(co_await peerCloses(*conn)) << "the client left the connection open";
      }
    };
    auto dial = [&]() -> Task<void> {
      auto cl = co_await client(c.user, c.pass);
      auto conn = co_await cl->dialTCP(c.dest);
      EXPECT_FALSE(conn.ok());
      if (!conn) {
        EXPECT_EQ(conn.error().text(), c.want);
      }
    };
    co_await (server() && dial());
  });
}

// Reads the 3-byte greeting of a client without credentials and picks no authentication.
const Step noAuth{3, B({5, 0})};
// Connect request size for ipv4Dest: 3 header bytes plus 7, so 10.
const std::size_t connectSize = 3 + ipv4DestBytes.size();

// CredentialsRefused reads a 4-byte greeting offering two methods and a 14-byte credential
// request, 1 + 1 + 5 + 1 + 6 for the five-byte user and six-byte password. A nonzero reply code is
// reported as its number. The cases expect plain EOF when the server closes before answering and
// unexpected EOF when a reply stops partway. NoAddress and DomainTooLong fail after the greeting,
// before any request, as 256 bytes cannot fit the one-byte name length.
INSTANTIATE_TEST_SUITE_P(
    SOCKS5Client, SOCKS5Failure,
    testing::Values(
        FailureCase{"NoAcceptableMethod", "", "", ipv4Dest(), {{3, B({5, 0xff})}}, false, "unsupported auth method"},
        FailureCase{"UnofferedMethod", "", "", ipv4Dest(), {{3, B({5, 1})}}, false, "unsupported auth method"},
        FailureCase{"WrongVersion", "", "", ipv4Dest(), {{3, B({4, 0})}}, false, "unsupported socks version"},
        FailureCase{"CredentialsRefused",
                    "alice",
                    "secret",
                    ipv4Dest(),
                    {{4, B({5, 2})}, {14, B({1, 1})}},
                    false,
                    "username or password error"},
        FailureCase{"GeneralFailure",
                    "",
                    "",
                    ipv4Dest(),
                    {noAuth, {connectSize, B({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})}},
                    false,
                    "request failed: 2"},
        FailureCase{"ConnectionRefused",
                    "",
                    "",
                    ipv4Dest(),
                    {noAuth, {connectSize, B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
                    false,
                    "request failed: 5"},
        FailureCase{"ReplyWithUnknownAddressType",
                    "",
                    "",
                    ipv4Dest(),
                    {noAuth, {connectSize, B({5, 0, 0, 9})}},
                    false,
                    "invalid address type"},
        FailureCase{
            "ReplyCutShort", "", "", ipv4Dest(), {noAuth, {connectSize, B({5, 0, 0, 1, 127})}}, true, "unexpected EOF"},
        FailureCase{"ServerHangsUpAtOnce", "", "", ipv4Dest(), {{3, {}}}, true, "EOF"},
        FailureCase{"NoAddress", "", "", AddrEx{"", std::nullopt, 80}, {noAuth}, false, "unsupported address type"},
        FailureCase{"DomainTooLong",
                    "",
                    "",
                    AddrEx{std::string(256, 'a'), std::nullopt, 80},
                    {noAuth},
                    false,
                    "domain name too long"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The server reads the greeting and never answers, so the 200 ms negotiation limit must fire;
// peerCloses then checks that the client closed the connection after timing out.
TEST_F(SOCKS5ClientTest, SilentServerTimesOut) {
  run([&]() -> Task<void> {
    auto server = [&]() -> Task<void> {
      std::vector<Step> steps{{3, {}}};
      auto conn = co_await serve(std::move(steps));
      EXPECT_TRUE(co_await peerCloses(*conn));
    };
    auto dial = [&]() -> Task<void> {
      auto cl = co_await client("", "", 200ms);
      auto conn = co_await cl->dialTCP(ipv4Dest());
      EXPECT_FALSE(conn.ok());
      if (!conn) {
        EXPECT_TRUE(base::isTimeout(conn.error())) << conn.error().text();
      }
    };
    co_await (server() && dial());
  });
}

// The negotiation limit must not outlive the negotiation.
TEST_F(SOCKS5ClientTest, ConnectionHasNoDeadlineAfterwards) {
  // The limit is 100 ms and the server writes 400 ms after success, so a deadline left on the
  // connection would make the read of late fail.
  run([&]() -> Task<void> {
    auto server = [&]() -> Task<void> {
      std::vector<Step> steps{noAuth, {connectSize, okReply}};
      auto conn = co_await serve(std::move(steps));
      co_await sleep(400ms);
      co_await conn->write(S("late"));
    };
    auto dial = [&]() -> Task<void> {
      auto cl = co_await client("", "", 100ms);
      auto conn = co_await cl->dialTCP(ipv4Dest());
      EXPECT_TRUE(conn.ok()) << conn.error().text();
      if (!conn) co_return;
      EXPECT_EQ(text(co_await readN(**conn, 4)), "late");
      (*conn)->close();
    };
    co_await (server() && dial());
  });
}

// Lengths of 255 are accepted and 256 rejected for both user and password, matching a one-byte
// length. An IP literal needs no lookup, an unknown host passes the resolver's error through, and
// an address without a port fails.
TEST_F(SOCKS5ClientTest, NewClientChecksItsSettings) {
  struct Case {
    std::string addr, user, pass;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"socks.test:1080", std::string(255, 'u'), std::string(255, 'p'), ""},
      {"127.0.0.1:1080", "", "", ""},
      {"socks.test:1080", std::string(256, 'u'), "p", "username too long"},
      {"socks.test:1080", "u", std::string(256, 'p'), "password too long"},
      {"nowhere.test:1080", "", "", errNoSuchHost().text()},
      {"socks.test", "", "", "address socks.test: missing port in address"},
  };
  run([&]() -> Task<void> {
    for (const Case& c : cases) {
      auto r = co_await NewSOCKS5Client(c.addr, c.user, c.pass, 10s);
      EXPECT_EQ(r.ok() ? "" : r.error().text(), c.want) << c.addr;
    }
  });
}

// A relay on loopback and a control connection the test holds.
class SOCKS5UDPTest : public SOCKS5ClientTest {
 protected:
  // Negotiates an association against the scripted server and keeps the accepted connection in
  // control, so the association stays open after this returns.
  Task<void> startAssociation(std::shared_ptr<SOCKS5Client> cl) {
    auto relayPort = relay->localAddr().port();
    auto server = [&]() -> Task<void> {
      std::vector<Step> steps{noAuth, {10, B({5, 0, 0, 1, 127, 0, 0, 1, relayPort >> 8, relayPort & 0xff})}};
      control = co_await serve(std::move(steps));
    };
    auto listen = [&]() -> Task<void> {
      auto r = co_await cl->listenUDP();
      EXPECT_TRUE(r.ok()) << r.error().text();
      if (r) assoc = *r;
    };
    co_await (server() && listen());
  }

  // The first datagram tells the relay where the client is.
  Task<void> introduce() {
    // Sends one datagram and records where it came from, so later relay writes reach the client's
    // socket.
    const AddrEx dest = ipv4Dest();
    const Bytes payload = S("hi");
    co_await assoc->writeToUDP(payload, dest);
    Bytes buf(2048);
    auto r = co_await relay->readFrom(buf);
    clientAddr = r.from;
  }

  // Bound to port 0 on loopback and built from ioc, which the base class has already constructed.
  std::shared_ptr<net::UDPConn> relay = *net::listenUDP(ioc.get_executor(), {make_address("127.0.0.1"), 0});
  std::shared_ptr<net::TCPConn> control;
  std::shared_ptr<SOCKS5UDPConn> assoc;
  net::Endpoint clientAddr;
};

TEST_F(SOCKS5UDPTest, AssociatesAndWritesThroughTheRelay) {
  Bytes datagram;
  run([&]() -> Task<void> {
    co_await startAssociation(co_await client());
    if (!assoc) co_return;
    // Named, not temporary: g++ 12 destroys some temporaries of a co_await twice.
    const AddrEx dest{"example.org", std::nullopt, 443};
    const Bytes payload = S("hello");
    auto w = co_await assoc->writeToUDP(payload, dest);
    EXPECT_FALSE(w.err.failed());
    // n counts only the 5 payload bytes, not the header written before them.
    EXPECT_EQ(w.n, 5u);
    Bytes buf(2048);
    auto r = co_await relay->readFrom(buf);
    datagram.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    assoc->Close();
  });
  // The no-auth greeting, then the ten-byte associate request with command 3.
  EXPECT_EQ(received, B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  // The relayed datagram is three zero bytes, the destination in the same domain form the connect
  // request uses, then the payload.
  EXPECT_EQ(datagram, B({0, 0, 0, 3, 11}) + S("example.org") + B({1, 0xbb}) + S("hello"));
}

struct RelayCase {
  std::string name;
  std::vector<Bytes> datagrams;  // as the relay sends them
  std::string wantPayload;
  std::string wantFrom;
  std::string wantError;  // empty: success
};

class SOCKS5Relay : public SOCKS5UDPTest, public testing::WithParamInterface<RelayCase> {};

// Every datagram of the case is sent before the single read, so readFromUDP must skip the ones it
// discards and return the first it accepts; on error it reports nothing read.
TEST_P(SOCKS5Relay, ReadsWhatTheRelaySends) {
  const RelayCase& c = GetParam();
  run([&]() -> Task<void> {
    co_await startAssociation(co_await client());
    if (!assoc) co_return;
    co_await introduce();
    for (const Bytes& d : c.datagrams) co_await relay->writeTo(d, clientAddr);
    Bytes buf(2048);
    auto r = co_await assoc->readFromUDP(buf);
    if (c.wantError.empty()) {
      EXPECT_FALSE(r.err.failed()) << r.err.text();
      EXPECT_EQ(text(std::span(buf).first(r.n)), c.wantPayload);
      EXPECT_EQ(net::toString(r.from), c.wantFrom);
    } else {
      EXPECT_EQ(r.err.text(), c.wantError);
      EXPECT_EQ(r.n, 0u);
    }
    assoc->Close();
  });
}

const Bytes fromIPv4 = B({0, 0, 0, 1, 192, 0, 2, 1, 0, 53});

// A nonzero third byte marks a fragment, which is skipped, while the first two bytes are not
// checked. A header with nothing after it is too short, and a domain source is looked up through
// the fake resolver, whose error is passed through.
INSTANTIATE_TEST_SUITE_P(
    SOCKS5Client, SOCKS5Relay,
    testing::Values(
        RelayCase{"IPv4Source", {fromIPv4 + S("answer")}, "answer", "192.0.2.1:53", ""},
        RelayCase{
            "ReservedBytesIgnored", {B({0xff, 0xff, 0, 1, 192, 0, 2, 1, 0, 53}) + S("x")}, "x", "192.0.2.1:53", ""},
        RelayCase{"IPv6Source",
                  {B({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}) + S("v6")},
                  "v6",
                  "[2001:db8::1]:53",
                  ""},
        RelayCase{"DomainSourceIsResolved",
                  {B({0, 0, 0, 3, 10}) + S("relay.test") + B({1, 0xbb}) + S("named")},
                  "named",
                  "198.51.100.7:443",
                  ""},
        RelayCase{"FragmentsAreSkipped",
                  {B({0, 0, 1, 1, 192, 0, 2, 1, 0, 53}) + S("part"), fromIPv4 + S("whole")},
                  "whole",
                  "192.0.2.1:53",
                  ""},
        RelayCase{"EmptyPayload", {fromIPv4}, "", "", "datagram too short"},
        RelayCase{"ShortHeader", {B({0, 0, 0, 1, 192, 0})}, "", "", "datagram too short"},
        RelayCase{"UnknownAddressType", {B({0, 0, 0, 7, 1, 2, 3, 4, 5, 6})}, "", "", "invalid address type"},
        RelayCase{"EmptyDomain", {B({0, 0, 0, 3, 0, 0, 53}) + S("x")}, "", "", "invalid domain address"},
        RelayCase{"UnresolvableDomain",
                  {B({0, 0, 0, 3, 12}) + S("nowhere.test") + B({0, 53}) + S("x")},
                  "",
                  "",
                  errNoSuchHost().text()}),
    [](const testing::TestParamInfo<RelayCase>& info) { return info.param.name; });

// Closing the control connection from the server side must make both reading and writing fail, and
// the failed write reports zero bytes.
TEST_F(SOCKS5UDPTest, ServerClosingControlEndsTheAssociation) {
  run([&]() -> Task<void> {
    co_await startAssociation(co_await client());
    if (!assoc) co_return;
    control->close();
    Bytes buf(2048);
    auto r = co_await assoc->readFromUDP(buf);
    EXPECT_TRUE(r.err.failed());
    const AddrEx dest = ipv4Dest();
    const Bytes payload = S("x");
    auto w = co_await assoc->writeToUDP(payload, dest);
    EXPECT_TRUE(w.err.failed());
    EXPECT_EQ(w.n, 0u);
  });
}

// Close succeeds twice; the server must then see the control connection end, and a later read must
// fail.
TEST_F(SOCKS5UDPTest, CloseEndsTheControlConnection) {
  run([&]() -> Task<void> {
    co_await startAssociation(co_await client());
    if (!assoc) co_return;
    EXPECT_FALSE(assoc->Close().failed());
    EXPECT_FALSE(assoc->Close().failed());
    EXPECT_TRUE(co_await peerCloses(*control));
    Bytes buf(2048);
    EXPECT_TRUE((co_await assoc->readFromUDP(buf)).err.failed());
  });
}

// The client holds each association's control connection open on a task of
// its own; stop() must end that task and close the connection even while the
// association is still referenced.
TEST_F(SOCKS5UDPTest, StopClosesTheAssociationsItHolds) {
  std::shared_ptr<SOCKS5Client> cl;
  // The association stays referenced by the fixture's assoc, so only stop() can end the task
  // holding its control connection.
  run([&]() -> Task<void> {
    cl = co_await client();
    co_await startAssociation(cl);
  });
  ASSERT_TRUE(assoc);
  {
    // stop() waits for the holding task, which needs the context run elsewhere.
    auto work = asio::make_work_guard(ioc);
    // The earlier run left ioc stopped, so it is restarted; the work guard keeps the thread's
    // run() going while stop() waits.
    ioc.restart();
    std::thread runner([this] { ioc.run(); });
    cl->stop();
    work.reset();
    // The runner is stopped and joined before the test thread uses ioc again.
    ioc.stop();
    runner.join();
  }
  ioc.restart();
  run([&]() -> Task<void> {
    // The 10-second read deadline keeps peerCloses from waiting forever if the connection stayed
    // open.
    control->setReadDeadline(base::Clock::now() + 10s);
    EXPECT_TRUE(co_await peerCloses(*control)) << "the control connection stayed open";
  });
}

// Reply code 1 to the associate request must fail listenUDP with that number, and the client must
// close the control connection.
TEST_F(SOCKS5UDPTest, RefusedAssociation) {
  run([&]() -> Task<void> {
    auto server = [&]() -> Task<void> {
      std::vector<Step> steps{noAuth, {10, B({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})}};
      auto conn = co_await serve(std::move(steps));
      EXPECT_TRUE(co_await peerCloses(*conn));
    };
    auto listen = [&]() -> Task<void> {
      auto cl = co_await client();
      auto r = co_await cl->listenUDP();
      EXPECT_FALSE(r.ok());
      if (!r) {
        EXPECT_EQ(r.error().text(), "request failed: 1");
      }
    };
    co_await (server() && listen());
  });
}

}  // namespace
}  // namespace transport
