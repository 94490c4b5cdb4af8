// Client and server cores over real QUIC on loopback.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <variant>

#include "../quic/lossy_conn.h"
#include "base/spawn_bound.h"
#include "core/session_queue.h"
#include "core/streams.h"
#include "tunnel_fixture.h"

namespace coretest {
namespace {

using core::Bytes;

std::uint64_t fnv(std::uint64_t h, std::span<const std::uint8_t> b) {
  for (auto x : b) h = (h ^ x) * 0x100000001b3ull;
  return h;
}

// Writes `total` pseudo-random bytes while reading the echo back; returns the
// checksums of what was sent and what came back.
Task<std::pair<std::uint64_t, std::uint64_t>> echoThrough(std::shared_ptr<net::Conn> c, std::size_t total) {
  using namespace asio::experimental::awaitable_operators;
  auto sender = [](std::shared_ptr<net::Conn> c, std::size_t total) -> Task<std::uint64_t> {
    std::vector<std::uint8_t> buf(60000);
    std::uint64_t h = 0xcbf29ce484222325ull, x = 42;
    for (std::size_t sent = 0; sent < total;) {
      std::size_t n = std::min(buf.size(), total - sent);
      for (std::size_t i = 0; i < n; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        buf[i] = static_cast<std::uint8_t>(x >> 56);
      }
      h = fnv(h, {buf.data(), n});
      auto w = co_await c->write({buf.data(), n});
      if (w.err.failed()) co_return 0;
      sent += n;
    }
    co_return h;
  };
  auto receiver = [](std::shared_ptr<net::Conn> c, std::size_t total) -> Task<std::uint64_t> {
    std::vector<std::uint8_t> buf(65536);
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t got = 0; got < total;) {
      auto r = co_await c->read(buf);
      h = fnv(h, {buf.data(), r.n});
      got += r.n;
      if (r.err.failed()) co_return 1;
    }
    co_return h;
  };
  auto s = sender(c, total);
  auto r = receiver(c, total);
  auto [a, b] = co_await (std::move(s) && std::move(r));
  co_return std::pair{a, b};
}

std::string authSeries(const std::string& name, const std::string& auth, const std::string& value) {
  return name + "{auth=\"" + authLabel(auth) + "\"} " + value + "\n";
}

TEST(Tunnel, TCPRelayCarries16MiBEachWayAndCountsIt) {
  Loop loop;
  TunnelServer ts;
  EchoTCP echo(loop.ex());
  constexpr std::size_t total = 16 << 20;
  auto err = loop.run([&]() -> Task<std::string> {
    if (auto e = co_await ts.start(); e.failed()) co_return e.text();
    auto client = co_await connect(ts, "good");
    if (!client) co_return client.error().text();
    const std::string to = "127.0.0.1:" + std::to_string(echo.port());
    auto conn = co_await (*client)->dialTCP(to);
    if (!conn) co_return conn.error().text();
    if ((*conn)->remoteAddr() != ts.addr) co_return "remote address is not the server's";
    auto [sent, back] = co_await echoThrough(*conn, total);
    if (sent != back) co_return "echo differs";
    (*conn)->close();
    bool ended = co_await eventually([&] { return ts.events.count("tcp error") == 1; });
    if (!ended) co_return "no end reported";
    co_await (*client)->Close();
    co_await eventually([&] { return ts.events.count("disconnect") == 1; });
    co_return "";
  }());
  EXPECT_EQ(err, "");
  auto port = std::to_string(echo.port());
  EXPECT_EQ(ts.events.list(), (std::vector<std::string>{
                                  "connect good ok",
                                  "tcp request 127.0.0.1:" + port + " direct",
                                  "tcp error 127.0.0.1:" + port + " EOF",
                                  "disconnect good Application error 0x0 (remote)",
                              }));
  auto text = ts.registry.render();
  EXPECT_NE(text.find(authSeries(core::upCounterName, "good", std::to_string(total))), std::string::npos) << text;
  EXPECT_NE(text.find(authSeries(core::downCounterName, "good", std::to_string(total))), std::string::npos) << text;
  EXPECT_NE(text.find(authSeries(core::connGaugeName, "good", "0")), std::string::npos) << text;
  EXPECT_EQ(text.find("good\""), std::string::npos) << "the secret must not reach the metrics";
}

// A TCP destination that answers only after the request has ended, cuts its
// answer off with a reset, or just reads; it records how its reading ended.
class Destination {
 public:
  enum class Mode { answerAfterEnd, cut, read };
  static constexpr std::size_t cutAfter = 100000;

  Destination(asio::any_io_executor ex, Mode mode)
      : acceptor_(ex, asio::ip::tcp::endpoint(kLoopback4.address(), 0)), mode_(mode) {
    asio::co_spawn(ex, serve(), asio::detached);
  }
  ~Destination() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  Events ends;  // "EOF", "reset" or the error's text

 private:
  Task<void> serve() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), handle(net::TCPConn::make(std::move(sock))), asio::detached);
    }
  }
  Task<void> handle(std::shared_ptr<net::TCPConn> c) {
    if (mode_ == Mode::cut) {
      const std::vector<std::uint8_t> data(cutAfter, 'x');
      co_await c->write(data);
    }
    std::string got;
    std::vector<std::uint8_t> buf(65536);
    Error end;
    while (end.ok()) {
      auto r = co_await c->read(buf);
      got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (mode_ == Mode::cut && !got.empty()) break;  // the client has it all
      end = r.err;
    }
    ends.add(end.ok()                                    ? "cut"
             : end == base::eof()                        ? "EOF"
             : end.code() == std::errc::connection_reset ? "reset"
                                                         : end.text());
    if (mode_ == Mode::answerAfterEnd && end == base::eof()) {
      const std::string answer = "got " + got;
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
      co_await c->write(bytes);
    }
    if (mode_ == Mode::cut) {
      c->abort();
    } else {
      c->close();
    }
  }
  asio::ip::tcp::acceptor acceptor_;
  Mode mode_;
};

// Reads to the end; the bytes and "EOF" or "error".
Task<std::pair<std::string, std::string>> readToEnd(net::Conn& c) {
  std::string got;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto r = co_await c.read(buf);
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err.failed()) co_return std::pair{got, r.err == base::eof() ? std::string("EOF") : std::string("error")};
  }
}

// A relay ends on the far side as it ended on the near one: a half-close
// still lets the answer come back, and a reset on either end reaches the
// other end as a reset (an error), never as a normal end.
TEST(Tunnel, HalfClosesAndResetsCrossTheTunnel) {
  using Mode = Destination::Mode;
  struct Case {
    const char* name;
    Mode mode;
    std::string client;       // what the client read, and how it ended
    std::string destination;  // how the destination's reading ended
  };
  const Case cases[] = {
      {"client half-closes", Mode::answerAfterEnd, "got ask EOF", "EOF"},
      {"destination resets", Mode::cut, std::to_string(Destination::cutAfter) + " error", "cut"},
      {"client resets", Mode::read, "", "reset"},
  };
  Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelServer ts;
    Destination dst(loop.ex(), c.mode);
    auto got = loop.run([&]() -> Task<std::string> {
      if (auto e = co_await ts.start(); e.failed()) co_return e.text();
      auto client = co_await connect(ts, "good");
      if (!client) co_return client.error().text();
      auto conn = co_await (*client)->dialTCP(dst.address());
      if (!conn) co_return conn.error().text();
      std::string out;
      const std::vector<std::uint8_t> ask{'a', 's', 'k'};
      if (c.mode == Mode::answerAfterEnd) {
        co_await (*conn)->write(ask);
        (*conn)->closeWrite();
        auto [bytes, end] = co_await readToEnd(**conn);
        out = bytes + " " + end;
      } else if (c.mode == Mode::cut) {
        std::vector<std::uint8_t> all(Destination::cutAfter);
        if (auto e = co_await net::readFull(**conn, all); e.failed()) co_return e.text();
        co_await (*conn)->write(ask);
        auto [bytes, end] = co_await readToEnd(**conn);
        out = std::to_string(all.size() + bytes.size()) + " " + end;
      } else {
        co_await (*conn)->write(ask);
        (*conn)->abort();
      }
      co_await eventually([&] { return dst.ends.count("") == 1 && ts.events.count("tcp error") == 1; });
      co_await (*client)->Close();
      co_return out;
    }());
    EXPECT_EQ(got, c.client);
    EXPECT_EQ(dst.ends.list(), std::vector<std::string>{c.destination});
    // The server reports the relay's end: a normal one only when both sides ended normally.
    auto ev = ts.events.list();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[2] == "tcp error " + dst.address() + " EOF", c.mode == Mode::answerAfterEnd) << ev[2];
  }
}

TEST(Tunnel, TwoConnectionsWithEqualAuthShareASeries) {
  Loop loop;
  TunnelServer ts;
  EchoTCP echo(loop.ex());
  auto err = loop.run([&]() -> Task<std::string> {
    if (auto e = co_await ts.start(); e.failed()) co_return e.text();
    for (int i = 0; i < 2; ++i) {
      auto client = co_await connect(ts, "same");
      if (!client) co_return client.error().text();
      const std::string to = "127.0.0.1:" + std::to_string(echo.port());
      auto conn = co_await (*client)->dialTCP(to);
      if (!conn) co_return conn.error().text();
      auto [a, b] = co_await echoThrough(*conn, 1000);
      if (a != b) co_return "echo differs";
      (*conn)->close();
      co_await (*client)->Close();
    }
    co_await eventually([&] { return ts.events.count("tcp error") == 2; });
    co_return "";
  }());
  EXPECT_EQ(err, "");
  auto text = ts.registry.render();
  EXPECT_NE(text.find(authSeries(core::upCounterName, "same", "2000")), std::string::npos) << text;
  EXPECT_NE(text.find(authSeries(core::downCounterName, "same", "2000")), std::string::npos) << text;
}

TEST(Tunnel, RefusedClientGetsTheServerMessage) {
  Loop loop;
  TunnelServer ts;
  auto err = loop.run([&]() -> Task<std::string> {
    if (auto e = co_await ts.start(); e.failed()) co_return e.text();
    auto client = co_await connect(ts, "refuse");
    if (client) co_return "refused client connected";
    co_return client.error().text();
  }());
  // The answer leaves before the close with code 2 that follows it.
  EXPECT_EQ(err, "auth error: go away");
  EXPECT_EQ(ts.events.list(), (std::vector<std::string>{"connect refuse refused"}));
}

// A client that speaks the control stream by hand.
struct RawClient {
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<quic::Stream> control;

  // From the given local address when one is given.
  static Task<Result<RawClient>> dial(const TunnelServer& ts, std::vector<std::uint8_t> opening,
                                      std::string from = "") {
    Result<std::shared_ptr<quic::Connection>> c = Error::New("not dialled");
    if (from.empty()) {
      c = co_await processClientTransport().QUICDial("udp", ts.address(), clientTLS(), ClientConfig(), nullptr);
    } else {
      auto pc = net::listenUDP(co_await asio::this_coro::executor, net::Endpoint(asio::ip::make_address(from), 0));
      if (!pc) co_return pc.error();
      c = co_await quic::dial(*pc, ts.addr, "localhost:443", clientTLS(), ClientConfig());
    }
    if (!c) co_return c.error();
    auto s = co_await (*c)->openStreamSync(std::chrono::seconds(10));
    if (!s) co_return s.error();
    auto w = co_await (*s)->write(opening);
    if (w.err.failed()) co_return w.err;
    co_return RawClient{*c, *s};
  }

  // Waits for the server to close the connection and returns its code.
  Task<std::optional<std::uint64_t>> closeCode(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    bool closed = co_await eventually([&] { return conn->closeInfo().has_value(); }, limit);
    if (!closed) co_return std::nullopt;
    co_return conn->closeInfo()->code;
  }
};

std::string codeText(std::optional<std::uint64_t> code) { return code ? std::to_string(*code) : "open"; }

// Long enough for the server's limit on the hello, with room to spare.
constexpr std::chrono::seconds pastTheHelloLimit{40};

TEST(Tunnel, AClientWithoutItsHelloGetsNoRequestStreamAndIsClosed) {
  Loop loop;
  TunnelServer ts;
  auto r = loop.run([&]() -> Task<std::string> {
    if (auto e = co_await ts.start(); e.failed()) co_return e.text();
    // The version byte alone: the control stream is open, the hello never comes.
    const Bytes versionOnly{core::versionByteCurrent};
    auto raw = co_await RawClient::dial(ts, versionOnly);
    if (!raw) co_return raw.error().text();
    auto request = co_await raw->conn->openStream();
    std::string out = "request stream opened";
    if (!request) out = quic::isTemporary(request.error()) ? std::string("no credit") : request.error().text();
    auto code = co_await raw->closeCode(pastTheHelloLimit);
    co_return out + ", closed with " + codeText(code);
  }());
  EXPECT_EQ(r, "no credit, closed with 1");
  EXPECT_TRUE(ts.events.list().empty());
}

// Connections that wait for their hello are capped per source address and
// overall; at a cap the one that has waited longest is closed to make room.
// So silent connections from one address (one NAT, one campus) cannot keep
// a real client behind it out: it connects at once, and only the oldest
// silent one goes.
TEST(Tunnel, AtTheCapsARealClientDisplacesTheLongestSilentConnection) {
  const struct {
    const char* name;
    std::size_t overall, perAddr;
    std::vector<std::string> silentFrom;
  } cases[] = {
      {"per address", ServerSetup{}.maxUnauthenticated, ServerSetup{}.maxUnauthenticatedPerAddr,
       std::vector<std::string>(ServerSetup{}.maxUnauthenticatedPerAddr, "127.0.0.1")},
      {"overall", 4, ServerSetup{}.maxUnauthenticatedPerAddr, {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    TunnelServer ts;
    ServerSetup setup;
    setup.maxUnauthenticated = c.overall;
    setup.maxUnauthenticatedPerAddr = c.perAddr;
    auto r = loop.run([&]() -> Task<std::string> {
      if (auto e = co_await ts.start(setup); e.failed()) co_return e.text();
      const Bytes silent{core::versionByteCurrent};
      std::vector<RawClient> held;
      for (const auto& from : c.silentFrom) {
        auto raw = co_await RawClient::dial(ts, silent, from);
        if (!raw) co_return raw.error().text();
        held.push_back(std::move(*raw));
      }
      for (auto& h : held) {
        if (h.conn->closeInfo()) co_return "a silent one was closed before the caps were reached";
      }
      // The real client comes from 127.0.0.1 and authenticates at once, well
      // inside the hello limit the silent ones hold their places for.
      const auto start = base::Clock::now();
      auto good = co_await connect(ts, "good");
      if (!good) co_return "the real client was refused: " + good.error().text();
      const auto took = base::Clock::now() - start;
      co_await (*good)->Close();
      if (took > std::chrono::seconds(5)) co_return "the real client waited";
      std::string out = "connected, the oldest closed with " + codeText(co_await held.front().closeCode());
      for (std::size_t i = 1; i < held.size(); ++i) {
        if (held[i].conn->closeInfo()) out += ", silent one " + std::to_string(i) + " closed too";
      }
      for (auto& h : held) h.conn->closeWithError(0, "");
      co_return out;
    }());
    EXPECT_EQ(r, "connected, the oldest closed with 1");
  }
}

Bytes opening(std::uint8_t version, std::uint64_t send, std::uint64_t recv, std::string auth) {
  Bytes b{version};
  auto hello = core::encode(core::ClientHello{{send, recv}, std::move(auth)});
  b.insert(b.end(), hello->begin(), hello->end());
  return b;
}

TEST(Tunnel, HandshakeFailuresCloseWithCodeOne) {
  struct Case {
    const char* name;
    Bytes opening;
  };
  const Case cases[] = {
      {"version byte 4", opening(4, 10, 10, "good")},
      {"no send rate", opening(3, 0, 10, "good")},
      {"no receive rate", opening(3, 10, 0, "good")},
  };
  Loop loop;
  TunnelServer ts;
  loop.run(ts.start());
  for (const auto& c : cases) {
    auto code = loop.run([&]() -> Task<std::optional<std::uint64_t>> {
      auto raw = co_await RawClient::dial(ts, c.opening);
      if (!raw) co_return std::nullopt;
      auto code = co_await raw->closeCode();
      raw->conn->closeWithError(0, "");
      co_return code;
    }());
    EXPECT_EQ(code, std::optional<std::uint64_t>(core::closeCodeProtocol)) << c.name;
  }
  EXPECT_TRUE(ts.events.list().empty());
}

TEST(Tunnel, RefusalIsAnsweredThenClosedWithCodeTwo) {
  Loop loop;
  TunnelServer ts;
  auto r = loop.run([&]() -> Task<std::string> {
    if (auto e = co_await ts.start(); e.failed()) co_return e.text();
    auto raw = co_await RawClient::dial(ts, opening(3, 10, 20, "refuse"));
    if (!raw) co_return raw.error().text();
    auto hello = co_await core::readServerHello(*raw->control);
    auto code = co_await raw->closeCode();
    // The close may overtake the answer: the QUIC layer does not hold it back
    // until the stream data is acknowledged.
    if (!hello) co_return fmt::format("closed before the answer {}", code ? *code : 99);
    co_return fmt::format("{} {} {} {} {}", hello->OK, hello->Rate.SendBPS, hello->Rate.RecvBPS, hello->Message,
                          code ? *code : 99);
  }());
  EXPECT_TRUE(r == "false 20 10 go away 2" || r == "closed before the answer 2") << r;
}

TEST(Tunnel, RateGrants) {
  struct Case {
    std::uint64_t serverSend, serverRecv, clientSend, clientRecv, wantSend, wantRecv;
  };
  const Case cases[] = {
      {0, 0, 123456789012, 987654321098, 987654321098, 123456789012},
      {1000000, 1000000, 2000000, 500000, 500000, 1000000},
      {1000000, 1000000, 300, 2000000, 1000000, 300},
  };
  for (const auto& c : cases) {
    Loop loop;
    TunnelServer ts;
    ServerSetup setup;
    setup.sendBPS = c.serverSend;
    setup.recvBPS = c.serverRecv;
    auto err = loop.run([&]() -> Task<std::string> {
      if (auto e = co_await ts.start(setup); e.failed()) co_return e.text();
      auto client = co_await connect(ts, "good", c.clientSend, c.clientRecv);
      if (!client) co_return client.error().text();
      co_await (*client)->Close();
      co_await eventually([&] { return ts.events.count("disconnect") == 1; });
      co_return "";
    }());
    ASSERT_EQ(err, "");
    auto grants = ts.grants();
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0], std::make_pair(c.wantSend, c.wantRecv)) << c.serverSend << " " << c.clientRecv;
  }
}

// Rules that answer by host name; every name resolves to 127.0.0.1 but
// "nowhere.test".
Task<acl::MatchResult> fakeACL(std::string host, std::uint16_t, bool) {
  acl::MatchResult r;
  r.action = acl::Action::direct;
  r.isDomain = true;
  r.addr = net::IPAddr{asio::ip::make_address("127.0.0.1"), ""};
  if (host == "blocked.test") r.action = acl::Action::block;
  if (host == "weird.test") r.action = static_cast<acl::Action>(9);
  if (host == "hijacked.test") {
    r.action = acl::Action::hijack;
    r.arg = "127.0.0.1";
  }
  if (host == "lost.test") {
    r.action = acl::Action::hijack;
    r.arg = "nowhere.test";
  }
  if (host == "nowhere.test") {
    r.addr.reset();
    r.err = Error::New("lookup nowhere.test: no such host");
  }
  co_return r;
}

TEST(Tunnel, DestinationDecisions) {
  setProcessResolver(std::make_shared<TableResolver>(std::map<std::string, std::string>{}));
  struct Case {
    const char* host;
    bool acl;
    std::string want;  // dialTCP's error, or "" for a working relay
    std::vector<std::string> events;
  };
  Loop loop;
  EchoTCP echo(loop.ex());
  const std::string port = std::to_string(echo.port());
  const Case cases[] = {
      {"nowhere.test",
       false,
       "connection rejected: host resolution failure",
       {"tcp error nowhere.test:" + port + " lookup nowhere.test: no such host"}},
      {"nowhere.test",
       true,
       "connection rejected: host resolution failure",
       {"tcp error nowhere.test:" + port + " lookup nowhere.test: no such host"}},
      {"blocked.test", true, "connection rejected: blocked by ACL", {"tcp request blocked.test:" + port + " block"}},
      {"weird.test", true, "connection rejected: ACL error", {"tcp request weird.test:" + port + " unknown"}},
      {"lost.test",
       true,
       "connection rejected: lookup nowhere.test: no such host",
       {"tcp request lost.test:" + port + " hijack nowhere.test",
        "tcp error lost.test:" + port + " lookup nowhere.test: no such host"}},
      {"hijacked.test",
       true,
       "",
       {"tcp request hijacked.test:" + port + " hijack 127.0.0.1", "tcp error hijacked.test:" + port + " EOF"}},
      {"::1", false, "", {"tcp request [::1]:" + port + " direct"}},
  };
  for (const auto& c : cases) {
    TunnelServer ts;
    ServerSetup setup;
    if (c.acl) setup.acl = fakeACL;
    std::optional<EchoTCP> echo6;
    auto got = loop.run([&]() -> Task<std::string> {
      if (auto e = co_await ts.start(setup); e.failed()) co_return e.text();
      auto client = co_await connect(ts, "good");
      if (!client) co_return client.error().text();
      const std::string to = net::joinHostPort(c.host, echo.port());
      auto conn = co_await (*client)->dialTCP(to);
      std::string out;
      if (!conn) {
        out = conn.error().text();
      } else {
        auto [a, b] = co_await echoThrough(*conn, 100);
        if (a != b) out = "echo differs";
        (*conn)->close();
      }
      co_await eventually([&] { return ts.events.list().size() >= 1 + c.events.size(); });
      co_await (*client)->Close();
      co_return out;
    }());
    if (std::string(c.host) == "::1") {
      // The echo server listens on IPv4 only: the dial fails with the
      // platform's text, the request was reported first.
      EXPECT_NE(got.find("connection rejected: "), std::string::npos) << got;
      auto ev = ts.events.list();
      ASSERT_GE(ev.size(), 2u);
      EXPECT_EQ(ev[1], c.events[0]);
      continue;
    }
    EXPECT_EQ(got, c.want) << c.host;
    auto ev = ts.events.list();
    ev.erase(ev.begin());  // the connect
    while (!ev.empty() && ev.back().rfind("disconnect", 0) == 0) ev.pop_back();
    EXPECT_EQ(ev, c.events) << c.host;
  }
  setProcessResolver(std::make_shared<net::SystemResolver>());
}

TEST(Tunnel, StreamLimitFailsAtOnceWithoutReconnecting) {
  Loop loop;
  TunnelServer ts;
  EchoTCP echo(loop.ex());
  ServerSetup setup;
  setup.maxIncomingStreams = 3;  // the control stream holds one
  auto err = loop.run([&]() -> Task<std::string> {
    if (auto e = co_await ts.start(setup); e.failed()) co_return e.text();
    auto client = co_await connect(ts, "good");
    if (!client) co_return client.error().text();
    const std::string to = "127.0.0.1:" + std::to_string(echo.port());
    auto a = co_await (*client)->dialTCP(to);
    auto b = co_await (*client)->dialTCP(to);
    if (!a || !b) co_return "two request streams must fit";
    auto c = co_await (*client)->dialTCP(to);
    if (c) co_return "third request stream opened";
    if (!quic::isTemporary(c.error())) co_return "not a temporary error: " + c.error().text();
    // The connection is still the one in use: a freed slot serves again.
    (*a)->close();
    bool again = co_await eventually([&] { return ts.events.count("tcp error") == 1; });
    if (!again) co_return "first relay did not end";
    Result<std::shared_ptr<net::Conn>> d = Error::New("not tried");
    for (int i = 0; i < 100 && !d; ++i) {
      d = co_await (*client)->dialTCP(to);
      if (!d) co_await sleepFor(std::chrono::milliseconds(20));
    }
    if (!d) co_return "no slot after closing one: " + d.error().text();
    co_await (*client)->Close();
    co_return "";
  }());
  EXPECT_EQ(err, "");
  EXPECT_EQ(ts.events.count("connect"), 1u);
}

// The value of one auth's series in the metrics text, if it is there.
std::optional<std::uint64_t> seriesValue(const std::string& text, const std::string& name, const std::string& auth) {
  const std::string key = name + "{auth=\"" + authLabel(auth) + "\"} ";
  auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(text.substr(at + key.size()));
}

// Datagrams through the tunnel may be lost like any UDP datagram (nothing
// resends them), so a request goes out again, a bounded number of times,
// until a reply from `from` arrives. Replies to earlier tries that come late
// are skipped. Counts what went up and what the server can have sent down.
struct UDPAsker {
  static constexpr int kTries = 5;
  static constexpr std::chrono::seconds kWait{2};
  std::uint64_t upSent = 0, upAnswered = 0;  // payload bytes written, and of requests answered
  std::uint64_t downMax = 0, downGot = 0;    // reply bytes the tries could cause, and received

  Task<Result<core::UDPMessageResult>> ask(core::UDPConn& s, std::span<const std::uint8_t> payload, std::string to,
                                           std::string from, std::size_t replySize) {
    using namespace asio::experimental::awaitable_operators;
    std::string other;
    for (int i = 0; i < kTries; ++i) {
      if (auto e = co_await s.WriteTo(payload, to); e.failed()) co_return e;
      upSent += payload.size();
      downMax += replySize;
      auto until = base::Clock::now() + kWait;
      while (base::Clock::now() < until) {
        asio::steady_timer t(co_await asio::this_coro::executor, until);
        auto r = co_await (s.ReadFrom() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() != 0) break;
        auto& m = std::get<0>(r);
        if (m.err.failed()) co_return m.err;
        if (m.addr != from) {  // a late reply to an earlier request, or a wrong source text
          other = m.addr;
          continue;
        }
        downGot += m.payload.size();
        upAnswered += payload.size();
        co_return std::move(m);
      }
    }
    co_return Error::Format("no reply from {} after {} tries{}", from, kTries,
                            other.empty() ? "" : " (one came from " + other + ")");
  }
};

TEST(Tunnel, UDPSessions) {
  Loop loop;
  TunnelServer ts;
  EchoUDP echo4(loop.ex(), "127.0.0.1");
  EchoUDP echo6(loop.ex(), "::1");
  EchoUDP big(loop.ex(), "127.0.0.1", 3000);
  UDPAsker asker;
  auto err = loop.run([&]() -> Task<std::string> {
    if (auto e = co_await ts.start(); e.failed()) co_return e.text();
    auto client = co_await connect(ts, "good");
    if (!client) co_return client.error().text();
    auto s0 = co_await (*client)->dialUDP();
    auto s1 = co_await (*client)->dialUDP();
    if (!s0 || !s1) co_return "DialUDP failed";

    const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
    struct Case {
      std::string to;
      std::string from;
      std::size_t size;
    };
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(echo4.port()), "127.0.0.1:" + std::to_string(echo4.port()), 4},
        {"[::1]:" + std::to_string(echo6.port()), "[::1]:" + std::to_string(echo6.port()), 4},
        {"127.0.0.1:" + std::to_string(big.port()), "127.0.0.1:" + std::to_string(big.port()), 3000},
    };
    for (const auto& c : cases) {
      auto r = co_await asker.ask(**s1, ping, c.to, c.from, c.size);
      if (!r) co_return r.error().text();
      if (r->payload.size() != c.size) co_return "size " + std::to_string(r->payload.size()) + " for " + c.to;
      for (std::size_t i = 0; i < r->payload.size(); ++i) {
        if (r->payload[i] != ping[i % 4]) co_return "corrupt reply from " + c.to;
      }
    }
    // A request payload too big for one datagram is fragmented on the way up.
    std::vector<std::uint8_t> large(5000);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
    const std::string to4 = "127.0.0.1:" + std::to_string(echo4.port());
    auto r = co_await asker.ask(**s0, large, to4, to4, large.size());
    if (!r) co_return r.error().text();
    if (r->payload != large) co_return "large echo differs";

    if (auto e = co_await (*s0)->WriteTo(ping, "no-port"); e.failed()) {
    } else {
      co_return "address without a port accepted";
    }
    // Closing a session ends it on both sides.
    (*s0)->Close();
    auto closed = co_await (*s0)->ReadFrom();
    if (closed.err.text() != "closed") co_return "after close: " + closed.err.text();
    if (!co_await eventually([&] { return ts.events.count("udp error 0") == 1; })) co_return "no end of session 0";
    co_await (*client)->Close();
    // Late replies to repeated requests may still be queued before the end.
    auto after = co_await (*s1)->ReadFrom();
    for (int i = 0; i < 2 * UDPAsker::kTries && after.err.ok(); ++i) after = co_await (*s1)->ReadFrom();
    if (after.err.text() != "closed") co_return "after client close: " + after.err.text();
    auto refused = co_await (*client)->dialUDP();
    if (refused || refused.error().text() != "closed") co_return "DialUDP after Close";

    // Ids count from 0 again on a new connection.
    auto second = co_await connect(ts, "good");
    if (!second) co_return second.error().text();
    auto s2 = co_await (*second)->dialUDP();
    if (!s2) co_return s2.error().text();
    co_await (*second)->Close();
    // The server reports a session after answering its request, and counts
    // traffic after passing it on: wait for what must come.
    if (!co_await eventually([&] { return ts.events.count("disconnect") == 2 && ts.events.count("udp request") == 3; }))
      co_return "server events missing";
    co_await eventually([&] {
      auto text = ts.registry.render();
      return seriesValue(text, core::upCounterName, "good") >= asker.upAnswered &&
             seriesValue(text, core::downCounterName, "good") >= asker.downGot;
    });
    co_return "";
  }());
  EXPECT_EQ(err, "");
  auto ev = ts.events.list();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "udp request 0"), 2);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "udp request 1"), 1);
  // Without loss both counts are exact: up 3 pings and 5000 bytes, down
  // 4 + 4 + 3000 + 5000. A lost datagram puts each between what was answered
  // and what was tried.
  auto text = ts.registry.render();
  auto up = seriesValue(text, core::upCounterName, "good");
  auto down = seriesValue(text, core::downCounterName, "good");
  ASSERT_TRUE(up && down) << text;
  EXPECT_GE(*up, asker.upAnswered) << text;
  EXPECT_LE(*up, asker.upSent) << text;
  EXPECT_GE(*down, asker.downGot) << text;
  EXPECT_LE(*down, asker.downMax) << text;
}

TEST(Tunnel, UDPDisabled) {
  Loop loop;
  TunnelServer ts;
  ServerSetup setup;
  setup.disableUDP = true;
  auto err = loop.run([&]() -> Task<std::string> {
    if (auto e = co_await ts.start(setup); e.failed()) co_return e.text();
    auto client = co_await connect(ts, "good");
    if (!client) co_return client.error().text();
    auto s = co_await (*client)->dialUDP();
    co_await (*client)->Close();
    co_return s ? "session opened" : s.error().text();
  }());
  EXPECT_EQ(err, "connection rejected: UDP disabled");
  EXPECT_EQ(ts.events.count("udp"), 0u);
}

// The server refuses a host that holds a control byte itself, whatever a
// client lets through: the system resolver would look up only what comes
// before a NUL ("localhost"), a name no rule was asked about.
TEST(Tunnel, ServerRefusesHostsWithControlBytes) {
  Loop loop;
  TunnelServer ts;
  EchoTCP echo(loop.ex());
  EchoUDP echo4(loop.ex(), "127.0.0.1");
  UDPAsker asker;
  const std::string nul("localhost\0", 10);
  const std::vector<std::string> hosts{nul, nul + ".example", "local\r\nhost"};
  auto err = loop.run([&]() -> Task<std::string> {
    if (auto e = co_await ts.start(); e.failed()) co_return e.text();
    auto client = co_await connect(ts, "good");
    if (!client) co_return client.error().text();
    for (const auto& host : hosts) {
      auto conn = co_await (*client)->dialTCP(net::joinHostPort(host, echo.port()));
      if (conn) co_return "carried " + host;
      if (conn.error().text() != "connection rejected: control character in host") co_return conn.error().text();
    }
    // A datagram to such a host is dropped; the session carries the next.
    auto s = co_await (*client)->dialUDP();
    if (!s) co_return s.error().text();
    const std::string to = "127.0.0.1:" + std::to_string(echo4.port());
    const std::uint8_t dropped[] = {'n', 'u', 'l'};
    if (auto e = co_await (*s)->WriteTo(dropped, net::joinHostPort(nul, echo4.port())); e.failed()) co_return e.text();
    const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
    auto r = co_await asker.ask(**s, ping, to, to, sizeof ping);
    if (!r) co_return r.error().text();
    if (r->payload != std::vector<std::uint8_t>(std::begin(ping), std::end(ping))) {
      co_return "answered " + std::string(r->payload.begin(), r->payload.end());
    }
    co_await eventually([&] { return ts.events.count("tcp error") == hosts.size(); });
    co_await (*client)->Close();
    co_return "";
  }());
  EXPECT_EQ(err, "");
  for (const auto& host : hosts) {
    EXPECT_EQ(ts.events.count("tcp error " + net::joinHostPort(host, echo.port()) + " control character in host"), 1u)
        << host;
  }
  EXPECT_EQ(ts.events.count("tcp request"), 0u);
}

TEST(Tunnel, Version2ClientWithoutFragmentation) {
  Loop loop;
  TunnelServer ts;
  EchoUDP echo(loop.ex(), "127.0.0.1");
  auto r = loop.run([&]() -> Task<std::string> {
    if (auto e = co_await ts.start(); e.failed()) co_return e.text();
    auto raw = co_await RawClient::dial(ts, opening(2, 10, 10, "good"));
    if (!raw) co_return raw.error().text();
    auto hello = co_await core::readServerHello(*raw->control);
    if (!hello || !hello->OK) co_return "handshake failed";
    auto s = co_await raw->conn->openStream();
    if (!s) co_return s.error().text();
    core::ClientRequest req{true, "", 0};
    if (auto e = co_await core::writeRecord(**s, req); e.failed()) co_return e.text();
    auto resp = co_await core::readServerResponse(**s);
    if (!resp || !resp->OK) co_return "no session";
    core::UDPMessageV2 m{resp->UDPSessionID, "127.0.0.1", echo.port(), {'v', '2'}};
    auto b = core::encode(m);
    if (auto e = co_await raw->conn->sendMessage(*b); e.failed()) co_return e.text();
    auto back = co_await raw->conn->receiveMessage();
    if (!back) co_return back.error().text();
    auto reply = core::parseUDPMessageV2(*back);
    if (!reply) co_return "reply is not a version 2 record";
    raw->conn->closeWithError(0, "");
    co_return fmt::format("{} {} {}", reply->SessionID, reply->Host,
                          std::string(reply->Data.begin(), reply->Data.end()));
  }());
  EXPECT_EQ(r, "0 127.0.0.1 v2");
}

TEST(Tunnel, ReconnectsOnceAfterServerRestart) {
  Loop loop;
  TunnelServer first, second;
  ServerSetup setup;
  EchoTCP echo(loop.ex());
  auto err = loop.run([&]() -> Task<std::string> {
    if (auto e = co_await first.start(); e.failed()) co_return e.text();
    auto client = co_await connect(first, "good");
    if (!client) co_return client.error().text();
    auto old = co_await (*client)->dialUDP();
    if (!old) co_return old.error().text();

    const std::string listenAt = first.address();
    first.server->Close();
    // The old session ends with its connection.
    auto closed = co_await (*old)->ReadFrom();
    if (closed.err.text() != "closed") co_return "old session: " + closed.err.text();

    setup.listenAddr = listenAt;
    Error started = Error::New("not started");
    for (int i = 0; i < 100 && started.failed(); ++i) {
      started = co_await second.start(setup);
      if (started.failed()) co_await sleepFor(std::chrono::milliseconds(50));
    }
    if (started.failed()) co_return "restart: " + started.text();

    // Two dials at once: one reconnection serves both.
    using namespace asio::experimental::awaitable_operators;
    const std::string to = "127.0.0.1:" + std::to_string(echo.port());
    auto dialA = (*client)->dialTCP(to);
    auto dialB = (*client)->dialTCP(to);
    auto [a, b] = co_await (std::move(dialA) && std::move(dialB));
    if (!a || !b) co_return "dial after restart failed";
    auto [x, y] = co_await echoThrough(a.value(), 1000);
    if (x != y) co_return "echo differs";
    if (second.events.count("connect") != 1) co_return "connected " + std::to_string(second.events.count("connect"));
    co_await (*client)->Close();
    co_return "";
  }());
  EXPECT_EQ(err, "");
}

// A server that dies without a word (nothing it sends leaves any more) and
// comes back on the same port with the same key: the client's old connection
// must end on the first packet the new server cannot place, not after the
// idle time-out, and the request after that reconnects.
TEST(Tunnel, ASilentlyRestartedServerWithTheSameKeyServesTheNextRequest) {
  Loop loop;
  TunnelServer first, second;
  EchoTCP echo(loop.ex());
  // Far beyond the run's limit: nothing here may wait for it.
  constexpr auto idle = std::chrono::minutes(10);
  const std::vector<std::uint8_t> key(32, 0x5a);
  auto err = loop.run([&]() -> Task<std::string> {
    auto lossy = std::make_shared<quic::test::LossyConn>(quic::test::udp(loop.ex()));
    ServerSetup setup;
    setup.packetConn = lossy;
    setup.statelessResetKey = key;
    setup.maxIdleTimeout = idle;
    if (auto e = co_await first.start(setup); e.failed()) co_return e.text();
    quic::Config ccfg = ClientConfig();
    ccfg.maxIdleTimeout = idle;
    core::DialOptions dial = dialOptions(first);
    dial.quicConfig = ccfg;
    auto client = co_await core::Client::NewClient(std::move(dial), clientOptions("good", 1000000, 1000000));
    if (!client) co_return client.error().text();
    const std::string to = "127.0.0.1:" + std::to_string(echo.port());
    auto before = co_await (*client)->dialTCP(to);
    if (!before) co_return before.error().text();
    auto [x0, y0] = co_await echoThrough(*before, 1000);
    if (x0 != y0) co_return "echo differs before the restart";
    (*before)->close();

    lossy->setLoss(1);
    first.server->Close();
    lossy->close();

    ServerSetup again;
    again.listenAddr = first.address();
    again.statelessResetKey = key;
    again.maxIdleTimeout = idle;
    Error started = Error::New("not started");
    for (int i = 0; i < 100 && started.failed(); ++i) {
      started = co_await second.start(again);
      if (started.failed()) co_await sleepFor(std::chrono::milliseconds(50));
    }
    if (started.failed()) co_return "restart: " + started.text();

    // The request that meets the reset fails with it (unless a probe of the
    // client's met it first, and this request already reconnected)...
    auto met = co_await (*client)->dialTCP(to);
    if (!met && met.error().text() != "quic: connection reset by the peer (stateless reset)") {
      co_return "first request after the restart: " + met.error().text();
    }
    // ...and the next one is served by the new server.
    auto after = co_await (*client)->dialTCP(to);
    if (!after) co_return "second request after the restart: " + after.error().text();
    auto [x, y] = co_await echoThrough(*after, 1000);
    if (x != y) co_return "echo differs after the restart";
    if (second.events.count("connect") != 1) co_return "connected " + std::to_string(second.events.count("connect"));
    co_await (*client)->Close();
    co_return "";
  }());
  EXPECT_EQ(err, "");
}

// Resolves names from a table; lookups of one name wait until release().
class StallingResolver final : public net::Resolver {
 public:
  StallingResolver(asio::any_io_executor ex, std::string stalled, std::map<std::string, std::string> table)
      : stalled_(std::move(stalled)), table_(std::move(table)), gate_(ex, 1) {}

  Task<Result<std::vector<net::IPAddr>>> lookupIPAddr(std::string host) override {
    if (host == stalled_) {
      ++waiting_;
      // Completes, with an error, once the gate is closed.
      co_await gate_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    auto it = table_.find(host);
    if (it == table_.end()) co_return Error::Format("lookup {}: no such host", host);
    std::vector<net::IPAddr> out{net::IPAddr{asio::ip::make_address(it->second), ""}};
    co_return out;
  }
  void release() { gate_.close(); }
  int waiting() const { return waiting_; }

 private:
  const std::string stalled_;
  const std::map<std::string, std::string> table_;
  std::atomic<int> waiting_{0};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> gate_;
};

// The next message of a session, or an error after the limit.
Task<core::UDPMessageResult> readWithin(core::UDPConn& s, std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (s.ReadFrom() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0) co_return core::UDPMessageResult{{}, "", Error::New("no message in time")};
  co_return std::move(std::get<0>(r));
}

// Dials the server for real, but every dial after the first (the client's
// own start) waits until the test lets it fail or go on.
class GatedDialer : public std::enable_shared_from_this<GatedDialer> {
 public:
  GatedDialer(asio::any_io_executor ex, core::DialOptions o) : opts_(std::move(o)), gate_(ex, 64) {}

  core::Client::DialFunc func() {
    return [self = shared_from_this()] { return self->dial(); };
  }
  void fail() { gate_.try_send(boost::system::error_code{}, false); }
  void pass() { gate_.try_send(boost::system::error_code{}, true); }
  int calls() const { return calls_; }

 private:
  Task<Result<std::shared_ptr<quic::Connection>>> dial() {
    if (calls_++ > 0) {
      auto [ec, go] = co_await gate_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error::FromCode(ec);
      if (!go) co_return Error::New("no route to the server");
    }
    co_return co_await opts_.transport->QUICDial(opts_.protocol, opts_.serverAddr, opts_.tlsConfig, opts_.quicConfig,
                                                 nullptr);
  }

  const core::DialOptions opts_;
  std::atomic<int> calls_{0};
  asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> gate_;
};

// What requests made at once, each on a task of its own, got: "ok" or the
// error's text.
class Answers {
 public:
  void add(std::string a) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(a));
  }
  std::size_t count(const std::string& a = "") const {
    std::lock_guard lock(mu_);
    return a.empty() ? list_.size() : static_cast<std::size_t>(std::count(list_.begin(), list_.end(), a));
  }
  // "answer xN" for each answer, joined by "; ".
  std::string summary() const {
    std::lock_guard lock(mu_);
    std::map<std::string, int> n;
    for (const auto& a : list_) ++n[a];
    std::string out;
    for (const auto& [text, k] : n) out += (out.empty() ? "" : "; ") + text + " x" + std::to_string(k);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;
};

Task<std::string> tcpRequest(std::shared_ptr<core::Client> c, std::string to) {
  auto r = co_await c->dialTCP(std::move(to));
  co_return r ? "ok" : r.error().text();
}

Task<std::string> udpRequest(std::shared_ptr<core::Client> c) {
  auto r = co_await c->dialUDP();
  co_return r ? "ok" : r.error().text();
}

// Starts a request on a task of its own, on ex; it goes away when `leave`
// is emitted there.
void startRequest(asio::any_io_executor ex, std::shared_ptr<Answers> answers, Task<std::string> req,
                  std::shared_ptr<asio::cancellation_signal> leave = std::make_shared<asio::cancellation_signal>()) {
  base::spawnBound(ex, std::move(req), leave,
                   [answers](std::exception_ptr e, std::string a) { answers->add(e ? "went away" : std::move(a)); });
}

// Ends the client's connection by closing the server, and waits until the
// client has seen it.
Task<std::string> endConnection(core::Client& client, TunnelServer& server) {
  auto watch = co_await client.dialUDP();
  if (!watch) co_return "no UDP session to watch the connection: " + watch.error().text();
  server.server->Close();
  auto closed = co_await readWithin(**watch, std::chrono::seconds(30));
  if (closed.err.text() != "closed") co_return "connection did not end: " + closed.err.text();
  co_return "";
}

// Requests that find the connection ended while a reconnection runs wait for
// that one attempt instead of each trying again in turn.
TEST(Tunnel, RequestsDuringAnOutageShareOneReconnection) {
  Loop loop;
  TunnelServer first, second;
  EchoTCP echo(loop.ex());
  constexpr std::size_t kRequests = 10;
  auto err = loop.run([&]() -> Task<std::string> {
    if (auto e = co_await first.start(); e.failed()) co_return e.text();
    auto dialer = std::make_shared<GatedDialer>(loop.ex(), dialOptions(first));
    auto made = co_await core::Client::NewClientWithDialer(dialer->func(), clientOptions("good", 1000000, 1000000));
    if (!made) co_return made.error().text();
    auto client = *made;
    const std::string to = "127.0.0.1:" + std::to_string(echo.port());
    if (auto e = co_await endConnection(*client, first); !e.empty()) co_return e;

    // All of them wait for one dial, and its failure answers all of them.
    auto failed = std::make_shared<Answers>();
    for (std::size_t i = 0; i < kRequests; ++i) {
      startRequest(loop.ex(), failed, i % 2 ? udpRequest(client) : tcpRequest(client, to));
    }
    if (!co_await eventually([&] { return dialer->calls() >= 2; })) co_return "no reconnection";
    co_await sleepFor(std::chrono::milliseconds(200));
    if (failed->count() != 0) co_return "answered before the dial ended: " + failed->summary();
    dialer->fail();
    const bool all = co_await eventually([&] { return failed->count() == kRequests; });
    if (!all || dialer->calls() != 2 || failed->count("no route to the server") != kRequests) {
      co_return std::to_string(dialer->calls() - 1) + " dials; answers: " + failed->summary();
    }

    // The request that starts the next attempt goes away; the one that
    // waits for it still gets the new connection, from that same attempt.
    ServerSetup again;
    again.listenAddr = first.address();
    Error started = Error::New("not started");
    for (int i = 0; i < 100 && started.failed(); ++i) {
      started = co_await second.start(again);
      if (started.failed()) co_await sleepFor(std::chrono::milliseconds(50));
    }
    if (started.failed()) co_return "restart: " + started.text();
    auto later = std::make_shared<Answers>();
    auto leaving = asio::make_strand(loop.ex());
    auto leave = std::make_shared<asio::cancellation_signal>();
    startRequest(leaving, later, tcpRequest(client, to), leave);
    if (!co_await eventually([&] { return dialer->calls() == 3; })) co_return "no attempt after the failure";
    startRequest(loop.ex(), later, tcpRequest(client, to));
    co_await sleepFor(std::chrono::milliseconds(200));
    asio::post(leaving, [leave] { leave->emit(asio::cancellation_type::terminal); });
    if (!co_await eventually([&] { return later->count() == 1; })) co_return "the first request did not go";
    dialer->pass();
    if (!co_await eventually([&] { return later->count() == 2; })) co_return "the second request was not answered";
    if (dialer->calls() != 3 || later->count("ok") != 1) {
      co_return std::to_string(dialer->calls() - 1) + " dials; answers: " + later->summary();
    }
    // The connection it made serves the next request at once.
    auto next = co_await client->dialTCP(to);
    if (!next) co_return "request after the reconnection: " + next.error().text();
    auto [x, y] = co_await echoThrough(*next, 1000);
    if (x != y) co_return "echo differs";
    if (dialer->calls() != 3 || second.events.count("connect") != 1) co_return "reconnected again";
    co_await client->Close();
    co_return "";
  }());
  EXPECT_EQ(err, "");
}

// Closing the client answers the requests waiting for a reconnection at
// once, and stopping it ends the attempt, however long it would have taken.
TEST(Tunnel, CloseAnswersRequestsWaitingForAReconnection) {
  Loop loop;
  TunnelServer ts;
  EchoTCP echo(loop.ex());
  std::shared_ptr<core::Client> client;
  auto answers = std::make_shared<Answers>();
  auto err = loop.run([&]() -> Task<std::string> {
    if (auto e = co_await ts.start(); e.failed()) co_return e.text();
    auto dialer = std::make_shared<GatedDialer>(loop.ex(), dialOptions(ts));
    auto made = co_await core::Client::NewClientWithDialer(dialer->func(), clientOptions("good", 1000000, 1000000));
    if (!made) co_return made.error().text();
    client = *made;
    if (auto e = co_await endConnection(*client, ts); !e.empty()) co_return e;
    const std::string to = "127.0.0.1:" + std::to_string(echo.port());
    startRequest(loop.ex(), answers, tcpRequest(client, to));
    startRequest(loop.ex(), answers, udpRequest(client));
    // The gate never opens: only the close can answer them.
    if (!co_await eventually([&] { return dialer->calls() == 2; })) co_return "no reconnection";
    co_await client->Close();
    if (!co_await eventually([&] { return answers->count() == 2; })) co_return "answers: " + answers->summary();
    co_return answers->summary();
  }());
  EXPECT_EQ(err, "closed x2");
  ASSERT_TRUE(client);
  // It returns although the dial would wait for ever.
  client->stop();
}

TEST(Tunnel, OneSlowNameDelaysOnlyItsOwnUDPSession) {
  Loop loop;
  auto resolver = std::make_shared<StallingResolver>(
      loop.ex(), "slow.test",
      std::map<std::string, std::string>{{"slow.test", "127.0.0.1"}, {"fast.test", "127.0.0.1"}});
  setProcessResolver(resolver);
  TunnelServer ts;
  EchoUDP echo(loop.ex(), "127.0.0.1");
  UDPAsker asker;
  auto err = loop.run([&]() -> Task<std::string> {
    if (auto e = co_await ts.start(); e.failed()) co_return e.text();
    auto client = co_await connect(ts, "good");
    if (!client) co_return client.error().text();
    auto slow = co_await (*client)->dialUDP();
    auto fast = co_await (*client)->dialUDP();
    if (!slow || !fast) co_return "DialUDP failed";
    const std::string port = std::to_string(echo.port());
    const std::uint8_t one[] = {'1'}, two[] = {'2'}, ping[] = {'p'};

    // The slow session's first message waits for its name (sent again if
    // the datagram was lost); its last, to an address, waits behind it.
    bool stalled = false;
    for (int i = 0; i < 5 && !stalled; ++i) {
      if (auto e = co_await (*slow)->WriteTo(one, "slow.test:" + port); e.failed()) co_return e.text();
      stalled = co_await eventually([&] { return resolver->waiting() > 0; }, std::chrono::seconds(2));
    }
    if (!stalled) co_return "the slow lookup never started";
    if (auto e = co_await (*slow)->WriteTo(two, "127.0.0.1:" + port); e.failed()) co_return e.text();

    // Meanwhile the other session resolves and is answered.
    auto r = co_await asker.ask(**fast, ping, "fast.test:" + port, "127.0.0.1:" + port, 1);
    if (!r) co_return "the other session waited: " + r.error().text();

    resolver->release();
    std::string order;
    while (order.find('2') == std::string::npos && order.size() < 10) {
      auto m = co_await readWithin(**slow, std::chrono::seconds(10));
      if (m.err.failed()) co_return "slow session after the release: " + m.err.text() + " (got '" + order + "')";
      order.append(m.payload.begin(), m.payload.end());
    }
    co_await (*client)->Close();
    // Every first message before the last: the session kept its order.
    const bool kept = order.size() >= 2 && order.back() == '2' && order.find_first_not_of('1') == order.size() - 1;
    co_return kept ? "" : "slow session's replies came as '" + order + "'";
  }());
  resolver->release();
  setProcessResolver(std::make_shared<net::SystemResolver>());
  EXPECT_EQ(err, "");
}

// Bytes that reach a destination, by source port.
class UDPArrivals {
 public:
  void add(std::uint16_t port, std::size_t n) {
    std::lock_guard lock(mu_);
    bytes_[port] += n;
  }
  std::size_t total() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [port, bytes] : bytes_) n += bytes;
    return n;
  }
  std::map<std::uint16_t, std::size_t> bySource() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::uint16_t, std::size_t> bytes_;
};

Task<void> countArrivals(std::shared_ptr<net::UDPConn> c, std::shared_ptr<UDPArrivals> to) {
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    auto r = co_await c->readFrom(buf);
    if (r.err.failed()) co_return;
    to->add(r.from.port(), r.n);
  }
}

// While a session's destination name hangs, the server queues what the
// client sends to it: no more than its bounds, per session and for the
// connection's sessions together, whatever the client sends. Once the name
// resolves, what was queued goes out, and nothing more.
TEST(Tunnel, QueuedUDPBytesStayBoundedWhileALookupHangs) {
  constexpr int sessions = 6, messages = 40;
  constexpr std::size_t size = 60000;
  static_assert(messages * size > core::udpSessionQueueBytes);
  static_assert(sessions * core::udpSessionQueueBytes > core::udpConnectionQueueBytes);
  Loop loop;
  auto resolver = std::make_shared<StallingResolver>(loop.ex(), "slow.test",
                                                     std::map<std::string, std::string>{{"slow.test", "127.0.0.1"}});
  setProcessResolver(resolver);
  TunnelServer ts;
  auto sink = *net::listenUDP(loop.ex(), net::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto arrivals = std::make_shared<UDPArrivals>();
  asio::co_spawn(loop.ex(), countArrivals(sink, arrivals), asio::detached);
  auto total = [&] { return arrivals->total(); };
  // A datagram to an address, sent after the rest, arrives once the server
  // has taken every datagram sent before it.
  auto markSink = *net::listenUDP(loop.ex(), net::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto marks = std::make_shared<UDPArrivals>();
  asio::co_spawn(loop.ex(), countArrivals(markSink, marks), asio::detached);
  auto err = loop.run([&]() -> Task<std::string> {
    if (auto e = co_await ts.start(); e.failed()) co_return e.text();
    auto client = co_await connect(ts, "good", 100000000, 100000000);
    if (!client) co_return client.error().text();
    const std::string dst = "slow.test:" + std::to_string(sink->localAddr().port());
    std::vector<std::shared_ptr<core::UDPConn>> open;
    const std::vector<std::uint8_t> payload(size, 'u');
    for (int i = 0; i < sessions; ++i) {
      auto s = co_await (*client)->dialUDP();
      if (!s) co_return "DialUDP failed: " + s.error().text();
      open.push_back(*s);
    }
    for (int m = 0; m < messages; ++m) {
      for (auto& s : open) {
        if (auto e = co_await s->WriteTo(payload, dst); e.failed()) co_return e.text();
      }
    }
    if (!co_await eventually([&] { return resolver->waiting() > 0; })) co_return "the lookup never started";
    // Until what is on its way is queued or dropped: under load that takes
    // longer than any fixed wait, and a datagram the server takes after the
    // release would go out past the bounds.
    auto marker = co_await (*client)->dialUDP();
    if (!marker) co_return "DialUDP failed: " + marker.error().text();
    const std::string markDst = "127.0.0.1:" + std::to_string(markSink->localAddr().port());
    const std::vector<std::uint8_t> mark{'m'};
    for (int i = 0; i < 300 && marks->total() == 0; ++i) {  // a mark may be lost with the rest
      if (auto e = co_await (*marker)->WriteTo(mark, markDst); e.failed()) co_return e.text();
      co_await eventually([&] { return marks->total() > 0; }, std::chrono::milliseconds(200));
    }
    if (marks->total() == 0) co_return "no datagram sent after the rest arrived";
    if (total() != 0) co_return "bytes went out before the name resolved";
    resolver->release();
    // Until the queues have drained: nothing more for a second.
    std::size_t seen = 0;
    for (int i = 0; i < 30 && (seen == 0 || total() != seen); ++i) {
      seen = total();
      co_await sleepFor(std::chrono::seconds(1));
    }
    co_await (*client)->Close();
    co_return "";
  }());
  resolver->release();
  setProcessResolver(std::make_shared<net::SystemResolver>());
  sink->close();
  markSink->close();
  EXPECT_EQ(err, "");
  EXPECT_GT(total(), 0u);
  EXPECT_LE(total(), core::udpConnectionQueueBytes);
  for (auto& [port, bytes] : arrivals->bySource()) {
    EXPECT_LE(bytes, core::udpSessionQueueBytes) << "session on port " << port;
  }
}

// A queue refuses a message beyond any of its bounds (messages, its own
// bytes, the bytes shared with other sessions) and takes one again once a
// message has left, or a queue sharing the bound has gone.
TEST(SessionQueue, BoundsMessagesAndBytesPerSessionAndTogether) {
  Loop loop;
  auto msg = [](std::size_t size) { return core::UDPMessage{1, "h", 1, 0, 0, 1, Bytes(size, 'm')}; };
  const std::size_t unit = core::UDPSessionQueue::bytesOf(msg(1000));
  auto popOne = [&](core::UDPSessionQueue& q) { return loop.run(q.pop()).has_value(); };

  const struct {
    const char* name;
    std::size_t messages, bytes;
    std::size_t accepted;
  } alone[] = {
      {"message bound", 3, 100 * unit, 3},
      {"byte bound", 100, 3 * unit + unit / 2, 3},
      {"larger than the bound", 100, unit - 1, 0},
  };
  for (const auto& c : alone) {
    SCOPED_TRACE(c.name);
    core::UDPSessionQueue q(loop.ex(), c.messages, c.bytes);
    std::size_t accepted = 0;
    for (int i = 0; i < 10; ++i) accepted += q.tryPush(msg(1000));
    EXPECT_EQ(accepted, c.accepted);
    if (accepted == 0) continue;
    // The message handed out counts until its reader comes back for more.
    EXPECT_TRUE(popOne(q));
    EXPECT_FALSE(q.tryPush(msg(1000)));
    EXPECT_TRUE(popOne(q));
    EXPECT_TRUE(q.tryPush(msg(1000)));
    EXPECT_FALSE(q.tryPush(msg(1000)));
  }

  SCOPED_TRACE("shared bound");
  auto budget = std::make_shared<core::UDPBacklogBudget>(5 * unit);
  core::UDPSessionQueue a(loop.ex(), 100, 3 * unit, budget);
  auto b = std::make_unique<core::UDPSessionQueue>(loop.ex(), 100, 3 * unit, budget);
  int first = 0, second = 0;
  for (int i = 0; i < 10; ++i) first += a.tryPush(msg(1000));
  for (int i = 0; i < 10; ++i) second += b->tryPush(msg(1000));
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(budget->used(), 5 * unit);
  EXPECT_TRUE(popOne(a));
  EXPECT_FALSE(b->tryPush(msg(1000)));
  EXPECT_TRUE(popOne(a));
  EXPECT_TRUE(b->tryPush(msg(1000)));
  EXPECT_FALSE(a.tryPush(msg(1000)));
  b.reset();  // a session's end gives back what it still held
  EXPECT_EQ(budget->used(), 2 * unit);
  EXPECT_TRUE(a.tryPush(msg(1000)));
}

TEST(SessionQueue, DropsWhenFullAndDrainsAfterClose) {
  Loop loop;
  core::UDPSessionQueue q(loop.ex());
  int accepted = 0;
  for (int i = 0; i < 1025; ++i) accepted += q.tryPush(core::UDPMessage{1, "h", 1, 0, 0, 1, {std::uint8_t(i)}});
  EXPECT_EQ(accepted, 1024);
  q.close();
  EXPECT_FALSE(q.tryPush(core::UDPMessage{}));
  auto drained = loop.run([&]() -> Task<int> {
    int n = 0;
    while (auto m = co_await q.pop()) {
      if (m->Data[0] != std::uint8_t(n)) co_return -1;
      ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(drained, 1024);
}

}  // namespace
}  // namespace coretest
