// DNS messages on byte streams (TCP, TLS, QUIC streams): each one behind a
// 2-byte big-endian length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "net/stream.h"

namespace dns {

// The message with its length prefix.
std::vector<std::uint8_t> framed(std::span<const std::uint8_t> msg);

// Reads one length-prefixed message.
base::Task<base::Result<std::vector<std::uint8_t>>> readFramed(net::Reader& r);

}  // namespace dns
