// Whether traffic at a transparent entry point is addressed to this host
// itself. The server can reach most of the host's addresses: carried through
// the tunnel, such traffic comes back to the host, where a diversion rule
// that matches every interface hands it to the entry point again, as a new
// connection or flow, again and again. Nothing diverted for this host needs
// the tunnel to reach it.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <mutex>
#include <vector>

namespace tproxy {

// The addresses of this host's interfaces (in the network namespace the
// object is made and used in), kept from the system's list and read again
// only once the system has announced a change to it: listing them asks the
// kernel about every interface and address, too costly for every connection
// of a small router.
class HostAddresses {
 public:
  HostAddresses();
  ~HostAddresses();
  HostAddresses(const HostAddresses&) = delete;
  HostAddresses& operator=(const HostAddresses&) = delete;

  // ip is an address of one of the interfaces, added before or after this
  // object was made, or in a loopback range (127.0.0.0/8, ::1). IPv4 in its
  // mapped IPv6 form is the same address; the scope of a link-local address
  // does not make it another host's. Safe from several threads.
  bool contains(const boost::asio::ip::address& ip);
  // ip is 255.255.255.255 or the broadcast address of one of the IPv4
  // networks of the interfaces: a socket bound there (as to a multicast
  // address) sends from one of the host's own addresses. Safe from several
  // threads.
  bool isBroadcast(const boost::asio::ip::address& ip);

 private:
  // With mu_ held: the lists, read again if the system announced a change.
  void refresh();
  // True when an announcement came (or some were lost) since the last look.
  bool changed();

  std::mutex mu_;
  int announcements_ = -1;  // netlink socket; without one the list is read every time
  bool stale_ = true;
  std::vector<boost::asio::ip::address> addrs_;
  std::vector<boost::asio::ip::address_v4> broadcasts_;
};

}  // namespace tproxy
