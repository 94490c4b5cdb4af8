#include "transport/owned_quic.h"

#include "net/linger.h"

namespace transport {

using net::closeAfterLinger;

OwningConnection::~OwningConnection() {
  if (!released_.exchange(true)) pc_->close();
}

void OwningConnection::releasePacketConn() {
  if (released_.exchange(true)) return;
  closeAfterLinger(ex_, pc_);
}

base::Error OwningConnection::closeWithError(std::uint64_t code, std::string reason) {
  auto err = inner_->closeWithError(code, std::move(reason));
  releasePacketConn();
  return err;
}

base::Task<void> OwningConnection::stop() {
  co_await inner_->stop();
  // Also when a close left it to the linger: the process may end before
  // the linger does, and an emulated-TCP kernel connection that the exit
  // closes says goodbye with the TTL that its firewall rule, gone by then,
  // used to drop.
  released_ = true;
  pc_->close();
}

OwningListener::~OwningListener() {
  if (!released_.exchange(true)) pc_->close();
}

base::Error OwningListener::close() {
  auto err = inner_->close();
  if (!released_.exchange(true)) closeAfterLinger(ex_, pc_);
  return err;
}

base::Task<void> OwningListener::stop() {
  co_await inner_->stop();
  if (!released_.exchange(true)) pc_->close();
}

}  // namespace transport
