// A QUIC client's first datagram, as a real client sends it: a padded Initial
// packet with fresh connection ids and a fresh TLS ClientHello, made without
// a socket or a connection of the QUIC layer. For floods, admission tests and
// fuzz seeds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class QUICInitialMaker {
 public:
  QUICInitialMaker(std::string serverName, std::vector<std::string> alpn);
  ~QUICInitialMaker();
  QUICInitialMaker(const QUICInitialMaker&) = delete;
  QUICInitialMaker& operator=(const QUICInitialMaker&) = delete;

  // A new first datagram each time; empty when the library refuses.
  std::vector<std::uint8_t> next();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace testing_support
