// The process resolver built on a DNS client: every lookup goes to the
// client's server (through the cache in front of it), never to the DNS
// servers of the system configuration. The hosts file is read first, as the
// platform's own lookup does.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>

#include "dns/client.h"
#include "net/resolver.h"

namespace dns {

class Resolver final : public net::Resolver {
 public:
  static constexpr const char* defaultHostsFile = "/etc/hosts";

  // The querier is used from this resolver's own thread only.
  explicit Resolver(std::shared_ptr<Querier> querier, std::string hostsFile = defaultHostsFile);
  ~Resolver() override;

  // Any thread; completes on the caller's executor.
  base::Task<base::Result<std::vector<net::IPAddr>>> lookupIPAddr(std::string host) override;

  struct State {
    std::shared_ptr<Querier> querier;
    std::string hostsFile;
  };

 private:
  boost::asio::thread_pool pool_{1};
  std::shared_ptr<State> state_;
};

// The addresses the hosts file gives the name, in file order.
std::vector<net::IPAddr> hostsFileLookup(const std::string& path, std::string_view host);

}  // namespace dns
