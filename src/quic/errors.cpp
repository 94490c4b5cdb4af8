/*
 * Builds the QUIC layer's error values: a tagged error for oversized messages, fixed texts looked
 * up by code, and readable texts for connection closes and TLS alerts. It also works out the
 * largest DATAGRAM payload a peer's frame limit allows.
 */
#include "quic/errors.h"

#include <gnutls/gnutls.h>

namespace quic {

const base::ErrorTag ErrMessageToLarge{"quic.ErrMessageToLarge"};

Error messageTooLarge(std::int64_t max) {
  return Error::Tagged(ErrMessageToLarge, max, fmt::format("message too large (max {} bytes)", max));
}

namespace {
constexpr base::ErrorText<Errc> kErrors[] = {
    {Errc::tooManyOpenStreams, "too many open streams"},
    {Errc::idleTimeout, "timeout: no recent network activity"},
    {Errc::handshakeTimeout, "timeout: handshake did not complete in time"},
    {Errc::serverClosed, "quic: server closed"},
    {Errc::statelessReset, "quic: connection reset by the peer (stateless reset)"},
};
}  // namespace

const Error& errorOf(Errc code) noexcept { return base::ErrorTable<kErrors>::get(code); }

// Only the too-many-open-streams error counts as temporary.
bool isTemporary(const Error& e) { return e.is(errTooManyOpenStreams()); }

namespace detail {

Error closeError(const CloseInfo& info) {
  const char* side = info.remote ? "remote" : "local";
  // For example, application code 0x10c closed by the peer with reason "bye" reads "Application
  // error 0x10c (remote): bye".
  std::string text = info.application ? fmt::format("Application error 0x{:x} ({})", info.code, side)
                                      : fmt::format("transport error 0x{:x} ({})", info.code, side);
  if (!info.reason.empty()) text += ": " + info.reason;
  return Error::New(std::move(text));
}

Error tlsAlertError(std::uint8_t alert, std::string_view detail) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  // The alert becomes CRYPTO_ERROR 0x100 plus the alert, so alert 42 shows as 0x12a.
  std::string text =
      fmt::format("CRYPTO_ERROR 0x{:x} (local): tls: {}", 0x100 + alert, name ? name : "handshake failure");
  if (!detail.empty()) text += fmt::format(": {}", detail);
  return Error::New(std::move(text));
}

std::int64_t maxDatagramPayload(std::uint64_t maxFrameSize) {
  if (maxFrameSize < 2) return 0;
  // A 1-byte length varint holds up to 63.
  if (maxFrameSize - 2 <= 63) return static_cast<std::int64_t>(maxFrameSize - 2);
  // Beyond 63 bytes the length takes two bytes, so 1220 gives 1217 while 65 gives 63.
  return static_cast<std::int64_t>(maxFrameSize - 3);
}

}  // namespace detail
}  // namespace quic
