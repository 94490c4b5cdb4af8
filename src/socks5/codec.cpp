/*
 * Encodes and decodes the SOCKS5 handshake, requests, replies and the UDP header, byte by byte.
 * The readers pull exact lengths from a net::Reader with readFull, so a message split across reads
 * is reassembled, and a stream that ends early yields the stream's error. Address is the shared
 * wire form of ATYP, DST.ADDR and DST.PORT: readAddress, parseDatagram and fromBytes build it, and
 * appendTo writes it back. parseRequestAddress turns it into host text for dialing and logging.
 */
#include "socks5/codec.h"

#include <algorithm>

#include "net/host_port.h"

namespace socks5 {

namespace ip = boost::asio::ip;
using base::Error;
using base::Result;
using base::Task;

namespace {

Task<Result<std::uint8_t>> readByte(net::Reader& r) {
  std::uint8_t b = 0;
  if (auto err = co_await net::readFull(r, std::span(&b, 1)); err.failed()) co_return err;
  co_return b;
}

Task<Result<std::vector<std::uint8_t>>> readBytes(net::Reader& r, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  if (auto err = co_await net::readFull(r, v); err.failed()) co_return err;
  co_return v;
}

Error badVersion(std::uint8_t v) { return Error::Format("unsupported SOCKS version {}", v); }
Error badAddressType(std::uint8_t t) { return Error::Format("unsupported address type {}", t); }
Error emptyName() { return Error::New("empty domain name"); }

Task<Result<Address>> readAddress(net::Reader& r) {
  auto atyp = co_await readByte(r);
  if (!atyp) co_return atyp.error();
  auto len = addressLength(*atyp);
  if (!len) co_return badAddressType(*atyp);
  // For a name, addressLength gives 0, so the real length comes from the next byte; for 0x01 and
  // 0x04 it is the fixed 4 or 16.
  if (*atyp == atypDomain) {
    auto n = co_await readByte(r);
    if (!n) co_return n.error();
    if (*n == 0) co_return emptyName();
    len = *n;
  }
  // The address and the two big-endian port bytes are read together. For example, the name
  // "example.com" reads 11 + 2 = 13 bytes, and fromBytes splits the last two off as the port.
  auto rest = co_await readBytes(r, *len + 2);
  if (!rest) co_return rest.error();
  co_return Address::fromBytes(*atyp, *rest);
}

// Canonical text of an address, IPv4-mapped IPv6 as dotted decimal.
std::string ipText(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

}  // namespace

std::optional<std::size_t> addressLength(std::uint8_t atyp) {
  switch (atyp) {
    case atypIPv4:
      return 4;
    case atypIPv6:
      return 16;
    case atypDomain:
      return 0;
  }
  return std::nullopt;
}

Address Address::fromIP(const ip::address& addr, std::uint16_t port) {
  Address a;
  a.port = port;
  // IPv4 and IPv4-mapped IPv6 both become ATYP 0x01 with four bytes; only a true IPv6 address is
  // sent as ATYP 0x04.
  if (addr.is_v4() || addr.to_v6().is_v4_mapped()) {
    auto v4 = addr.is_v4() ? addr.to_v4() : ip::make_address_v4(ip::v4_mapped, addr.to_v6());
    auto b = v4.to_bytes();
    a.atyp = atypIPv4;
    a.addr.assign(b.begin(), b.end());
  } else {
    auto b = addr.to_v6().to_bytes();
    a.atyp = atypIPv6;
    a.addr.assign(b.begin(), b.end());
  }
  return a;
}

std::optional<Address> Address::fromHostPort(std::string_view hostPort) {
  auto [host, port, err] = net::splitHostPort(hostPort);
  if (err.failed()) return std::nullopt;
  if (auto lit = net::parseIP(host)) return fromIP(*lit, port);
  // A name is limited to 255 bytes because appendTo writes its length into a single byte. An empty
  // host is refused here, just as readAddress refuses an empty name.
  if (host.empty() || host.size() > 255) return std::nullopt;
  Address a;
  a.atyp = atypDomain;
  a.addr = std::vector<std::uint8_t>(host.begin(), host.end());
  a.port = port;
  return a;
}

Address Address::fromBytes(std::uint8_t atyp, std::span<const std::uint8_t> addrAndPort) {
  // The last two bytes are the port, high byte first, so 0x01 0xBB gives 443. Everything before
  // them is the address.
  const std::size_t len = addrAndPort.size() - 2;
  Address a;
  a.atyp = atyp;
  a.addr.assign(addrAndPort.begin(), addrAndPort.begin() + static_cast<std::ptrdiff_t>(len));
  a.port = static_cast<std::uint16_t>(addrAndPort[len] << 8 | addrAndPort[len + 1]);
  return a;
}

void Address::appendTo(std::vector<std::uint8_t>& out) const {
  out.push_back(atyp);
  if (atyp == atypDomain) out.push_back(static_cast<std::uint8_t>(addr.size()));
  out.insert(out.end(), addr.begin(), addr.end());
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

Task<Result<std::vector<std::uint8_t>>> readMethods(net::Reader& r) {
  auto head = co_await readBytes(r, 2);
  if (!head) co_return head.error();
  if ((*head)[0] != socksVersion) co_return badVersion((*head)[0]);
  // An NMETHODS of zero is refused here, so the method list returned is never empty.
  if ((*head)[1] == 0) co_return Error::New("no authentication methods offered");
  co_return co_await readBytes(r, (*head)[1]);
}

Task<Result<UserPass>> readUserPass(net::Reader& r) {
  auto head = co_await readBytes(r, 2);
  if (!head) co_return head.error();
  if ((*head)[0] != userPassVersion) co_return Error::Format("unsupported auth version {}", (*head)[0]);
  // ULEN and PLEN are single bytes, so each field is at most 255 bytes. PLEN is read only after
  // the whole user name.
  auto user = co_await readBytes(r, (*head)[1]);
  if (!user) co_return user.error();
  auto plen = co_await readByte(r);
  if (!plen) co_return plen.error();
  auto pass = co_await readBytes(r, *plen);
  if (!pass) co_return pass.error();
  co_return UserPass{std::string(user->begin(), user->end()), std::string(pass->begin(), pass->end())};
}

Task<Result<Request>> readRequest(net::Reader& r) {
  auto head = co_await readBytes(r, 3);  // VER, CMD, RSV
  if (!head) co_return head.error();
  if ((*head)[0] != socksVersion) co_return badVersion((*head)[0]);
  auto dst = co_await readAddress(r);
  if (!dst) co_return dst.error();
  // RSV is read and ignored. The command is returned unchecked, which leaves unsupported commands
  // to the caller.
  co_return Request{(*head)[1], std::move(*dst)};
}

// The client's messages are sized once and filled in place: growing a
// vector from a braced start makes GCC 12, once it has inlined the growth,
// warn of writes out of bounds that cannot happen.
std::vector<std::uint8_t> encodeMethods(std::span<const std::uint8_t> methods) {
  std::vector<std::uint8_t> out(2 + methods.size());
  out[0] = socksVersion;
  out[1] = static_cast<std::uint8_t>(methods.size());
  std::copy(methods.begin(), methods.end(), out.begin() + 2);
  return out;
}

std::vector<std::uint8_t> encodeUserPass(std::string_view user, std::string_view password) {
  // One byte each goes to the version, ULEN and PLEN, so user "ab" with password "xyz" gives 3 + 2
  // + 3 = 8 bytes. The lengths are cast to one byte, so each field must stay within 255.
  std::vector<std::uint8_t> out(3 + user.size() + password.size());
  auto at = out.begin();
  *at++ = userPassVersion;
  *at++ = static_cast<std::uint8_t>(user.size());
  at = std::copy(user.begin(), user.end(), at);
  *at++ = static_cast<std::uint8_t>(password.size());
  std::copy(password.begin(), password.end(), at);
  return out;
}

std::vector<std::uint8_t> encodeRequest(std::uint8_t cmd, const Address& dst) {
  std::vector<std::uint8_t> out{socksVersion, cmd, 0x00};
  dst.appendTo(out);
  return out;
}

std::vector<std::uint8_t> encodeMethodReply(std::uint8_t method) { return {socksVersion, method}; }

std::vector<std::uint8_t> encodeUserPassReply(std::uint8_t status) { return {userPassVersion, status}; }

std::vector<std::uint8_t> encodeReply(std::uint8_t rep, const Address& bound) {
  std::vector<std::uint8_t> out{socksVersion, rep, 0x00};
  bound.appendTo(out);
  return out;
}

Result<Datagram> parseDatagram(std::span<const std::uint8_t> buf) {
  auto truncated = [] { return Error::New("short UDP datagram header"); };
  // Four bytes cover RSV (2), FRAG and ATYP; a name needs a fifth byte for its length.
  if (buf.size() < 4) return truncated();
  const std::uint8_t atyp = buf[3];
  auto fixed = addressLength(atyp);
  if (!fixed) return badAddressType(atyp);
  std::size_t at = 4, len = *fixed;
  if (atyp == atypDomain) {
    if (buf.size() < 5) return truncated();
    len = buf[4];
    at = 5;
    if (len == 0) return emptyName();
  }
  // Every length is checked before slicing. An IPv4 header needs 4 + 4 + 2 = 10 bytes, and a name
  // of length 11 needs 5 + 11 + 2 = 18.
  if (buf.size() < at + len + 2) return truncated();
  Datagram d;
  d.frag = buf[2];
  d.dst = Address::fromBytes(atyp, buf.subspan(at, len + 2));
  // dst owns copies of its bytes, so only data depends on buf staying alive.
  d.data = buf.subspan(at + len + 2);
  return d;
}

std::vector<std::uint8_t> encodeDatagram(const Address& addr, std::span<const std::uint8_t> data) {
  // RSV and FRAG are zero, so datagrams are written whole and never as fragments. The reserve
  // counts RSV and FRAG, then ATYP with a possible name-length byte, then the address, port and
  // payload.
  std::vector<std::uint8_t> out{0x00, 0x00, 0x00};
  out.reserve(3 + 2 + addr.addr.size() + 2 + data.size());
  addr.appendTo(out);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::optional<ip::address> Address::ip() const {
  if (atyp == atypDomain) return std::nullopt;
  if (atyp == atypIPv4 && addr.size() == 4) {
    ip::address_v4::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    return ip::address_v4(b);
  }
  if (addr.size() == 16) {
    ip::address_v6::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    return ip::address_v6(b);
  }
  return std::nullopt;
}

RequestAddress parseRequestAddress(const Address& a) {
  std::string host;
  if (a.atyp == atypDomain) {
    host.assign(a.addr.begin(), a.addr.end());
  } else if (auto address = a.ip()) {
    host = ipText(*address);
  }
  return requestAddress(std::move(host), a.port);
}

RequestAddress requestAddress(std::string host, std::uint16_t port) {
  RequestAddress r;
  // text is built from host before host is moved out, so both fields hold it.
  r.text = net::joinHostPort(host, port);
  r.host = std::move(host);
  r.port = port;
  return r;
}

}  // namespace socks5
