// The ways a DNS message travels to a server and its answer back: plain UDP
// (TCP again when the answer is cut short), TCP, TLS (RFC 7858), HTTPS
// (RFC 8484) and QUIC (RFC 9250). Each exchange ends by its deadline and
// takes at most maxMessageSize bytes of answer.
//
// A transport runs on the executor of the coroutine that calls it; the
// resolver calls every transport from its own single thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "dns/errors.h"
#include "net/addr.h"

namespace dns {

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one query and returns the one answer that came for it.
  virtual base::Task<base::Result<std::vector<std::uint8_t>>> exchange(std::vector<std::uint8_t> query,
                                                                       base::TimePoint deadline) = 0;
  // Whether queries carry message ID 0 (DNS over HTTPS and over QUIC).
  virtual bool zeroID() const { return false; }
};

// How a TLS transport checks its server: the certificate must be valid for
// serverName (a name or an IP literal) and chain to the trust store.
struct TLSOptions {
  std::string serverName;
  std::string caFile;  // PEM bundle; empty: the system's trust store
};

std::unique_ptr<Transport> newUDPTransport(net::Endpoint server);
std::unique_ptr<Transport> newTCPTransport(net::Endpoint server);
base::Result<std::unique_ptr<Transport>> newTLSTransport(net::Endpoint server, TLSOptions tls);
// url: the whole https:// address of the service; the connection goes to
// server (the bootstrap address and the URL's port).
base::Result<std::unique_ptr<Transport>> newHTTPSTransport(std::string url, net::Endpoint server, TLSOptions tls);
std::unique_ptr<Transport> newQUICTransport(net::Endpoint server, TLSOptions tls);

// Errors of an exchange.
inline const base::Error& errAnswerTooLarge() noexcept { return errorOf(Errc::answerTooLarge); }

}  // namespace dns
