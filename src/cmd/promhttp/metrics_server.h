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

namespace promhttp {

// How long a scrape connection may take over a request (its first one, the
// rest of any once it has begun, and the answer) and may stay silent between
// requests.
struct MetricsTimeouts {
  base::Duration read = std::chrono::seconds(10);
  base::Duration idle = std::chrono::seconds(60);
};

class MetricsServer {
 public:
  // Produces the body of "/metrics"; called once per scrape, from the
  // listener's tasks.
  using TextFunc = std::function<std::string()>;

  using Timeouts = MetricsTimeouts;

  // Binds listen ("host:port"; an empty host means every address).
  static base::Result<std::shared_ptr<MetricsServer>> listen(boost::asio::any_io_executor ex, std::string_view listen,
                                                             TextFunc text, Timeouts timeouts = Timeouts());
  ~MetricsServer();

  // Accepts and serves connections until accepting fails for good (running
  // out of descriptors or memory only pauses it); returns that error.
  base::Task<base::Error> serve();
  void close();
  // close(), then ends the scrape connections and waits for them. It blocks:
  // not from the thread the server runs on.
  void stop();
  net::Endpoint localAddr() const;

  struct Impl;
  explicit MetricsServer(std::unique_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace promhttp
