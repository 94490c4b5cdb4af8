#include "transport/socks5_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/local_frames.h"
#include "net/dialer.h"
#include "net/host_port.h"
#include "net/tcp_conn.h"
#include "net/udp_conn.h"
#include "socks5/codec.h"
#include "transport/errors.h"
#include "transport/resolve_preference.h"

namespace transport {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

// RFC 1929 and the domain form of RFC 1928 carry one-byte lengths.
constexpr std::size_t maxFieldLength = 255;

Result<socks5::Address> addrExToSOCKS5Addr(const AddrEx& a) {
  const auto port = static_cast<std::uint16_t>(a.Port & 0xffff);
  if (!a.Domain.empty()) {
    // Sending it would wrap the length byte and garble the request.
    if (a.Domain.size() > maxFieldLength) return Error::New("domain name too long");
    return socks5::Address{socks5::atypDomain, std::vector<std::uint8_t>(a.Domain.begin(), a.Domain.end()), port};
  }
  if (!a.IPAddr) return errorOf(Errc::socksAddrType);
  return socks5::Address::fromIP(a.IPAddr->ip, port);
}

Task<Result<net::Endpoint>> socks5AddrToUDPAddr(const socks5::Address& a) {
  switch (a.atyp) {
    case socks5::atypIPv4: {
      if (a.addr.size() != 4) co_return errorOf(Errc::invalidIPv4);
      asio::ip::address_v4::bytes_type b;
      std::copy(a.addr.begin(), a.addr.end(), b.begin());
      co_return net::Endpoint(asio::ip::address_v4(b), a.port);
    }
    case socks5::atypIPv6: {
      if (a.addr.size() != 16) co_return errorOf(Errc::invalidIPv6);
      asio::ip::address_v6::bytes_type b;
      std::copy(a.addr.begin(), a.addr.end(), b.begin());
      co_return net::Endpoint(asio::ip::address_v6(b), a.port);
    }
    case socks5::atypDomain: {
      if (a.addr.empty()) co_return errorOf(Errc::invalidDomain);
      auto ip =
          co_await resolveIPAddrWithPreference(std::string(a.addr.begin(), a.addr.end()), ResolvePreference::system);
      if (!ip) co_return ip.error();
      co_return net::Endpoint(net::withZone(ip->ip, ip->zone), a.port);
    }
    default:
      co_return errorOf(Errc::socksAddrType);
  }
}

Error checkCredentials(const std::string& username, const std::string& password) {
  if (username.size() > maxFieldLength) return Error::New("username too long");
  if (password.size() > maxFieldLength) return Error::New("password too long");
  return {};
}

Task<Error> writeAll(net::Writer& w, const std::vector<std::uint8_t>& bytes) {
  auto res = co_await w.write(bytes);
  co_return res.err;
}

// Reads ATYP's address and the port that follows it from a stream. A reply
// may name an empty domain: only a caller that uses the address rejects it.
Task<Result<socks5::Address>> readAddr(net::Reader& r, std::uint8_t atyp) {
  auto len = socks5::addressLength(atyp);
  if (!len) co_return errorOf(Errc::recordAddrType);
  if (atyp == socks5::atypDomain) {
    std::array<std::uint8_t, 1> n{};
    if (auto err = co_await net::readFull(r, n); err.failed()) co_return err;
    len = n[0];
  }
  std::vector<std::uint8_t> buf(*len + 2);
  if (auto err = co_await net::readFull(r, buf); err.failed()) co_return err;
  co_return socks5::Address::fromBytes(atyp, buf);
}

struct Reply {
  std::uint8_t rep = 0;
  socks5::Address bound;
};

// Sends a request and reads the server's reply to it.
Task<Result<Reply>> request(net::Stream& conn, const std::vector<std::uint8_t>& req) {
  if (auto err = co_await writeAll(conn, req); err.failed()) co_return err;
  std::array<std::uint8_t, 4> head{};
  if (auto err = co_await net::readFull(conn, head); err.failed()) co_return err;
  if (head[0] != socks5::socksVersion) co_return errorOf(Errc::socksVersion);
  auto addr = co_await readAddr(conn, head[3]);
  if (!addr) co_return addr.error();
  co_return Reply{head[1], std::move(*addr)};
}

// A control connection whose request the server accepted, with the address
// its reply names.
struct Accepted {
  std::shared_ptr<net::TCPConn> conn;
  socks5::Address bound;
};

// Has the server carry out one request for target on the control connection
// that open yields. Once accepted, the connection's negotiation deadline is
// cleared; on every failure (target's own error included, reported once the
// connection is open) the connection is closed.
Task<Result<Accepted>> command(Task<Result<std::shared_ptr<net::TCPConn>>> open, std::uint8_t cmd,
                               Result<socks5::Address> target) {
  auto conn = co_await std::move(open);
  if (!conn) co_return conn.error();
  auto c = std::move(*conn);
  auto fail = [&c](Error err) {
    c->close();
    return err;
  };
  if (!target) co_return fail(target.error());
  auto reply = co_await request(*c, socks5::encodeRequest(cmd, *target));
  if (!reply) co_return fail(reply.error());
  if (reply->rep != socks5::repSuccess) co_return fail(Error::Format("request failed: {}", reply->rep));
  c->setDeadline(base::noDeadline);
  co_return Accepted{std::move(c), std::move(reply->bound)};
}

// The header of a relayed datagram: RSV (2), FRAG, address, then the payload.
struct DatagramHeader {
  std::uint8_t frag = 0;
  socks5::Address addr;
  std::size_t size = 0;  // bytes before the payload
};

// Unlike the server's parser this one wants a payload and leaves an empty
// domain to the address conversion.
Result<DatagramHeader> parseDatagram(std::span<const std::uint8_t> d) {
  if (d.size() < 4) return errorOf(Errc::shortDatagram);
  const std::uint8_t atyp = d[3];
  auto len = socks5::addressLength(atyp);
  if (!len) return errorOf(Errc::recordAddrType);
  std::size_t at = 4;
  if (atyp == socks5::atypDomain) {
    if (d.size() < 5) return errorOf(Errc::shortDatagram);
    len = d[4];
    at = 5;
  }
  // The header and at least one byte of payload.
  if (d.size() < at + *len + 2 + 1) return errorOf(Errc::shortDatagram);
  return DatagramHeader{d[2], socks5::Address::fromBytes(atyp, d.subspan(at, *len + 2)), at + *len + 2};
}

}  // namespace

SOCKS5Client::SOCKS5Client(net::Endpoint serverTCPAddr, std::string username, std::string password,
                           base::Duration negTimeout)
    : ServerTCPAddr(serverTCPAddr),
      Username(std::move(username)),
      Password(std::move(password)),
      NegTimeout(negTimeout) {}

Task<Result<std::shared_ptr<SOCKS5Client>>> NewSOCKS5Client(std::string serverAddr, std::string username,
                                                            std::string password, base::Duration negTimeout) {
  if (auto err = checkCredentials(username, password); err.failed()) co_return err;
  auto [host, port, err] = net::splitHostPort(serverAddr);
  if (err.failed()) co_return err;
  auto ip = co_await resolveIPAddrWithPreference(host, ResolvePreference::system);
  if (!ip) co_return ip.error();
  co_return std::make_shared<SOCKS5Client>(net::Endpoint(net::withZone(ip->ip, ip->zone), port), std::move(username),
                                           std::move(password), negTimeout);
}

Task<Error> SOCKS5Client::negotiate(net::TCPConn& conn) const {
  const bool offerUserPass = !Username.empty() && !Password.empty();
  std::vector<std::uint8_t> methods{socks5::methodNoAuth};
  if (offerUserPass) methods.push_back(socks5::methodUserPass);
  if (auto err = co_await writeAll(conn, socks5::encodeMethods(methods)); err.failed()) co_return err;

  std::array<std::uint8_t, 2> choice{};
  if (auto err = co_await net::readFull(conn, choice); err.failed()) co_return err;
  if (choice[0] != socks5::socksVersion) co_return errorOf(Errc::socksVersion);
  if (choice[1] == socks5::methodNoAuth) co_return Error{};
  if (choice[1] != socks5::methodUserPass) co_return errorOf(Errc::socksAuthMethod);

  // Sent even when only "no authentication" was offered: the server asked.
  if (auto err = checkCredentials(Username, Password); err.failed()) co_return err;
  if (auto err = co_await writeAll(conn, socks5::encodeUserPass(Username, Password)); err.failed()) co_return err;

  // The version byte is not checked: servers differ in what they put there.
  std::array<std::uint8_t, 2> status{};
  if (auto err = co_await net::readFull(conn, status); err.failed()) co_return err;
  if (status[1] != socks5::userPassSuccess) co_return errorOf(Errc::socksUserPass);
  co_return Error{};
}

Task<Result<std::shared_ptr<net::TCPConn>>> SOCKS5Client::openControl() const {
  // No local address, interface or time-out of the server's dialer applies
  // to the SOCKS5 server itself: the kernel's limit on connecting does.
  const net::Dialer dialer;
  auto conn = co_await dialer.dial(net::toTCP(ServerTCPAddr));
  if (!conn) co_return conn.error();
  auto& c = *conn;
  c->setDeadline(base::Clock::now() + NegTimeout);
  if (auto err = co_await negotiate(*c); err.failed()) {
    c->close();
    co_return err;
  }
  co_return c;
}

VELMORIC_LOCAL_FRAMES_BEGIN
Task<Result<std::shared_ptr<net::TCPConn>>> SOCKS5Client::dialTCP(AddrEx addr) const {
  auto accepted = co_await command(openControl(), socks5::cmdConnect, addrExToSOCKS5Addr(addr));
  if (!accepted) co_return accepted.error();
  co_return std::move(accepted->conn);
}

Task<Result<std::shared_ptr<SOCKS5UDPConn>>> SOCKS5Client::listenUDP() const {
  // The address the datagrams will come from is not known yet: 0.0.0.0:0.
  auto accepted =
      co_await command(openControl(), socks5::cmdUDPAssociate, socks5::Address::fromIP(asio::ip::address_v4::any(), 0));
  if (!accepted) co_return accepted.error();
  auto c = std::move(accepted->conn);
  auto fail = [&c](Error err) {
    c->close();
    return err;
  };

  // Used as given: a wildcard address (0.0.0.0, ::) is not replaced by the server's.
  auto relay = co_await socks5AddrToUDPAddr(accepted->bound);
  if (!relay) co_return fail(relay.error());

  auto ex = co_await asio::this_coro::executor;
  net::UDPConn::Socket sock(ex);
  boost::system::error_code ec;
  sock.open(relay->protocol(), ec);
  if (!ec) sock.connect(*relay, ec);
  if (ec) co_return fail(Error::FromCode(ec));
  auto udp = net::UDPConn::make(std::move(sock));

  auto assoc = std::make_shared<SOCKS5UDPConn>(c, udp, *relay);
  // The control connection's reads take no cancellation: closing it ends
  // them. Once the client has stopped, the association is refused.
  auto closeBoth = [c, udp] {
    c->close();
    udp->close();
  };
  if (!holds_.spawn(ex, SOCKS5UDPConn::hold(c, udp), closeBoth)) {
    closeBoth();
    co_return Error::FromCode(asio::error::operation_aborted);
  }
  co_return assoc;
}
VELMORIC_LOCAL_FRAMES_END

SOCKS5UDPConn::SOCKS5UDPConn(std::shared_ptr<net::TCPConn> tcpConn, std::shared_ptr<net::UDPConn> udpConn,
                             net::Endpoint relayAddr)
    : tcpConn(std::move(tcpConn)), udpConn(std::move(udpConn)), relayAddr(relayAddr) {}

// Nobody can use the association any more: release the server's resources.
SOCKS5UDPConn::~SOCKS5UDPConn() { Close(); }

Task<void> SOCKS5UDPConn::hold(std::shared_ptr<net::TCPConn> tcpConn, std::shared_ptr<net::UDPConn> udpConn) {
  std::vector<std::uint8_t> buf(1024);
  for (;;) {
    auto res = co_await tcpConn->read(buf);
    if (res.err.failed()) break;
  }
  tcpConn->close();
  udpConn->close();
}

Error SOCKS5UDPConn::Close() {
  tcpConn->close();
  udpConn->close();
  return {};
}

VELMORIC_LOCAL_FRAMES_BEGIN
Task<net::PacketResult> SOCKS5UDPConn::readFromUDP(std::span<std::uint8_t> buf) {
  for (;;) {
    auto res = co_await udpConn->readFrom(buf);
    if (res.err.failed()) co_return net::PacketResult{0, {}, res.err};
    auto header = parseDatagram(buf.first(res.n));
    if (!header) co_return net::PacketResult{0, {}, header.error()};
    if (header->frag != 0) continue;
    auto from = co_await socks5AddrToUDPAddr(header->addr);
    if (!from) co_return net::PacketResult{0, {}, from.error()};
    const std::size_t n = res.n - header->size;
    std::memmove(buf.data(), buf.data() + header->size, n);
    co_return net::PacketResult{n, *from, {}};
  }
}
VELMORIC_LOCAL_FRAMES_END

Task<net::IOResult> SOCKS5UDPConn::writeToUDP(std::span<const std::uint8_t> buf, const AddrEx& to) {
  auto addr = addrExToSOCKS5Addr(to);
  if (!addr) co_return net::IOResult{0, addr.error()};
  // Never fragmented: FRAG is 0.
  auto res = co_await udpConn->writeTo(socks5::encodeDatagram(*addr, buf), relayAddr);
  if (res.err.failed()) co_return net::IOResult{0, res.err};
  co_return net::IOResult{buf.size(), {}};
}

}  // namespace transport
