/*
 * Drives a SOCKS5 server from the application's side. Each network step runs to completion on the
 * shared runner, and its result is checked with non-fatal test expectations. The helpers build on
 * one another: connectTo and associate greet first, then send their request and read the 10-byte
 * reply that carries an IPv4 bound address. Reads are bounded by a ten-second deadline.
 */
#include "socks5_peer.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>

namespace testing_support {

namespace asio = boost::asio;
using namespace socks5;
using Bytes = SOCKS5Peer::Bytes;

namespace {
const auto loopbackIP = asio::ip::make_address("127.0.0.1");
}  // namespace

std::shared_ptr<net::TCPConn> SOCKS5Peer::connect() const {
  auto c = io.run(net::dialTCP({loopbackIP, port}, std::chrono::seconds(5)));
  EXPECT_TRUE(c.ok()) << c.error().text();
  return *c;
}

void SOCKS5Peer::send(net::Conn& c, const Bytes& b) const {
  auto r = io.run(c.write(b));
  EXPECT_FALSE(r.err.failed()) << r.err.text();
}

Bytes SOCKS5Peer::readN(net::Conn& c, std::size_t n) const {
  c.setReadDeadline(base::Clock::now() + std::chrono::seconds(10));
  Bytes out;
  Bytes buf(n);
  while (out.size() < n) {
    auto r = io.run(c.read(std::span(buf.data(), n - out.size())));
    // Bytes are appended before the error is checked, so bytes that arrive together with end of
    // stream are kept, and a short result tells the caller the connection ended.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err.failed()) break;
  }
  // Clearing the deadline keeps later reads on the same connection from inheriting it.
  c.setReadDeadline(base::noDeadline);
  return out;
}

bool SOCKS5Peer::closedByServer(net::Conn& c) const {
  c.setReadDeadline(base::Clock::now() + std::chrono::seconds(10));
  Bytes buf(64);
  // Reads and drops up to 100 reads of at most 64 bytes each. A timeout means the server kept the
  // connection open, and any other error counts as closed. A server that keeps sending through all
  // 100 reads gives false.
  for (int i = 0; i < 100; ++i) {
    auto r = io.run(c.read(buf));
    if (r.err.failed()) return !base::isTimeout(r.err);
  }
  return false;
}

void SOCKS5Peer::greet(net::Conn& c) const {
  send(c, encodeMethods(Bytes{methodNoAuth}));
  // A reply of version 5 and method 0 means no-authentication was accepted.
  EXPECT_EQ(readN(c, 2), (Bytes{5, 0}));
}

Bytes SOCKS5Peer::connectTo(net::Conn& c, const Address& dst) const {
  greet(c);
  send(c, encodeRequest(cmdConnect, dst));
  // 10 bytes is the reply size for an IPv4 bound address: version, status, reserved, address type,
  // four address bytes and two port bytes.
  return readN(c, 10);
}

SOCKS5Association SOCKS5Peer::associate() const {
  return associate(*net::listenUDP(io.executor(), net::Endpoint(loopbackIP, 0)), *Address::fromHostPort("0.0.0.0:0"));
}

SOCKS5Association SOCKS5Peer::associate(std::shared_ptr<net::UDPConn> socket, const Address& declared) const {
  SOCKS5Association a;
  a.control = connect();
  greet(*a.control);
  send(*a.control, encodeRequest(cmdUDPAssociate, declared));
  a.reply = readN(*a.control, 10);
  // The relay is taken only from a complete IPv4 reply. Byte 3 is the address type, bytes 4 to 7
  // are the address and bytes 8 and 9 are the port, big-endian, so 0x1F 0x90 gives 8080.
  if (a.reply.size() == 10 && a.reply[3] == atypIPv4) {
    a.relay = net::Endpoint(asio::ip::address_v4({a.reply[4], a.reply[5], a.reply[6], a.reply[7]}),
                            static_cast<std::uint16_t>(a.reply[8] << 8 | a.reply[9]));
  }
  a.socket = std::move(socket);
  return a;
}

void SOCKS5Peer::sendTo(net::UDPConn& from, const SOCKS5Association& a, const std::string& dst,
                        const std::string& payload, std::uint8_t frag) const {
  auto d = encodeDatagram(*Address::fromHostPort(dst), Bytes(payload.begin(), payload.end()));
  // Byte 2 of a SOCKS5 UDP header is the fragment number, so a nonzero frag sends the datagram
  // marked as a fragment.
  d[2] = frag;
  io.run(from.writeTo(d, a.relay));
}

std::string SOCKS5Peer::receive(const SOCKS5Association& a) const {
  Bytes buf(65535);
  a.socket->setReadDeadline(base::Clock::now() + std::chrono::seconds(10));
  auto r = io.run(a.socket->readFrom(buf));
  if (r.err.failed()) return "error: " + r.err.text();
  auto d = parseDatagram(std::span<const std::uint8_t>(buf.data(), r.n));
  if (!d) return "bad datagram";
  return parseDatagramRequestAddress(*d).text + "|" + std::string(d->data.begin(), d->data.end());
}

}  // namespace testing_support
