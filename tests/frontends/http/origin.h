// A small HTTP/1.1 server for the proxy tests, over plain TCP or TLS, with
// a few pages that show what the proxy did to a request or a body:
//   /file           the content, with a Content-Length
//   /file?chunked   the content, chunked
//   /file?close     the content, ended by closing the connection
//   /sha256         (POST) the SHA-256 of the request body, in hex
//   /headers        the request line and fields as received, answered with
//                   hop-by-hop fields of its own
//   /drop           a short page, then the connection closes unannounced
//   /brief          "hello from the origin\n" kept alive, but the
//                   connection closes a second later, whatever comes
//   /slow           "slow answer\n", two seconds late
//   /hop-length     "hello", with Content-Length named in Connection
//   anything else   "hello from the origin\n"
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "io_runner.h"

namespace http_test {

inline constexpr const char* helloBody = "hello from the origin\n";

struct Origin {
  std::uint16_t port = 0;
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};
};

// Listens on host:port (port 0: any) until the runner stops; nullptr when
// the address cannot be bound. With tls the connections speak TLS first.
std::shared_ptr<Origin> startOrigin(testing_support::IORunner& io, std::string content,
                                    std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                                    const std::string& host = "127.0.0.1", std::uint16_t port = 0);

// An origin that answers with bytes of the test's own, for answers the HTTP
// library would not write. Each request (a head without a body) is answered
// by the entry for its path; a path without one closes the connection.
struct ScriptedAnswer {
  std::string bytes{};
  // Written, and then the connection closed, once the origin has read its
  // next request, on this connection or another (or after half a minute).
  std::string heldBack{};
  bool close = true;  // the connection closes after the answer
};

struct ScriptedOrigin {
  std::uint16_t port = 0;
  std::atomic<int> accepted{0};
  std::atomic<int> answered{0};  // answers written, held-back parts aside
  std::atomic<int> closed{0};
};

std::shared_ptr<ScriptedOrigin> startScriptedOrigin(testing_support::IORunner& io,
                                                    std::map<std::string, ScriptedAnswer> answers);

// A TLS server context from PEM files.
std::shared_ptr<boost::asio::ssl::context> serverTLS(const std::string& certFile, const std::string& keyFile);

}  // namespace http_test
