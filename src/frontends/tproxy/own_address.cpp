#include "frontends/tproxy/own_address.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tproxy {

namespace asio = boost::asio;

namespace {

// IPv4 as itself, IPv6 without its scope.
asio::ip::address plainIP(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip;
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  return asio::ip::address_v6(v6.to_bytes());
}

// A socket that receives the system's announcements of added and removed
// interface addresses, or -1. Its small buffer only loses announcements
// when they come faster than connections, and a lost one still says that
// something changed.
int openAnnouncements() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  const int bytes = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

asio::ip::address_v4 ipv4Of(const sockaddr* sa) {
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, b.size());
  return asio::ip::address_v4(b);
}

// The interface addresses and IPv4 broadcast addresses; false, with both
// unchanged, when the system would not list them.
bool listInterfaceAddresses(std::vector<asio::ip::address>& addrs, std::vector<asio::ip::address_v4>& broadcasts) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  addrs.clear();
  broadcasts.clear();
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto a = ipv4Of(i->ifa_addr);
      addrs.emplace_back(a);
      // The system makes the last address of a network shorter than /31 a
      // broadcast address whether or not the interface names it.
      if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET) {
        const auto mask = ipv4Of(i->ifa_netmask).to_uint();
        if ((~mask & 0xfffffffeU) != 0) broadcasts.emplace_back((a.to_uint() & mask) | ~mask);
      }
      // One the interface names; without one the C library repeats the
      // interface's address here.
      if ((i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET) {
        const auto b = ipv4Of(i->ifa_broadaddr);
        if (b != a && !b.is_unspecified()) broadcasts.push_back(b);
      }
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, b.size());
      addrs.emplace_back(plainIP(asio::ip::address_v6(b)));
    }
  }
  ::freeifaddrs(list);
  return true;
}

}  // namespace

HostAddresses::HostAddresses() : announcements_(openAnnouncements()) {}

HostAddresses::~HostAddresses() {
  if (announcements_ >= 0) ::close(announcements_);
}

bool HostAddresses::changed() {
  if (announcements_ < 0) return true;
  bool any = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(announcements_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // ENOBUFS: announcements were lost, so something changed.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) any = true;
    return any;
  }
}

void HostAddresses::refresh() {
  // Drained before the lists are read: an announcement that comes meanwhile
  // waits for the next look, which reads them again.
  if (changed()) stale_ = true;
  if (stale_ && listInterfaceAddresses(addrs_, broadcasts_)) stale_ = false;
}

bool HostAddresses::contains(const asio::ip::address& ip) {
  const auto plain = plainIP(ip);
  if (plain.is_loopback()) return true;
  std::lock_guard lock(mu_);
  refresh();
  return std::find(addrs_.begin(), addrs_.end(), plain) != addrs_.end();
}

bool HostAddresses::isBroadcast(const asio::ip::address& ip) {
  const auto plain = plainIP(ip);
  if (!plain.is_v4()) return false;
  if (plain.to_v4() == asio::ip::address_v4::broadcast()) return true;
  std::lock_guard lock(mu_);
  refresh();
  return std::find(broadcasts_.begin(), broadcasts_.end(), plain.to_v4()) != broadcasts_.end();
}

}  // namespace tproxy
