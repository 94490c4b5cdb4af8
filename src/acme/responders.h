// The challenge responders: an HTTP server for HTTP-01 and a TLS server
// speaking "acme-tls/1" for TLS-ALPN-01 (RFC 8737). Each listens only while a
// challenge of its kind is being answered.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acme/client.h"

namespace acme {

struct ResponderOptions {
  bool disableHTTP = false;
  bool disableTLSALPN = false;
  int altHTTPPort = 0;     // 0: 80
  int altTLSALPNPort = 0;  // 0: 443
};

class Responders final : public Solver {
 public:
  Responders(boost::asio::any_io_executor ex, ResponderOptions opts);
  ~Responders() override;

  std::vector<std::string> types() const override;
  base::Task<base::Error> present(const std::string& type, const std::string& domain, const std::string& token,
                                  const std::string& keyAuthorization) override;
  void cleanUp(const std::string& type, const std::string& domain, const std::string& token) override;

  // Closes the listeners and the connections being answered and waits for
  // their tasks to end; a challenge presented afterwards fails. It blocks:
  // not from the thread they run on.
  void stop();

  struct State;

 private:
  ResponderOptions opts_;
  std::shared_ptr<State> state_;
};

}  // namespace acme
