// The records a tunnel client and server exchange inside one QUIC connection:
// the control-stream hellos, the request-stream records and the datagram
// records, with their exact byte layouts (big-endian integers, one-byte
// booleans, a 16-bit length in front of every variable-length field).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "core/errors.h"
#include "net/stream.h"

namespace core {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t versionByteV2 = 2;
inline constexpr std::uint8_t versionByteCurrent = 3;

inline constexpr std::uint64_t closeCodeGeneric = 0;
inline constexpr std::uint64_t closeCodeProtocol = 1;
inline constexpr std::uint64_t closeCodeAuth = 2;
inline constexpr const char* closeReasonProtocol = "protocol error";
inline constexpr const char* closeReasonAuth = "auth error";

inline constexpr base::Duration controlStreamTimeout = std::chrono::seconds(10);

// The largest variable-length field a 16-bit length can describe.
inline constexpr std::size_t maxFieldLength = 65535;

struct TransmissionRate {
  std::uint64_t SendBPS = 0;
  std::uint64_t RecvBPS = 0;
};

struct ClientHello {
  TransmissionRate Rate;
  std::string Auth;  // opaque bytes
};

struct ServerHello {
  bool OK = false;
  TransmissionRate Rate;
  std::string Message;
};

struct ClientRequest {
  bool UDP = false;
  std::string Host;
  std::uint16_t Port = 0;
};

struct ServerResponse {
  bool OK = false;
  std::uint32_t UDPSessionID = 0;
  std::string Message;
};

struct UDPMessage {
  std::uint32_t SessionID = 0;
  std::string Host;
  std::uint16_t Port = 0;
  std::uint16_t MsgID = 0;
  std::uint8_t FragID = 0;
  std::uint8_t FragCount = 1;
  Bytes Data;

  std::size_t headerSize() const { return 14 + Host.size(); }
  std::size_t Size() const { return headerSize() + Data.size(); }
};

struct UDPMessageV2 {
  std::uint32_t SessionID = 0;
  std::string Host;
  std::uint16_t Port = 0;
  Bytes Data;
};

// A variable-length field longer than 65535 bytes: the record is not written.
inline const base::Error& errFieldTooLong() noexcept { return errorOf(Errc::fieldTooLong); }

// Whole-record encodings; each fails (with errFieldTooLong) only when a
// variable-length field does not fit its length field.
base::Result<Bytes> encode(const ClientHello& r);
base::Result<Bytes> encode(const ServerHello& r);
base::Result<Bytes> encode(const ClientRequest& r);
base::Result<Bytes> encode(const ServerResponse& r);
base::Result<Bytes> encode(const UDPMessage& r);
base::Result<Bytes> encode(const UDPMessageV2& r);

// Writes the record in one write; nothing is written when encoding fails.
template <class Record>
base::Task<base::Error> writeRecord(net::Writer& w, const Record& r) {
  auto b = encode(r);
  if (!b) co_return b.error();
  auto res = co_await w.write(*b);
  co_return res.err;
}

using net::readFull;

// Stream readers: field by field, never consuming a byte past the record.
base::Task<base::Result<ClientHello>> readClientHello(net::Reader& r);
base::Task<base::Result<ServerHello>> readServerHello(net::Reader& r);
base::Task<base::Result<ClientRequest>> readClientRequest(net::Reader& r);
base::Task<base::Result<ServerResponse>> readServerResponse(net::Reader& r);

// Datagram decoders: bytes after the record are ignored.
base::Result<UDPMessage> parseUDPMessage(std::span<const std::uint8_t> b);
base::Result<UDPMessageV2> parseUDPMessageV2(std::span<const std::uint8_t> b);

}  // namespace core
