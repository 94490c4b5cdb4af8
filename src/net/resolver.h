// Name resolution. Every lookup in the process goes through processResolver(),
// which start-up may replace (custom DNS); a lookup keeps the resolver it
// started with.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "net/addr.h"

namespace net {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every address of host (both families) in the resolver's order.
  virtual base::Task<base::Result<std::vector<IPAddr>>> lookupIPAddr(std::string host) = 0;
};

// The operating system's resolver (getaddrinfo), run on a small pool of its
// own threads so a slow lookup never blocks an I/O thread or other lookups.
class SystemResolver final : public Resolver {
 public:
  explicit SystemResolver(std::size_t threads = 4);
  ~SystemResolver() override;
  base::Task<base::Result<std::vector<IPAddr>>> lookupIPAddr(std::string host) override;

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace net

std::shared_ptr<net::Resolver> processResolver();
void setProcessResolver(std::shared_ptr<net::Resolver> r);
