// Every TCP segment that crosses one interface, both ways, as it is on the
// wire: after the sender's packet filter and before the receiver's. The
// packet socket is opened inside the interface's namespace; the kernel keeps
// what it sees until the test takes it, so nothing needs to run meanwhile.
#pragma once

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "conns/faketcp/segment.h"
#include "in_namespace.h"

namespace conns_test {

struct SniffedSegment {
  bool outgoing = false;  // sent by the interface's own namespace
  int hopLimit = 0;       // TTL or hop limit
  int trafficClass = 0;   // type-of-service byte or traffic class
  boost::asio::ip::address src, dst;
  faketcp::Header header;
  std::vector<std::uint8_t> tcp;  // the whole segment, header included
  std::string payload() const { return {tcp.begin() + (tcp[12] >> 4) * 4, tcp.end()}; }
};

class Sniffer {
 public:
  Sniffer(const std::string& ns, const std::string& ifname) {
    testing_support::InNamespace in(ns);
    if (!in.entered) return;
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) return;
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (ll.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Sniffer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Sniffer(const Sniffer&) = delete;
  Sniffer& operator=(const Sniffer&) = delete;

  bool ready() const { return fd_ >= 0; }

  // The segments from or to port that have crossed so far, in order.
  std::vector<SniffedSegment> take(std::uint16_t port) {
    std::vector<SniffedSegment> out;
    while (auto s = next(port, std::chrono::milliseconds(0))) out.push_back(std::move(*s));
    return out;
  }

  // Waits (at most limit) for the first segment from or to port that
  // matches; the segments before it are gone.
  std::optional<SniffedSegment> waitFor(std::uint16_t port, const std::function<bool(const SniffedSegment&)>& match,
                                        std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      auto s = next(port, std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (s && match(*s)) return s;
    }
    return std::nullopt;
  }

 private:
  // The next TCP segment from or to port; none when nothing else arrives
  // within wait (0: only what is queued).
  std::optional<SniffedSegment> next(std::uint16_t port, std::chrono::milliseconds wait) {
    if (fd_ < 0) return std::nullopt;
    std::uint8_t buf[4096];
    for (;;) {
      timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const int flags = wait.count() == 0 ? MSG_DONTWAIT : 0;
      auto n = ::recvfrom(fd_, buf, sizeof buf, flags, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return std::nullopt;
      auto s = parse({buf, static_cast<std::size_t>(n)});
      if (!s || (s->header.srcPort != port && s->header.dstPort != port)) continue;
      s->outgoing = from.sll_pkttype == PACKET_OUTGOING;
      return s;
    }
  }

  static std::optional<SniffedSegment> parse(std::span<const std::uint8_t> b) {
    namespace ip = boost::asio::ip;
    SniffedSegment s;
    std::size_t headerLen = 0;
    if (b.size() >= 20 && b[0] >> 4 == 4 && b[9] == IPPROTO_TCP) {
      headerLen = faketcp::ipv4HeaderLen(b);
      s.trafficClass = b[1];
      s.hopLimit = b[8];
      ip::address_v4::bytes_type src, dst;
      std::copy_n(b.begin() + 12, 4, src.begin());
      std::copy_n(b.begin() + 16, 4, dst.begin());
      s.src = ip::address_v4(src);
      s.dst = ip::address_v4(dst);
    } else if (b.size() >= 40 && b[0] >> 4 == 6 && b[6] == IPPROTO_TCP) {
      headerLen = 40;
      s.trafficClass = (b[0] & 0x0f) << 4 | b[1] >> 4;
      s.hopLimit = b[7];
      ip::address_v6::bytes_type src, dst;
      std::copy_n(b.begin() + 8, 16, src.begin());
      std::copy_n(b.begin() + 24, 16, dst.begin());
      s.src = ip::address_v6(src);
      s.dst = ip::address_v6(dst);
    }
    if (headerLen == 0) return std::nullopt;
    auto tcp = b.subspan(headerLen);
    auto seg = faketcp::parseSegment(tcp);
    if (!seg) return std::nullopt;
    s.header = seg->header;
    s.tcp.assign(tcp.begin(), tcp.end());
    return s;
  }

  int fd_ = -1;
};

}  // namespace conns_test
