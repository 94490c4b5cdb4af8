// The metrics endpoint: plain HTTP where "/metrics" answers with the text
// exposition of the server's counters and every other path is not found.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.h"
#include "base/task.h"
#include "net/addr.h"

namespace cmd {

class MetricsServer {
 public:
  // Produces the body of "/metrics"; called once per scrape, from the
  // listener's tasks.
  using TextFunc = std::function<std::string()>;

  // Binds listen ("host:port"; an empty host means every address).
  static base::Result<std::shared_ptr<MetricsServer>> listen(boost::asio::any_io_executor ex, std::string_view listen,
                                                             TextFunc text);
  ~MetricsServer();

  // Accepts and serves connections until accepting fails; returns that error.
  base::Task<base::Error> serve();
  void close();
  net::Endpoint localAddr() const;

  struct Impl;
  explicit MetricsServer(std::unique_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace cmd
