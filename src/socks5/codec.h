// SOCKS5 messages (RFC 1928) and the username/password sub-negotiation
// (RFC 1929): reading the client's messages from a stream, writing the
// server's, and the header of UDP-relayed datagrams.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "net/addr.h"
#include "net/stream.h"

namespace socks5 {

inline constexpr std::uint8_t socksVersion = 0x05;
inline constexpr std::uint8_t userPassVersion = 0x01;

inline constexpr std::uint8_t methodNoAuth = 0x00;
inline constexpr std::uint8_t methodUserPass = 0x02;
inline constexpr std::uint8_t methodNoAcceptable = 0xFF;

inline constexpr std::uint8_t cmdConnect = 0x01;
inline constexpr std::uint8_t cmdBind = 0x02;
inline constexpr std::uint8_t cmdUDPAssociate = 0x03;

inline constexpr std::uint8_t atypIPv4 = 0x01;
inline constexpr std::uint8_t atypDomain = 0x03;
inline constexpr std::uint8_t atypIPv6 = 0x04;

inline constexpr std::uint8_t repSuccess = 0x00;
inline constexpr std::uint8_t repServerFailure = 0x01;
inline constexpr std::uint8_t repHostUnreachable = 0x04;
inline constexpr std::uint8_t repCommandNotSupported = 0x07;

inline constexpr std::uint8_t userPassSuccess = 0x00;
inline constexpr std::uint8_t userPassFailure = 0x01;

// DST.ADDR and DST.PORT as on the wire: for ATYP 0x01 and 0x04 the 4 or 16
// address bytes, for 0x03 the name without its length byte.
struct Address {
  std::uint8_t atyp = atypIPv4;
  std::vector<std::uint8_t> addr = std::vector<std::uint8_t>(4);
  std::uint16_t port = 0;

  static Address fromIP(const boost::asio::ip::address& ip, std::uint16_t port);
  // The IP address of ATYP 0x01 or 0x04; none for a name.
  std::optional<boost::asio::ip::address> ip() const;
  // An IP literal host becomes ATYP 0x01 or 0x04, anything else a name;
  // none when the text is not host:port or the name is too long.
  static std::optional<Address> fromHostPort(std::string_view hostPort);
  // DST.ADDR and DST.PORT as they stand after ATYP (a name without its length
  // byte); addrAndPort holds at least the two port bytes.
  static Address fromBytes(std::uint8_t atyp, std::span<const std::uint8_t> addrAndPort);
  void appendTo(std::vector<std::uint8_t>& out) const;
};

// The length of DST.ADDR for ATYP: 4 or 16, 0 for a name (whose length byte
// comes first), none for an unknown type.
std::optional<std::size_t> addressLength(std::uint8_t atyp);

struct Request {
  std::uint8_t cmd = 0;
  Address dst;
};

struct UserPass {
  std::string user;
  std::string password;
};

// A datagram between the application and the relay socket, header parsed.
struct Datagram {
  std::uint8_t frag = 0;
  Address dst;
  std::span<const std::uint8_t> data;  // points into the parsed buffer
};

// The messages a client sends. Reading fails with the stream's error, or
// with a codec error for a message that breaks the protocol (wrong version,
// no methods, unknown address type, empty name).
base::Task<base::Result<std::vector<std::uint8_t>>> readMethods(net::Reader& r);
base::Task<base::Result<UserPass>> readUserPass(net::Reader& r);
base::Task<base::Result<Request>> readRequest(net::Reader& r);

// Client side of the same messages, for the outbound client, tools and tests.
std::vector<std::uint8_t> encodeMethods(std::span<const std::uint8_t> methods);
std::vector<std::uint8_t> encodeUserPass(std::string_view user, std::string_view password);
std::vector<std::uint8_t> encodeRequest(std::uint8_t cmd, const Address& dst);

std::vector<std::uint8_t> encodeMethodReply(std::uint8_t method);
std::vector<std::uint8_t> encodeUserPassReply(std::uint8_t status);
std::vector<std::uint8_t> encodeReply(std::uint8_t rep, const Address& bound);

// The UDP request header: RSV (2), FRAG, ATYP, DST.ADDR, DST.PORT, DATA.
base::Result<Datagram> parseDatagram(std::span<const std::uint8_t> buf);
std::vector<std::uint8_t> encodeDatagram(const Address& addr, std::span<const std::uint8_t> data);

struct RequestAddress {
  std::string host;
  std::uint16_t port = 0;
  std::string text;  // host:port, the host in brackets when it holds ':'
};

// The destination of a request: a name keeps its bytes and letter case, an
// address becomes its canonical text (dotted decimal for IPv4 and for
// IPv4-mapped IPv6, compressed IPv6 otherwise).
RequestAddress parseRequestAddress(const Address& a);
// A destination of host and port, with its text.
RequestAddress requestAddress(std::string host, std::uint16_t port);
inline RequestAddress parseDatagramRequestAddress(const Datagram& d) { return parseRequestAddress(d.dst); }

}  // namespace socks5
