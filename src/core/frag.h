// Splitting a datagram record that the QUIC layer refuses as too large into
// fragments, and putting fragments back together on the receiving side.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/protocol.h"

namespace core {

// The records to send for msg (whose MsgID is already set) when one datagram
// holds at most maxSize encoded bytes: msg itself when it fits, otherwise its
// fragments in order; empty when the header alone does not fit or more than
// 255 fragments would be needed.
std::vector<UDPMessage> fragUDPMessage(const UDPMessage& msg, std::ptrdiff_t maxSize);

// Reassembly state of one receiver. It holds one message at a time: a
// fragment of another message discards what was collected, and after a
// message completes its further fragments are dropped as duplicates.
class Defragger {
 public:
  std::optional<UDPMessage> feed(UDPMessage msg);

 private:
  std::uint16_t msgID_ = 0;
  std::vector<std::optional<UDPMessage>> frags_;
  std::uint8_t count_ = 0;
};

}  // namespace core
