// The QUIC layer's error values.
#pragma once

#include <cstdint>

#include "quic/quic.h"

namespace quic::detail {

// The error that operations on a connection return once it has ended.
Error closeError(const CloseInfo& info);
inline const Error& errIdleTimeout() noexcept { return errorOf(Errc::idleTimeout); }
inline const Error& errHandshakeTimeout() noexcept { return errorOf(Errc::handshakeTimeout); }
inline const Error& errServerClosed() noexcept { return errorOf(Errc::serverClosed); }
inline const Error& errStatelessReset() noexcept { return errorOf(Errc::statelessReset); }
// detail: what the TLS layer knows beyond the alert (a refused certificate).
Error tlsAlertError(std::uint8_t alert, std::string_view detail = {});

// The largest DATAGRAM payload a peer advertising this max_datagram_frame_size
// accepts: the frame type and a length field come off.
std::int64_t maxDatagramPayload(std::uint64_t maxFrameSize);

}  // namespace quic::detail
