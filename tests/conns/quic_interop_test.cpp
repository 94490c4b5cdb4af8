// QUIC over the obfuscating and disguising packet connections, end to end on
// loopback.
#include "../quic/fixture.h"
#include "conns/obfs/obfuscator.h"
#include "conns/wrap.h"
#include "quic/errors.h"

namespace {

using namespace quic::test;
using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<obfs::Obfuscator> obfuscator(const char* key) {
  if (!key) return nullptr;
  return std::make_shared<obfs::XPlusObfuscator>(key);
}

// Wraps a fresh UDP socket for protocol and key; an unknown protocol throws and fails the test
// instead of returning an error.
std::shared_ptr<net::PacketConn> wrapped(asio::any_io_executor ex, const std::string& protocol, const char* key) {
  auto r = conns::wrapPacketConn(protocol, udp(ex), obfuscator(key));
  if (!r) throw std::runtime_error(r.error().text());
  return *r;
}

// Appends everything read to out until the reader fails. End of stream counts as success, and any
// other error is returned. After 10000 reads without an end it gives up.
base::Task<base::Error> readAll(net::Reader& r, Bytes& out) {
  Bytes buf(16384);
  for (int i = 0; i < 10000; ++i) {
    auto res = co_await r.read(buf);
    // Bytes are appended before the error check, so those that come with end of stream are kept.
    out.insert(out.end(), buf.begin(), buf.begin() + res.n);
    if (res.err.failed()) co_return res.err.is(base::eof()) ? base::Error{} : res.err;
  }
  co_return base::Error::New("too many reads");
}

// Byte i is i * 7 cut to eight bits; since 7 is odd, the pattern repeats only every 256 bytes.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

// Echoes one stream and checks one datagram.
base::Task<std::string> serve(std::shared_ptr<quic::Connection> server) {
  auto ss = co_await server->acceptStream();
  if (!ss) co_return "accept: " + ss.error().text();
  Bytes got;
  if (auto err = co_await readAll(**ss, got); err.failed()) co_return "server read: " + err.text();
  // readAll sees end of stream only after the client's close, so the whole 200000 bytes are
  // compared at once.
  if (got != pattern(200000)) co_return "server read other bytes";
  auto back = co_await (*ss)->write(got);
  if (back.err.failed()) co_return "echo: " + back.err.text();
  (*ss)->close();
  // The client sends five datagrams; the first one that arrives is enough.
  auto message = co_await server->receiveMessage();
  if (!message) co_return "receive message: " + message.error().text();
  if (*message != Bytes(1000, 0x33)) co_return "other message";
  co_return "";
}

base::Task<std::string> talk(std::shared_ptr<quic::Connection> client) {
  auto cs = co_await client->openStream();
  if (!cs) co_return "open: " + cs.error().text();
  auto w = co_await (*cs)->write(pattern(200000));
  if (w.err.failed()) co_return "write: " + w.err.text();
  (*cs)->close();
  // The close above ended the client's sending, which lets the server's readAll finish, while the
  // echo still arrives on this same stream.
  Bytes got;
  if (auto err = co_await readAll(**cs, got); err.failed()) co_return "client read: " + err.text();
  if (got != pattern(200000)) co_return "client read other bytes";
  // Datagrams may be lost even on loopback: a few, of which the server reads one.
  for (int i = 0; i < 5; ++i) {
    if (auto err = co_await client->sendMessage(Bytes(1000, 0x33)); err.failed())
      co_return "send message: " + err.text();
  }
  co_return "";
}

TEST(QUICOverObfuscatedCarriers, SameKeyTransfers) {
  struct Case {
    const char* protocol;
    const char* key;
  } cases[] = {{"udp", "secret"}, {"wechat-video", "secret"}, {"wechat-video", nullptr}};
  Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.protocol << (c.key ? " with key" : " without key"));
    // Each case gets its own server and client carriers, both with the same protocol and key.
    auto spc = wrapped(loop.ex(), c.protocol, c.key), cpc = wrapped(loop.ex(), c.protocol, c.key);
    auto pair = loop.run(connectPairOver(loop.ex(), spc, cpc, testConfig(), testConfig()));
    // FAIL returns from the test body, so both carriers are closed first.
    if (!pair) {
      spc->close();
      cpc->close();
      FAIL() << pair.error().text();
    }
    // The server runs on the loop as a future spawned before loop.run drives the client, so both
    // sides progress together; the 60-second wait below bounds a server that never finishes.
    auto served = asio::co_spawn(loop.ex(), serve(pair->server), asio::use_future);
    EXPECT_EQ(loop.run(talk(pair->client)), "");
    ASSERT_EQ(served.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(served.get(), "");
    pair->close();
  }
}

// Nothing the client sends decodes to a QUIC packet at the server, so the
// handshake can only run out of time.
TEST(QUICOverObfuscatedCarriers, DifferentKeysTimeOut) {
  struct Case {
    const char* protocol;
    const char* serverKey;
    const char* clientKey;
  } cases[] = {{"udp", "one key", "another key"},
               {"wechat-video", "one key", "another key"},
               {"wechat-video", "one key", nullptr}};
  Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto err = loop.run([&]() -> base::Task<base::Error> {
      auto ex = co_await asio::this_coro::executor;
      auto cfg = testConfig();
      // One second keeps each case short, since the handshake can only end by this time-out.
      cfg.handshakeIdleTimeout = std::chrono::seconds(1);
      auto spc = wrapped(ex, c.protocol, c.serverKey), cpc = wrapped(ex, c.protocol, c.clientKey);
      auto l = quic::listen(ex, spc, serverTLS(), cfg);
      if (!l) co_return base::Error::New("listen: " + l.error().text());
      net::Endpoint to = spc->localAddr();
      auto d = co_await quic::dial(cpc, to, kHost, clientTLS(), cfg);
      (*l)->close();
      spc->close();
      cpc->close();
      // A dial that succeeds becomes an error of its own, so it cannot pass the time-out check
      // below.
      co_return d ? base::Error::New("dialled") : d.error();
    }());
    EXPECT_TRUE(err.is(quic::detail::errHandshakeTimeout())) << err.text();
  }
}

}  // namespace
