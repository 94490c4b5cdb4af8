#include "quic/errors.h"

#include <gnutls/gnutls.h>

namespace quic {

const base::ErrorTag ErrMessageToLarge{"quic.ErrMessageToLarge"};

Error messageTooLarge(std::int64_t max) {
  return Error::Tagged(ErrMessageToLarge, max, fmt::format("message too large (max {} bytes)", max));
}

const Error& errTooManyOpenStreams() {
  static const Error e = Error::New("too many open streams");
  return e;
}

bool isTemporary(const Error& e) { return e.is(errTooManyOpenStreams()); }

namespace detail {

Error closeError(const CloseInfo& info) {
  const char* side = info.remote ? "remote" : "local";
  std::string text = info.application ? fmt::format("Application error 0x{:x} ({})", info.code, side)
                                      : fmt::format("transport error 0x{:x} ({})", info.code, side);
  if (!info.reason.empty()) text += ": " + info.reason;
  return Error::New(std::move(text));
}

const Error& errIdleTimeout() {
  static const Error e = Error::New("timeout: no recent network activity");
  return e;
}

const Error& errHandshakeTimeout() {
  static const Error e = Error::New("timeout: handshake did not complete in time");
  return e;
}

const Error& errServerClosed() {
  static const Error e = Error::New("quic: server closed");
  return e;
}

const Error& errStatelessReset() {
  static const Error e = Error::New("quic: connection reset by the peer (stateless reset)");
  return e;
}

Error tlsAlertError(std::uint8_t alert, std::string_view detail) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  std::string text =
      fmt::format("CRYPTO_ERROR 0x{:x} (local): tls: {}", 0x100 + alert, name ? name : "handshake failure");
  if (!detail.empty()) text += fmt::format(": {}", detail);
  return Error::New(std::move(text));
}

std::int64_t maxDatagramPayload(std::uint64_t maxFrameSize) {
  if (maxFrameSize < 2) return 0;
  // A 1-byte length varint holds up to 63.
  if (maxFrameSize - 2 <= 63) return static_cast<std::int64_t>(maxFrameSize - 2);
  return static_cast<std::int64_t>(maxFrameSize - 3);
}

}  // namespace detail
}  // namespace quic
