#include "transport/socks5_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstring>
#include <vector>

#include "net/tcp_conn.h"
#include "net/udp_conn.h"
#include "transport/resolve_preference.h"
#include "utils/addr.h"

namespace transport {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

constexpr std::uint8_t socksVersion = 0x05;
constexpr std::uint8_t authVersion = 0x01;
constexpr std::uint8_t methodNoAuth = 0x00;
constexpr std::uint8_t methodUserPass = 0x02;
constexpr std::uint8_t cmdConnect = 0x01;
constexpr std::uint8_t cmdUDPAssociate = 0x03;
constexpr std::uint8_t atypIPv4 = 0x01;
constexpr std::uint8_t atypDomain = 0x03;
constexpr std::uint8_t atypIPv6 = 0x04;
// RFC 1929 and the domain form of RFC 1928 carry one-byte lengths.
constexpr std::size_t maxFieldLength = 255;
// The server never opens a connection on its own: the kernel's limit on
// connection attempts applies.
constexpr base::Duration noConnectTimeout = std::chrono::hours(24);

const Error& errUserPass() {
  static const Error e = Error::New("username or password error");
  return e;
}
const Error& errAuthMethod() {
  static const Error e = Error::New("unsupported auth method");
  return e;
}
const Error& errAddrType() {
  static const Error e = Error::New("unsupported address type");
  return e;
}
const Error& errIPv4() {
  static const Error e = Error::New("invalid ipv4 address");
  return e;
}
const Error& errIPv6() {
  static const Error e = Error::New("invalid ipv6 address");
  return e;
}
const Error& errDomain() {
  static const Error e = Error::New("invalid domain address");
  return e;
}

// Record format errors.
const Error& errVersion() {
  static const Error e = Error::New("unsupported socks version");
  return e;
}
const Error& errRecordAddrType() {
  static const Error e = Error::New("invalid address type");
  return e;
}
const Error& errShortDatagram() {
  static const Error e = Error::New("datagram too short");
  return e;
}

// RFC 1928's address form: ATYP, address bytes (a domain with its length
// byte in front), port.
struct SOCKS5Addr {
  std::uint8_t atyp = 0;
  std::string addr;
  std::uint16_t port = 0;

  void appendTo(std::vector<std::uint8_t>& out) const {
    out.push_back(atyp);
    if (atyp == atypDomain) out.push_back(static_cast<std::uint8_t>(addr.size()));
    out.insert(out.end(), addr.begin(), addr.end());
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xff));
  }
};

Result<SOCKS5Addr> addrExToSOCKS5Addr(const AddrEx& a) {
  const auto port = static_cast<std::uint16_t>(a.Port & 0xffff);
  if (!a.Domain.empty()) {
    // Sending it would wrap the length byte and garble the request.
    if (a.Domain.size() > maxFieldLength) return Error::New("domain name too long");
    return SOCKS5Addr{atypDomain, a.Domain, port};
  }
  if (!a.IPAddr) return errAddrType();
  const auto& ip = a.IPAddr->ip;
  if (ip.is_v4() || ip.to_v6().is_v4_mapped()) {
    const auto b = (ip.is_v4() ? ip.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6())).to_bytes();
    return SOCKS5Addr{atypIPv4, std::string(b.begin(), b.end()), port};
  }
  const auto b = ip.to_v6().to_bytes();
  return SOCKS5Addr{atypIPv6, std::string(b.begin(), b.end()), port};
}

Task<Result<net::Endpoint>> socks5AddrToUDPAddr(std::uint8_t atyp, std::string_view addr, std::uint16_t port) {
  switch (atyp) {
    case atypIPv4: {
      if (addr.size() != 4) co_return errIPv4();
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), addr.data(), 4);
      co_return net::Endpoint(asio::ip::address_v4(b), port);
    }
    case atypIPv6: {
      if (addr.size() != 16) co_return errIPv6();
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), addr.data(), 16);
      co_return net::Endpoint(asio::ip::address_v6(b), port);
    }
    case atypDomain: {
      if (addr.empty()) co_return errDomain();
      auto ip = co_await resolveIPAddrWithPreference(std::string(addr), ResolvePreference::system);
      if (!ip) co_return ip.error();
      co_return net::Endpoint(net::withZone(ip->ip, ip->zone), port);
    }
    default:
      co_return errAddrType();
  }
}

Error checkCredentials(const std::string& username, const std::string& password) {
  if (username.size() > maxFieldLength) return Error::New("username too long");
  if (password.size() > maxFieldLength) return Error::New("password too long");
  return {};
}

// All of buf, or eof() when nothing came, unexpectedEOF() when part did.
Task<Error> readFull(net::Reader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto res = co_await r.read(buf.subspan(got));
    got += res.n;
    if (got == buf.size()) break;
    if (res.err) {
      if (res.err == base::eof() && got > 0) co_return base::unexpectedEOF();
      co_return res.err;
    }
  }
  co_return Error{};
}

Task<Error> writeAll(net::Writer& w, const std::vector<std::uint8_t>& bytes) {
  auto res = co_await w.write(bytes);
  co_return res.err;
}

// Reads ATYP's address and the port that follows it from a stream.
Task<Result<SOCKS5Addr>> readAddr(net::Reader& r, std::uint8_t atyp) {
  SOCKS5Addr out{atyp, {}, 0};
  std::size_t len = 0;
  switch (atyp) {
    case atypIPv4:
      len = 4;
      break;
    case atypIPv6:
      len = 16;
      break;
    case atypDomain: {
      std::array<std::uint8_t, 1> n{};
      if (auto err = co_await readFull(r, n)) co_return err;
      len = n[0];
      break;
    }
    default:
      co_return errRecordAddrType();
  }
  std::vector<std::uint8_t> buf(len + 2);
  if (auto err = co_await readFull(r, buf)) co_return err;
  out.addr.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
  out.port = static_cast<std::uint16_t>(buf[len] << 8 | buf[len + 1]);
  co_return out;
}

// The header of a relayed datagram: RSV (2), FRAG, address, then the payload.
struct DatagramHeader {
  std::uint8_t frag = 0;
  SOCKS5Addr addr;
  std::size_t size = 0;  // bytes before the payload
};

Result<DatagramHeader> parseDatagram(std::span<const std::uint8_t> d) {
  if (d.size() < 4) return errShortDatagram();
  DatagramHeader h;
  h.frag = d[2];
  h.addr.atyp = d[3];
  std::size_t at = 4;
  std::size_t len = 0;
  switch (h.addr.atyp) {
    case atypIPv4:
      len = 4;
      break;
    case atypIPv6:
      len = 16;
      break;
    case atypDomain:
      if (d.size() < 5) return errShortDatagram();
      len = d[4];
      at = 5;
      break;
    default:
      return errRecordAddrType();
  }
  // The header and at least one byte of payload.
  if (d.size() < at + len + 2 + 1) return errShortDatagram();
  h.addr.addr.assign(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + len));
  h.addr.port = static_cast<std::uint16_t>(d[at + len] << 8 | d[at + len + 1]);
  h.size = at + len + 2;
  return h;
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
  if (auto err = checkCredentials(username, password)) co_return err;
  auto [host, port, err] = utils::SplitHostPort(serverAddr);
  if (err) co_return err;
  auto ip = co_await resolveIPAddrWithPreference(host, ResolvePreference::system);
  if (!ip) co_return ip.error();
  co_return std::make_shared<SOCKS5Client>(net::Endpoint(net::withZone(ip->ip, ip->zone), port), std::move(username),
                                           std::move(password), negTimeout);
}

Task<Error> SOCKS5Client::negotiate(net::TcpConn& conn) const {
  const bool offerUserPass = !Username.empty() && !Password.empty();
  std::vector<std::uint8_t> offer{socksVersion, 1, methodNoAuth};
  if (offerUserPass) offer = {socksVersion, 2, methodNoAuth, methodUserPass};
  if (auto err = co_await writeAll(conn, offer)) co_return err;

  std::array<std::uint8_t, 2> choice{};
  if (auto err = co_await readFull(conn, choice)) co_return err;
  if (choice[0] != socksVersion) co_return errVersion();
  if (choice[1] == methodNoAuth) co_return Error{};
  if (choice[1] != methodUserPass) co_return errAuthMethod();

  // Sent even when only "no authentication" was offered: the server asked.
  if (auto err = checkCredentials(Username, Password)) co_return err;
  std::vector<std::uint8_t> auth{authVersion, static_cast<std::uint8_t>(Username.size())};
  auth.insert(auth.end(), Username.begin(), Username.end());
  auth.push_back(static_cast<std::uint8_t>(Password.size()));
  auth.insert(auth.end(), Password.begin(), Password.end());
  if (auto err = co_await writeAll(conn, auth)) co_return err;

  // The version byte is not checked: servers differ in what they put there.
  std::array<std::uint8_t, 2> status{};
  if (auto err = co_await readFull(conn, status)) co_return err;
  if (status[1] != 0x00) co_return errUserPass();
  co_return Error{};
}

Task<Result<SOCKS5Client::Reply>> SOCKS5Client::request(net::TcpConn& conn, std::span<const std::uint8_t> req) {
  if (auto res = co_await conn.write(req); res.err) co_return res.err;
  std::array<std::uint8_t, 4> head{};
  if (auto err = co_await readFull(conn, head)) co_return err;
  if (head[0] != socksVersion) co_return errVersion();
  auto addr = co_await readAddr(conn, head[3]);
  if (!addr) co_return addr.error();
  co_return Reply{head[1], addr->atyp, std::move(addr->addr), addr->port};
}

Task<Result<std::shared_ptr<net::TcpConn>>> SOCKS5Client::openControl() const {
  auto conn = co_await net::dialTcp(net::toTcp(ServerTCPAddr), noConnectTimeout);
  if (!conn) co_return conn.error();
  auto& c = *conn;
  c->setDeadline(base::Clock::now() + NegTimeout);
  if (auto err = co_await negotiate(*c)) {
    c->close();
    co_return err;
  }
  co_return c;
}

Task<Result<std::shared_ptr<net::TcpConn>>> SOCKS5Client::DialTCP(AddrEx addr) const {
  auto conn = co_await openControl();
  if (!conn) co_return conn.error();
  auto c = std::move(*conn);
  auto fail = [&c](Error err) {
    c->close();
    return err;
  };

  auto target = addrExToSOCKS5Addr(addr);
  if (!target) co_return fail(target.error());
  std::vector<std::uint8_t> req{socksVersion, cmdConnect, 0x00};
  target->appendTo(req);
  auto reply = co_await request(*c, req);
  if (!reply) co_return fail(reply.error());
  if (reply->rep != 0x00) co_return fail(Error::Format("request failed: {}", reply->rep));
  c->setDeadline(base::noDeadline);
  co_return c;
}

Task<Result<std::shared_ptr<socks5UDPConn>>> SOCKS5Client::ListenUDP() const {
  auto conn = co_await openControl();
  if (!conn) co_return conn.error();
  auto c = std::move(*conn);
  auto fail = [&c](Error err) {
    c->close();
    return err;
  };

  static constexpr std::array<std::uint8_t, 10> associate{
      socksVersion, cmdUDPAssociate, 0x00, atypIPv4, 0, 0, 0, 0, 0, 0};
  auto reply = co_await request(*c, associate);
  if (!reply) co_return fail(reply.error());
  if (reply->rep != 0x00) co_return fail(Error::Format("request failed: {}", reply->rep));
  c->setDeadline(base::noDeadline);

  // Used as given: an unspecified address is not replaced by the server's.
  auto relay = co_await socks5AddrToUDPAddr(reply->atyp, reply->addr, reply->port);
  if (!relay) co_return fail(relay.error());

  auto ex = co_await asio::this_coro::executor;
  net::UdpConn::Socket sock(ex);
  boost::system::error_code ec;
  sock.open(relay->protocol(), ec);
  if (!ec) sock.connect(*relay, ec);
  if (ec) co_return fail(Error::FromCode(ec));
  auto udp = net::UdpConn::make(std::move(sock));

  auto assoc = std::make_shared<socks5UDPConn>(c, udp, *relay);
  asio::co_spawn(ex, socks5UDPConn::hold(c, udp), asio::detached);
  co_return assoc;
}

socks5UDPConn::socks5UDPConn(std::shared_ptr<net::TcpConn> tcpConn, std::shared_ptr<net::UdpConn> udpConn,
                             net::Endpoint relayAddr)
    : tcpConn(std::move(tcpConn)), udpConn(std::move(udpConn)), relayAddr(relayAddr) {}

// Nobody can use the association any more: release the server's resources.
socks5UDPConn::~socks5UDPConn() { Close(); }

Task<void> socks5UDPConn::hold(std::shared_ptr<net::TcpConn> tcpConn, std::shared_ptr<net::UdpConn> udpConn) {
  std::vector<std::uint8_t> buf(1024);
  for (;;) {
    auto res = co_await tcpConn->read(buf);
    if (res.err) break;
  }
  tcpConn->close();
  udpConn->close();
}

Error socks5UDPConn::Close() {
  tcpConn->close();
  udpConn->close();
  return {};
}

Task<net::PacketResult> socks5UDPConn::ReadFromUDP(std::span<std::uint8_t> buf) {
  for (;;) {
    auto res = co_await udpConn->readFrom(buf);
    if (res.err) co_return net::PacketResult{0, {}, res.err};
    auto header = parseDatagram(buf.first(res.n));
    if (!header) co_return net::PacketResult{0, {}, header.error()};
    if (header->frag != 0) continue;
    auto from = co_await socks5AddrToUDPAddr(header->addr.atyp, header->addr.addr, header->addr.port);
    if (!from) co_return net::PacketResult{0, {}, from.error()};
    const std::size_t n = res.n - header->size;
    std::memmove(buf.data(), buf.data() + header->size, n);
    co_return net::PacketResult{n, *from, {}};
  }
}

Task<net::IoResult> socks5UDPConn::WriteToUDP(std::span<const std::uint8_t> buf, const AddrEx& to) {
  auto addr = addrExToSOCKS5Addr(to);
  if (!addr) co_return net::IoResult{0, addr.error()};
  std::vector<std::uint8_t> datagram{0x00, 0x00, 0x00};  // RSV, FRAG: never fragmented
  datagram.reserve(3 + 1 + 1 + addr->addr.size() + 2 + buf.size());
  addr->appendTo(datagram);
  datagram.insert(datagram.end(), buf.begin(), buf.end());
  auto res = co_await udpConn->writeTo(datagram, relayAddr);
  if (res.err) co_return net::IoResult{0, res.err};
  co_return net::IoResult{buf.size(), {}};
}

}  // namespace transport
