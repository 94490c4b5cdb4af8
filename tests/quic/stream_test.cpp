// Handshakes, streams and connection close over loopback.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <random>

#include "fixture.h"
#include "lossy_conn.h"
#include "self_signed.h"
#include "temp_dir.h"

namespace quic::test {
namespace {

using base::Task;

// Deterministic bytes per (seed, offset), so each side can check what it got.
std::uint8_t patternByte(std::uint64_t seed, std::uint64_t off) {
  // Each 8-byte group of offsets gets its own word: the group index plus one, times the constant,
  // XORed with the seed, then mixed by the shifts and multiply below. The offset within the group
  // picks one byte of that word. For example, offset 13 is group 1, so x starts as 2 times the
  // constant XOR seed, and the result is byte 5 (bits 40 to 47). No state is kept, so sender and
  // checker agree at any offset without sharing anything.
  std::uint64_t x = (off / 8 + 1) * 0x9E3779B97F4A7C15ull ^ seed;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  // The shift brings byte off % 8 of x to the bottom, and the cast drops the bits above it.
  return static_cast<std::uint8_t>(x >> (8 * (off % 8)));
}

// One byte. (Braced temporaries inside co_await expressions trip g++ 12.)
Task<net::IOResult> writeByte(std::shared_ptr<Stream> s, std::uint8_t b) { co_return co_await s->write({&b, 1}); }

// Writes `total` pattern bytes in chunks and stops at the first failed write, returning its error.
// The stream is left open, so callers close it when they want the peer to see EOF.
Task<Error> sendPattern(std::shared_ptr<Stream> s, std::uint64_t seed, std::uint64_t total) {
  std::vector<std::uint8_t> buf(48 * 1024 + 7);  // odd size: chunk edges move
  std::uint64_t off = 0;
  while (off < total) {
    // The last chunk is cut to what remains. For 64 MiB in chunks of 49159 bytes, that is 1365
    // full chunks and then one of 6829 bytes.
    std::size_t n = std::min<std::uint64_t>(buf.size(), total - off);
    // Bytes are computed from the absolute offset off + i, so the stream's content does not depend
    // on where chunks begin.
    for (std::size_t i = 0; i < n; ++i) buf[i] = patternByte(seed, off + i);
    auto r = co_await s->write({buf.data(), n});
    // A failed write does not advance off, and no further chunk is attempted.
    if (r.err.failed()) co_return r.err;
    off += n;
  }
  // A default-built Error is success, as the ok() and failed() checks elsewhere treat it.
  co_return Error{};
}

// Reads to the end and returns the byte count, or an error on the first byte
// that differs from the pattern.
Task<Result<std::uint64_t>> receivePattern(std::shared_ptr<Stream> s, std::uint64_t seed) {
  // 64 KiB reads do not line up with the sender's odd chunk size, so read edges fall in different
  // places than write edges.
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t off = 0;
  for (;;) {
    // A read can return bytes together with an error, EOF included, so the bytes are checked
    // before r.err is looked at.
    auto r = co_await s->read(buf);
    for (std::size_t i = 0; i < r.n; ++i) {
      // Reports the absolute offset of the first byte that differs.
      if (buf[i] != patternByte(seed, off + i)) co_return Error::Format("corrupt byte at {}", off + i);
    }
    off += r.n;
    // EOF returns the count rather than success alone, so callers can catch a stream that ended
    // short.
    if (r.err == base::eof()) co_return off;
    // Any other error wins over the bytes already checked, and the count is lost.
    if (r.err.failed()) co_return r.err;
  }
}

// Both directions of one stream at once; the side that reads to the end
// closes its own sending direction after writing.
Task<Error> exchange(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b, std::uint64_t seed, std::uint64_t bytes) {
  using namespace asio::experimental::awaitable_operators;
  // One end of the stream: it sends pattern `out` while it checks pattern `in`. It returns the
  // number of bytes received, or the write error.
  auto side = [](std::shared_ptr<Stream> s, std::uint64_t out, std::uint64_t in,
                 std::uint64_t bytes) -> Task<Result<std::uint64_t>> {
    // The sending direction is closed only after every byte has been written, so the peer's
    // receivePattern sees EOF after exactly n bytes.
    auto send = [](std::shared_ptr<Stream> s, std::uint64_t seed, std::uint64_t n) -> Task<Error> {
      auto e = co_await sendPattern(s, seed, n);
      // If close fails, that error replaces success.
      if (e.ok()) e = s->close();
      co_return e;
    };
    // Writing and reading at once keeps each peer draining the other. If both wrote 64 MiB first,
    // each would wait on flow control that only the other's reads release.
    auto [werr, got] = co_await (send(s, out, bytes) && receivePattern(s, in));
    // A write error is returned even when the read side finished cleanly.
    if (werr.failed()) co_return werr;
    co_return got;
  };
  // The two sides use swapped seeds: a sends seed and expects seed + 1, and b the reverse. If the
  // directions got crossed, the check shows a corrupt byte.
  auto [ra, rb] = co_await (side(a, seed, seed + 1, bytes) && side(b, seed + 1, seed, bytes));
  // Returns the first failure. Each side must also have received exactly `bytes`, no more and no
  // fewer.
  for (auto* r : {&ra, &rb}) {
    if (!*r) co_return r->error();
    if (r->value() != bytes) co_return Error::Format("got {} bytes of {}", r->value(), bytes);
  }
  co_return Error{};
}

// One row of the TLS handshake table: ALPN lists for both ends, the client's name, how it verifies
// the server, and the expected result.
struct HandshakeCase {
  const char* name;
  std::vector<std::string> serverAlpn, clientAlpn;
  std::string serverName;  // "" : from the dialled host text
  // Copied to the client's insecure flag. In insecure_wrong_name it lets a name mismatch through,
  // even with no CA file.
  bool insecure;
  // When false, the CA file is cleared, so the test certificate has to be trusted some other way.
  // The untrusted_by_system_store row expects that to fail.
  bool useCa;
  // Whether dial is expected to succeed.
  bool ok;
  const char* wantError = "";  // part of the error text when it fails
};

// Lets gtest print a case by its name in failure output.
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

// Dials one listener configured from the case. The error dial returns is the result under test.
TEST_P(Handshake, Outcome) {
  const auto& tc = GetParam();
  Loop loop;
  auto err = loop.run([&]() -> Task<Error> {
    auto ex = co_await asio::this_coro::executor;
    // A separate UDP socket for the server and for the client.
    auto spc = udp(ex), cpc = udp(ex);
    auto l = listen(ex, spc, serverTLS(tc.serverAlpn), testConfig());
    if (!l) co_return l.error();
    auto tls = clientTLS(tc.clientAlpn);
    tls.serverName = tc.serverName;
    tls.insecure = tc.insecure;
    if (!tc.useCa) tls.caFile.clear();
    // Dial the address the server socket actually bound to.
    net::Endpoint to = spc->localAddr();
    auto c = co_await dial(cpc, to, kHost, tls, testConfig());
    (*l)->close();
    // The sockets are closed before the dial result is looked at, so failing cases release them
    // too.
    spc->close();
    cpc->close();
    if (!c) co_return c.error();
    (*c)->closeWithError(0, "");
    co_return Error{};
  }());
  // Checks both the outcome and the error text. The text is printed so a mismatch can be
  // diagnosed.
  EXPECT_EQ(err.ok(), tc.ok) << err.text();
  // The expected fragment must appear somewhere in the error text.
  EXPECT_NE(err.text().find(tc.wantError), std::string::npos) << err.text();
}

// The name generator makes each case appear under its own name, for example
// TLS/Handshake.Outcome/alpn_mismatch.
INSTANTIATE_TEST_SUITE_P(
    TLS, Handshake,
    ::testing::Values(HandshakeCase{"matching_alpn", {"velmoric"}, {"velmoric"}, "", false, true, true},
                      HandshakeCase{"one_common_alpn", {"velmoric"}, {"other", "velmoric"}, "", false, true, true},
                      HandshakeCase{"alpn_mismatch", {"velmoric"}, {"other"}, "", false, true, false},
                      HandshakeCase{"ip_literal_name", {"velmoric"}, {"velmoric"}, "127.0.0.1", false, true, true},
                      HandshakeCase{"wrong_server_name",
                                    {"velmoric"},
                                    {"velmoric"},
                                    "example.org",
                                    false,
                                    true,
                                    false,
                                    "certificate name mismatch (not valid for example.org)"},
                      HandshakeCase{
                          "insecure_wrong_name", {"velmoric"}, {"velmoric"}, "example.org", true, false, true},
                      HandshakeCase{"untrusted_by_system_store",
                                    {"velmoric"},
                                    {"velmoric"},
                                    "",
                                    false,
                                    false,
                                    false,
                                    "certificate untrusted (not signed by a trusted authority)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A certificate outside its validity window is refused with a reason that
// says so, even when it is trusted and issued for the name.
TEST(Handshake, CertificateOutsideItsDatesSaysWhich) {
  using std::chrono::hours;
  // Each validity window is given in hours relative to now: either wholly in the past, or wholly
  // in the future.
  struct Case {
    const char* name;
    hours notBefore, notAfter;
    const char* want;
  } cases[] = {
      {"expired", hours(-48), hours(-24), "CRYPTO_ERROR 0x12a (local): tls: Certificate is bad: certificate expired"},
      {"not yet valid", hours(24), hours(48), "certificate not yet valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Issued for localhost, which is the host dialled, so the name check passes and only the dates
    // can fail.
    auto pair = testing_support::selfSigned("DNS:localhost", c.notBefore, c.notAfter);
    testing_support::TempDir dir;
    // The certificate is written as its own CA file, so the client trusts it.
    testing_support::writeText(dir.file("ca.pem"), pair.certPEM);
    Loop loop;
    auto err = loop.run([&]() -> Task<Error> {
      auto ex = co_await asio::this_coro::executor;
      auto spc = udp(ex), cpc = udp(ex);
      auto key = std::make_shared<const CertifiedKey>(CertifiedKey{pair.certPEM, pair.keyPEM});
      // The server always hands out this one key pair through the certificate callback.
      auto l = listen(ex, spc, ServerTLSConfig{kAlpn, [key] { return key; }}, testConfig());
      if (!l) co_return l.error();
      auto tls = clientTLS();
      tls.caFile = dir.file("ca.pem");
      net::Endpoint to = spc->localAddr();
      auto conn = co_await dial(cpc, to, kHost, tls, testConfig());
      (*l)->close();
      spc->close();
      cpc->close();
      if (!conn) co_return conn.error();
      (*conn)->closeWithError(0, "");
      co_return Error{};
    }());
    // Both windows must make the handshake fail.
    ASSERT_TRUE(err.failed());
    EXPECT_NE(err.text().find(c.want), std::string::npos) << err.text();
  }
}

// Three dials against one listener must call the certificate callback three times: once per
// handshake, not once per listener.
TEST(Handshake, CertificateCallbackPerHandshake) {
  Loop loop;
  std::atomic<int> calls = 0;
  auto err = loop.run([&]() -> Task<Error> {
    auto ex = co_await asio::this_coro::executor;
    auto spc = udp(ex);
    auto tls = serverTLS();
    auto inner = tls.getCertificate;
    // Counts each call, then hands back whatever the original callback returns.
    tls.getCertificate = [&calls, inner] {
      ++calls;
      return inner();
    };
    auto l = listen(ex, spc, tls, testConfig());
    for (int i = 0; i < 3; ++i) {
      net::Endpoint to = spc->localAddr();
      // A new client socket for each dial, so the three connections are distinct.
      auto cpc = udp(ex);
      auto c = co_await dial(cpc, to, kHost, clientTLS(), testConfig());
      cpc->close();
      if (!c) co_return c.error();
      (*c)->closeWithError(0, "");
    }
    (*l)->close();
    spc->close();
    co_return Error{};
  }());
  EXPECT_FALSE(err.failed()) << err.text();
  // One call per completed handshake.
  EXPECT_EQ(calls.load(), 3);
}

TEST(Handshake, FailsWhenNobodyAnswers) {
  Loop loop;
  auto err = loop.run([&]() -> Task<Error> {
    auto ex = co_await asio::this_coro::executor;
    // Nothing is ever read from this socket, so no packet comes back.
    auto silent = udp(ex);  // bound, never read
    auto cfg = testConfig();
    // The handshake gives up after half a second of silence, which keeps this run short.
    cfg.handshakeIdleTimeout = std::chrono::milliseconds(500);
    net::Endpoint to = silent->localAddr();
    auto cpc = udp(ex);
    auto c = co_await dial(cpc, to, kHost, clientTLS(), cfg);
    cpc->close();
    silent->close();
    // A successful dial is turned into success here, which the check below then rejects.
    co_return c ? Error{} : c.error();
  }());
  EXPECT_TRUE(err.failed());
}

// A certificate large enough that the server's first flight exceeds what it
// may send before the client's address is validated, so the handshake takes
// two round trips.
std::shared_ptr<const CertifiedKey> largeCertificate() {
  auto dir = TestCert::get().dir;
  std::string san = "subjectAltName=DNS:localhost";
  // 300 extra names make the certificate large. That pushes the server's first flight past what it
  // may send before it has validated the client's address.
  for (int i = 0; i < 300; ++i) san += ",DNS:host-" + std::to_string(i) + ".example.org";
  auto key = dir / "large-key.pem", cert = dir / "large-cert.pem";
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "/CN=localhost -addext " +
      san + " -keyout " + key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  // Throws if the command fails, before anything writes the files.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
  // Reads back the PEM texts that the command wrote.
  return std::make_shared<const CertifiedKey>(CertifiedKey{readText(cert), readText(key)});
}

// Before the handshake completes, the limit is on silence from the peer, not
// on the handshake's length: over a path with a second each way the
// handshake takes two round trips (four seconds), but no side waits longer
// than one round trip for a packet, well inside the three-second limit.
TEST(Handshake, IdleLimitCountsSilenceNotDuration) {
  using namespace std::chrono_literals;
  using namespace asio::experimental::awaitable_operators;
  Loop loop;
  auto err = loop.run([&]() -> Task<Error> {
    auto ex = co_await asio::this_coro::executor;
    // Both sockets delay every packet by one second, which gives two seconds per round trip.
    auto spc = std::make_shared<LossyConn>(udp(ex)), cpc = std::make_shared<LossyConn>(udp(ex));
    spc->setDelay(1s);
    cpc->setDelay(1s);
    auto cfg = testConfig();
    // Over the two round trips the handshake lasts about four seconds, longer than this limit. No
    // single wait for a packet reaches it.
    cfg.handshakeIdleTimeout = 3s;
    auto key = largeCertificate();
    auto l = listen(ex, spc, ServerTLSConfig{kAlpn, [key] { return key; }}, cfg);
    if (!l) co_return l.error();
    auto tls = clientTLS();
    // The large certificate is not signed by the test CA, so verification is skipped.
    tls.insecure = true;
    net::Endpoint to = spc->localAddr();
    auto started = base::Clock::now();
    auto c = co_await dial(cpc, to, kHost, tls, cfg);
    auto took = base::Clock::now() - started;
    Error result;
    if (!c) {
      result = c.error();
    } else if (took < 3s) {
      result = Error::New("the handshake took less than the limit: nothing was shown");
    } else {
      // The server's side got there too.
      asio::steady_timer limit(ex, 30s);
      // The result is a variant: index 0 means accept finished before the timer did.
      auto accepted = co_await ((*l)->accept() || limit.async_wait(asio::use_awaitable));
      if (accepted.index() != 0) {
        result = Error::New("the server never completed its handshake");
      } else if (auto& a = std::get<0>(accepted); !a) {
        result = a.error();
      }
      (*c)->closeWithError(0, "");
    }
    (*l)->close();
    spc->close();
    cpc->close();
    co_return result;
  }());
  EXPECT_FALSE(err.failed()) << err.text();
}

using Streams = PairTest;

TEST_F(Streams, BulkBothWaysOnOneStream) {
  auto err = loop.run([&]() -> Task<Error> {
    // Opens a stream and has the server accept it, using one pattern byte as the opening byte.
    auto st = co_await openAccepted(p, patternByte(7, 0));
    if (!st) co_return st.error();
    auto [c, s] = *st;
    // Sends 64 MiB each way on the one stream, with seeds 100 and 101.
    co_return co_await exchange(c, s, 100, 64ull << 20);
  }());
  EXPECT_FALSE(err.failed()) << err.text();
}

TEST_F(Streams, FiftyConcurrentStreams) {
  auto err = loop.run([&]() -> Task<Error> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int kStreams = 50;
    constexpr std::uint64_t kBytes = 1 << 20;
    // One future per stream, so all 50 exchanges run at the same time.
    std::vector<std::future<Error>> done;
    // Each stream opens with a 1-byte hello so the acceptor can pair them.
    for (int i = 0; i < kStreams; ++i) {
      auto st = co_await openAccepted(p, static_cast<std::uint8_t>(i));
      if (!st) co_return st.error();
      auto [c, s] = *st;
      // Stream i uses seeds 1000 + 2i and 1001 + 2i. For example, i = 3 takes 1006 and 1007, so no
      // two directions of any two streams share a pattern.
      done.push_back(asio::co_spawn(ex, exchange(c, s, 1000 + 2 * i, kBytes), asio::use_future));
    }
    for (auto& f : done) {
      // Polls with a zero wait and a 20 ms timer instead of calling get(), which would block this
      // coroutine's thread while the exchanges still need to run.
      while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        asio::steady_timer t(ex, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      }
      // Returns the first failed exchange, in stream order.
      if (auto e = f.get(); e.failed()) co_return e;
    }
    co_return Error{};
  }());
  EXPECT_FALSE(err.failed()) << err.text();
}

TEST_F(Streams, FinStopSendingAndResetAsSeenByThePeer) {
  auto err = loop.run([&]() -> Task<Error> {
    std::uint8_t buf[16];

    // FIN: the peer reads what was written, then EOF; it can still answer.
    {
      auto st = co_await openAccepted(p);
      if (!st) co_return st.error();
      auto [c, s] = *st;
      // Three one-byte writes, then close: the peer should read 3 bytes and then EOF.
      for (int i = 0; i < 3; ++i) co_await writeByte(c, 1);
      c->close();
      std::size_t got = 0;
      net::IOResult r;
      while ((r = co_await s->read(buf)).err.ok()) got += r.n;
      got += r.n;
      if (r.err != base::eof() || got != 3) co_return Error::Format("after FIN: {} bytes, {}", got, r.err.text());
      // Only the client's sending half is closed, so the server can still answer on the same
      // stream.
      auto w = co_await writeByte(s, 9);
      if (w.err.failed()) co_return w.err.wrap("answer after FIN");
      auto rr = co_await c->read(buf);
      if (rr.err.failed() || rr.n != 1 || buf[0] != 9) co_return Error::New("answer after FIN not read");
      auto wc = co_await writeByte(c, 1);
      // Writing after close must fail.
      if (wc.err.ok()) co_return Error::New("write after close succeeded");
    }
    // STOP_SENDING: the peer's writes fail with our code.
    {
      auto st = co_await openAccepted(p);
      if (!st) co_return st.error();
      auto [c, s] = *st;
      // The server's own read fails at once. The client learns of it only when STOP_SENDING
      // arrives.
      s->cancelRead(42);
      auto lr = co_await s->read(buf);
      if (lr.err.ok()) co_return Error::New("read after cancelRead succeeded");
      net::IOResult w;
      std::vector<std::uint8_t> chunk(1000);
      // Up to 2000 writes of 1000 bytes each. The writes before STOP_SENDING arrives may simply be
      // buffered, so the loop keeps going until one fails.
      for (int i = 0; i < 2000 && w.err.ok(); ++i) w = co_await c->write(chunk);
      if (w.err.text().find("canceled by remote with error code 42") == std::string::npos) {
        co_return Error::Format("writer saw: {}", w.err.text());
      }
    }
    // RESET_STREAM: the peer's reads fail with our code.
    {
      auto st = co_await openAccepted(p);
      if (!st) co_return st.error();
      auto [c, s] = *st;
      // The client resets its sending direction with code 7. The server's read must fail and name
      // that code.
      c->cancelWrite(7);
      auto r = co_await s->read(buf);
      if (r.err.text().find("canceled by remote with error code 7") == std::string::npos) {
        co_return Error::Format("reader saw: {}", r.err.text());
      }
      auto w = co_await writeByte(c, 1);
      // After cancelWrite, the client's own writes fail too.
      if (w.err.ok()) co_return Error::New("write after cancelWrite succeeded");
    }
    // Giving up reading leaves the sending direction alone: what was written
    // before close, even if not yet sent, still arrives, then EOF.
    {
      auto st = co_await openAccepted(p);
      if (!st) co_return st.error();
      auto [c, s] = *st;
      constexpr std::size_t kTail = 1 << 20;
      std::vector<std::uint8_t> tail(kTail);
      for (std::size_t i = 0; i < kTail; ++i) tail[i] = patternByte(5, i);
      auto w = co_await s->write(tail);
      // The whole 1 MiB is reported as written even though much of it may still be buffered.
      if (w.err.failed() || w.n != kTail) co_return Error::Format("buffered write: {} bytes, {}", w.n, w.err.text());
      // Gives up reading with code 0, then closes sending. The buffered tail must still go out,
      // followed by FIN.
      s->cancelRead(0);
      s->close();
      // A tail that never arrives fails the test after 20 seconds rather than hanging it.
      c->setReadDeadline(base::Clock::now() + std::chrono::seconds(20));
      auto got = co_await receivePattern(c, 5);
      if (!got) co_return got.error().wrap("reading the tail");
      if (*got != kTail) co_return Error::Format("tail: got {} bytes of {}", *got, kTail);
    }
    co_return Error{};
  }());
  EXPECT_FALSE(err.failed()) << err.text();
}

TEST_F(Streams, ReadDeadline) {
  auto err = loop.run([&]() -> Task<Error> {
    auto c = co_await p.client->openStream();
    if (!c) co_return c.error();
    std::uint8_t b;
    (*c)->setReadDeadline(base::Clock::now() + std::chrono::milliseconds(50));
    // Nothing has been sent on this stream, so only the 50 ms deadline can end the read.
    auto r = co_await (*c)->read({&b, 1});
    if (!base::isTimeout(r.err)) co_return Error::Format("expected a time-out, got '{}'", r.err.text());
    // A cleared deadline lets the stream work again.
    (*c)->setReadDeadline(base::noDeadline);
    // Data flows both ways once the deadline is cleared.
    co_await writeByte(*c, 5);
    auto s = co_await p.server->acceptStream();
    if (!s) co_return s.error();
    co_await writeByte(*s, 6);
    r = co_await (*c)->read({&b, 1});
    if (r.err.failed() || b != 6) co_return Error::New("read after clearing the deadline failed");
    co_return Error{};
  }());
  EXPECT_FALSE(err.failed()) << err.text();
}

TEST(StreamLimit, TemporaryErrorAtOnceThenSyncOpenWaits) {
  Loop loop;
  auto err = loop.run([&]() -> Task<Error> {
    auto scfg = testConfig();
    // The server allows only two incoming streams at once.
    scfg.maxIncomingStreams = 2;
    auto pr = co_await connectPair(co_await asio::this_coro::executor, scfg);
    if (!pr) co_return pr.error();
    auto p = *pr;
    std::vector<std::shared_ptr<Stream>> open;
    for (int i = 0; i < 2; ++i) {
      auto c = co_await p.client->openStream();
      if (!c) co_return c.error();
      open.push_back(*c);
    }
    // The third open must fail at once, with an error isTemporary accepts.
    auto third = co_await p.client->openStream();
    if (third || !isTemporary(third.error())) co_return Error::New("third stream not refused as temporary");
    // The waiting form must still fail once 100 ms have passed.
    auto timed = co_await p.client->openStreamSync(std::chrono::milliseconds(100));
    if (timed) co_return Error::New("openStreamSync beyond the limit succeeded");

    // Finish one stream on both sides: the peer grants another.
    auto c = open[0];
    co_await writeByte(c, 1);
    c->close();
    auto s = co_await p.server->acceptStream();
    if (!s) co_return s.error();
    std::uint8_t buf[4];
    // Reads to EOF on the server side before closing it, so this stream is finished in both
    // directions.
    while ((co_await (*s)->read(buf)).err.ok()) {
    }
    (*s)->close();
    // The client reads to EOF too. Only then is the stream fully done, and the server can grant a
    // new one.
    while ((co_await c->read(buf)).err.ok()) {
    }
    // Waits up to 10 seconds for the stream credit the peer now grants.
    auto later = co_await p.client->openStreamSync(std::chrono::seconds(10));
    p.close();
    co_return later ? Error{} : later.error();
  }());
  EXPECT_FALSE(err.failed()) << err.text();
}

TEST(Close, CodeAndReasonReachThePeer) {
  Loop loop;
  auto err = loop.run([&]() -> Task<Error> {
    auto pr = co_await connectPair(co_await asio::this_coro::executor);
    if (!pr) co_return pr.error();
    auto p = *pr;
    // The server closes with an application code and a reason. The client learns of it only from
    // the close frame.
    p.server->closeWithError(0x101, "bye now");
    auto a = co_await p.client->acceptStream();  // ends when the close arrives
    if (a) co_return Error::New("accept succeeded on a closed connection");
    auto info = p.client->closeInfo();
    if (!info) co_return Error::New("no close info");
    // On the client, the close must show as remote and application-level, with the same code and
    // reason.
    if (!info->remote || !info->application || info->code != 0x101 || info->reason != "bye now") {
      co_return Error::Format("close info: remote={} app={} code={} reason='{}'", info->remote, info->application,
                              info->code, info->reason);
    }
    auto local = p.server->closeInfo();
    // On the server, the close is local but carries the same code.
    if (!local || local->remote || local->code != 0x101) co_return Error::New("local close info wrong");
    auto o = co_await p.client->openStream();
    if (o) co_return Error::New("open succeeded on a closed connection");
    // A closed connection must give a permanent error, unlike a refusal at the stream limit.
    if (isTemporary(o.error())) co_return Error::New("closed connection reported as temporary");
    p.close();
    co_return Error{};
  }());
  EXPECT_FALSE(err.failed()) << err.text();
}

// What a side wrote before closing reaches the peer before the close does,
// and the peer reads all of it before the close error: a refused client
// learns why. A short answer, and one of many packets.
TEST(Close, DataWrittenBeforeTheCloseIsReadFirst) {
  Loop loop;
  // 30 bytes fit in one packet. 400000 bytes take many packets, all of which must be read before
  // the close error.
  for (std::uint64_t n : {30, 400000}) {
    SCOPED_TRACE(n);
    auto err = loop.run([&]() -> Task<Error> {
      auto pr = co_await connectPair(co_await asio::this_coro::executor);
      if (!pr) co_return pr.error();
      auto p = *pr;
      auto sp = co_await openAccepted(p);
      if (!sp) co_return sp.error();
      if (auto e = co_await sendPattern(sp->second, 7, n); e.failed()) co_return e;
      // The connection is closed right after the writes return, while much of the data may still
      // be queued.
      p.server->closeWithError(2, "auth error");
      std::vector<std::uint8_t> buf(64 * 1024);
      std::uint64_t got = 0;
      Error end;
      // Reads until any error, checking each byte against the pattern as it arrives.
      while (end.ok()) {
        auto r = co_await sp->first->read(buf);
        for (std::size_t i = 0; i < r.n; ++i) {
          if (buf[i] != patternByte(7, got + i)) co_return Error::Format("corrupt byte at {}", got + i);
        }
        got += r.n;
        end = r.err;
      }
      auto info = p.client->closeInfo();
      p.close();
      // All n bytes must come before the error, and that error must come from the close with code
      // 2.
      if (got != n) co_return Error::Format("read {} of {} bytes, then: {}", got, n, end.text());
      if (!info || info->code != 2) co_return Error::Format("ended by something else: {}", end.text());
      co_return Error{};
    }());
    EXPECT_FALSE(err.failed()) << err.text();
  }
}

// The peer learns of a close whose packet was lost: the closing side
// answers what it still receives with the close again.
TEST(Close, LostClosePacketIsRepeated) {
  Loop loop;
  auto err = loop.run([&]() -> Task<Error> {
    auto ex = co_await asio::this_coro::executor;
    // Only the client's socket loses packets.
    auto lossy = std::make_shared<LossyConn>(udp(ex));
    std::shared_ptr<net::PacketConn> spc = udp(ex);
    auto pr = co_await connectPairOver(ex, spc, lossy, testConfig(), testConfig());
    if (!pr) co_return pr.error();
    auto p = *pr;
    // Drops the one packet carrying the client's close.
    lossy->dropNextWrites(1);
    p.client->closeWithError(5, "gone");
    // The server, unaware, sends; the reply tells it.
    auto st = co_await p.server->openStream();
    if (!st) co_return st.error();
    co_await writeByte(*st, 1);
    // Accepting ends once the repeated close arrives.
    auto a = co_await p.server->acceptStream();
    auto info = p.server->closeInfo();
    p.close();
    if (a) co_return Error::New("accepted a stream");
    // The server must see the client's code and reason as a remote close.
    if (!info || !info->remote || info->code != 5 || info->reason != "gone") {
      co_return Error::Format("server saw: {}", a.error().text());
    }
    co_return Error{};
  }());
  EXPECT_FALSE(err.failed()) << err.text();
}

}  // namespace
}  // namespace quic::test
