/*
 * Checks the SOCKS5 codec: address text for each address type, client messages read back at any
 * chunk size, rejection of malformed or cut-short messages, the fixed reply layouts, and the UDP
 * datagram header in both directions. BytesReader stands in for a connection, handing out its
 * bytes in chunks so the readers must gather fields that span reads. IORunner drives each
 * coroutine to its end before the checks look at the result.
 */
#include "socks5/codec.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "io_runner.h"

namespace {

using namespace socks5;
using testing_support::IORunner;
using Bytes = std::vector<std::uint8_t>;

// Hands out its bytes in chunks of at most `chunk`, then end of stream.
class BytesReader : public net::Reader {
 public:
  BytesReader(Bytes b, std::size_t chunk) : b_(std::move(b)), chunk_(chunk) {}
  base::Task<net::IOResult> read(std::span<std::uint8_t> buf) override {
    // Once every byte is handed out, each further read returns zero bytes with base::eof(); this
    // is how a reader under test meets a message that stops early.
    if (at_ == b_.size()) co_return net::IOResult{0, base::eof()};
    // The smallest of the caller's room, the chunk size and what is left: 10 bytes in chunks of 3
    // come out as 3, 3, 3, then 1.
    std::size_t n = std::min({buf.size(), chunk_, b_.size() - at_});
    std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    co_return net::IOResult{n, {}};
  }

 private:
  Bytes b_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

Address addr(std::uint8_t atyp, Bytes a, std::uint16_t port) { return Address{atyp, std::move(a), port}; }

TEST(RequestAddress, TextByAddressType) {
  struct Case {
    Address a;
    std::string host, text;
  } cases[] = {
      {addr(atypIPv4, {192, 0, 2, 1}, 443), "192.0.2.1", "192.0.2.1:443"},
      {addr(atypIPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80), "::1", "[::1]:80"},
      {addr(atypIPv6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}, 53), "2001:db8::10",
       "[2001:db8::10]:53"},
      {addr(atypIPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 8080), "10.0.0.1", "10.0.0.1:8080"},
      {addr(atypDomain, {'E', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'C', 'o', 'M'}, 65535), "Example.CoM",
       "Example.CoM:65535"},
  };
  for (const auto& c : cases) {
    auto r = parseRequestAddress(c.a);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.a.port);
    EXPECT_EQ(r.text, c.text);
  }
}

// One encoded request is read back with chunks of 1, 3 and 100 bytes, from a field split over many
// reads to the whole message in one read.
TEST(Messages, RequestsParseWhateverTheChunking) {
  IORunner io(1);
  Bytes wire = encodeRequest(cmdConnect, addr(atypDomain, {'a', '.', 'b'}, 0x1F90));
  // Version 5, CONNECT, reserved 0, address type 3 for a name, length 3, the name, then the port
  // high byte first: 0x1F90 is 8080, as the text check below expects.
  EXPECT_EQ(wire, (Bytes{5, 1, 0, 3, 3, 'a', '.', 'b', 0x1F, 0x90}));
  for (std::size_t chunk : {1u, 3u, 100u}) {
    BytesReader r(wire, chunk);
    auto req = io.run(readRequest(r));
    ASSERT_TRUE(req.ok()) << req.error().text();
    EXPECT_EQ(req->cmd, cmdConnect);
    EXPECT_EQ(parseRequestAddress(req->dst).text, "a.b:8080");
  }
  // Version 5, two methods, then methods 0 and 2; readMethods returns the method list alone.
  BytesReader m(Bytes{5, 2, 0, 2}, 1);
  EXPECT_EQ(*io.run(readMethods(m)), (Bytes{0, 2}));
  BytesReader up(encodeUserPass("user", "p@ss"), 2);
  auto creds = io.run(readUserPass(up));
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->user, "user");
  EXPECT_EQ(creds->password, "p@ss");
}

// Each case goes to the reader its kind names, in 2-byte chunks; any failed error passes,
// whichever it is.
TEST(Messages, MalformedClientMessagesAreRejected) {
  IORunner io(1);
  struct Case {
    const char* what;
    Bytes wire;
    int kind;  // 0 methods, 1 user/password, 2 request
  } cases[] = {
      {"SOCKS4 greeting", {4, 1, 0}, 0},
      {"no methods", {5, 0}, 0},
      {"methods cut short", {5, 3, 0, 2}, 0},
      {"wrong sub-negotiation version", {5, 1, 'u', 1, 'p'}, 1},
      {"password cut short", {1, 1, 'u', 4, 'p'}, 1},
      {"request version 4", {4, 1, 0, 1, 127, 0, 0, 1, 0, 80}, 2},
      {"unknown address type", {5, 1, 0, 2, 127, 0, 0, 1, 0, 80}, 2},
      {"empty name", {5, 1, 0, 3, 0, 0, 80}, 2},
      {"port cut short", {5, 1, 0, 1, 127, 0, 0, 1, 0}, 2},
      {"nothing at all", {}, 2},
  };
  for (const auto& c : cases) {
    BytesReader r(c.wire, 2);
    base::Error err = c.kind == 0   ? io.run(readMethods(r)).error()
                      : c.kind == 1 ? io.run(readUserPass(r)).error()
                                    : io.run(readRequest(r)).error();
    EXPECT_TRUE(err.failed()) << c.what;
  }
}

TEST(Messages, ServerRepliesHaveTheirFixedLayout) {
  // Even with an empty address the reply is ten bytes: an IPv4 address type with a zero address
  // and zero port.
  EXPECT_EQ(encodeReply(repCommandNotSupported, {}), (Bytes{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encodeMethodReply(methodNoAcceptable), (Bytes{5, 0xFF}));
  EXPECT_EQ(encodeUserPassReply(userPassFailure), (Bytes{1, 1}));
}

// Each host:port text becomes an Address, is encoded with a two-byte payload, parsed back and
// turned into text again, which must match the start.
TEST(Datagrams, HeaderRoundTripsForEveryAddressType) {
  const Bytes data{'h', 'i'};
  for (const char* hp : {"198.51.100.7:53", "[2001:db8::1]:5353", "dns.example:853"}) {
    auto a = Address::fromHostPort(hp);
    ASSERT_TRUE(a) << hp;
    auto wire = encodeDatagram(*a, data);
    // The third header byte is FRAG; an encoded datagram sets it to zero.
    EXPECT_EQ(wire[2], 0) << "FRAG";
    auto d = parseDatagram(wire);
    ASSERT_TRUE(d.ok()) << hp;
    EXPECT_EQ(parseDatagramRequestAddress(*d).text, hp);
    EXPECT_EQ(Bytes(d->data.begin(), d->data.end()), data);
  }
  EXPECT_EQ(Address::fromHostPort("1.2.3.4:1")->atyp, atypIPv4);
  EXPECT_EQ(Address::fromHostPort("[::ffff:1.2.3.4]:1")->atyp, atypIPv4);
  EXPECT_EQ(Address::fromHostPort("[fe80::1]:1")->atyp, atypIPv6);
  EXPECT_EQ(Address::fromHostPort("name:1")->atyp, atypDomain);
  EXPECT_FALSE(Address::fromHostPort("no-port"));
  // A 256-byte name does not fit the one-byte name length, so the text is refused.
  EXPECT_FALSE(Address::fromHostPort(std::string(256, 'a') + ":1"));
}

TEST(Datagrams, TruncatedOrUnknownHeadersAreRejected) {
  const Bytes bad[] = {
      {0, 0, 0},                             // no ATYP
      {0, 0, 0, 1, 127, 0, 0},               // IPv4 cut short
      {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0},  // IPv6 cut short
      {0, 0, 0, 3},                          // no name length
      {0, 0, 0, 3, 5, 'a', 'b', 0, 53},      // name cut short
      {0, 0, 0, 3, 0, 0, 53},                // empty name
      {0, 0, 0, 9, 1, 2, 3, 4, 0, 53},       // unknown type
  };
  for (const auto& b : bad) EXPECT_FALSE(parseDatagram(b).ok());
  // An empty payload is still a datagram.
  auto d = parseDatagram(Bytes{0, 0, 1, 1, 127, 0, 0, 1, 0, 53});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->frag, 1);
  EXPECT_TRUE(d->data.empty());
}

}  // namespace
