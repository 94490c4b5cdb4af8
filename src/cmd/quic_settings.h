// The QUIC settings the runners give the transport. Both ends fix their
// receive windows (initial equals maximum, so they never grow), keep idle
// connections up with keep-alives and carry UDP in datagrams; the server also
// bounds the request streams one client may have open.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/config.h"
#include "quic/quic.h"

namespace cmd {

inline constexpr std::uint64_t defaultStreamReceiveWindow = 15728640;      // 15 MiB
inline constexpr std::uint64_t defaultConnectionReceiveWindow = 67108864;  // 64 MiB
inline constexpr std::int64_t defaultMaxIncomingStreams = 1024;
inline constexpr std::chrono::seconds keepAlivePeriod{10};
inline constexpr std::string_view defaultALPN = "velmoric";

quic::Config clientQUICConfig(const ClientConfig& config);
quic::Config serverQUICConfig(const ServerConfig& config);

// The one application protocol an end offers: alpn, else defaultALPN. On the
// server it replaces whatever the certificate source set.
std::vector<std::string> alpnList(std::string_view alpn);

}  // namespace cmd
