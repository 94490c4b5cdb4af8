/*
 * Splits a datagram record too large for one datagram into pieces that each fit, and rebuilds it
 * on the receiving side. Every piece repeats the record's header and carries one slice of Data. A
 * Defragger files the pieces it is fed by FragID and returns the whole record once every slot is
 * filled.
 */
#include "core/frag.h"

#include <algorithm>

namespace core {

std::vector<UDPMessage> fragUDPMessage(const UDPMessage& msg, std::ptrdiff_t maxSize) {
  const auto size = static_cast<std::ptrdiff_t>(msg.Size());
  if (size <= maxSize) return {msg};
  // Each fragment repeats the full header, so room is the data each can carry. For example,
  // maxSize 100 with a 3-byte Host leaves 100 - 17 = 83, and 200 data bytes become fragments of
  // 83, 83 and 34.
  const std::ptrdiff_t room = maxSize - static_cast<std::ptrdiff_t>(msg.headerSize());
  if (room <= 0) return {};
  const auto total = static_cast<std::ptrdiff_t>(msg.Data.size());
  const std::ptrdiff_t count = (total + room - 1) / room;
  if (count > 255) return {};
  std::vector<UDPMessage> frags;
  frags.reserve(static_cast<std::size_t>(count));
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    UDPMessage f;
    f.SessionID = msg.SessionID;
    f.Host = msg.Host;
    f.Port = msg.Port;
    f.MsgID = msg.MsgID;
    f.FragID = static_cast<std::uint8_t>(i);
    f.FragCount = static_cast<std::uint8_t>(count);
    auto begin = msg.Data.begin() + i * room;
    auto end = msg.Data.begin() + std::min(total, (i + 1) * room);
    f.Data.assign(begin, end);
    frags.push_back(std::move(f));
  }
  return frags;
}

std::optional<UDPMessage> Defragger::feed(UDPMessage msg) {
  if (msg.FragCount <= 1) return msg;
  if (msg.FragID >= msg.FragCount) return std::nullopt;
  if (msg.MsgID != msgID_) {
    msgID_ = msg.MsgID;
    frags_.assign(msg.FragCount, std::nullopt);
    const auto slot = msg.FragID;
    frags_[slot] = std::move(msg);
    count_ = 1;
    return std::nullopt;
  }
  // Out-of-range ids and already filled slots are dropped without counting: duplicates, and any
  // fragment after the set completed.
  if (msg.FragID >= frags_.size() || frags_[msg.FragID]) return std::nullopt;
  const auto slot = msg.FragID;
  frags_[slot] = std::move(msg);
  ++count_;
  if (count_ != frags_.size()) return std::nullopt;

  // The rebuilt header comes from the fragment that completed the set, and Data is joined in
  // FragID order.
  const UDPMessage& last = *frags_[slot];
  UDPMessage whole;
  whole.SessionID = last.SessionID;
  whole.Host = last.Host;
  whole.Port = last.Port;
  whole.MsgID = last.MsgID;
  whole.FragID = 0;
  whole.FragCount = 1;
  std::size_t total = 0;
  for (const auto& f : frags_) total += f->Data.size();
  whole.Data.reserve(total);
  for (const auto& f : frags_) whole.Data.insert(whole.Data.end(), f->Data.begin(), f->Data.end());
  return whole;
}

}  // namespace core
