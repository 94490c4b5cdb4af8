#include "transport/owned_quic.h"

#include <boost/asio/steady_timer.hpp>

namespace transport {

namespace {
// Long enough for the close frame to be written, short against a socket leak.
constexpr auto closeLinger = std::chrono::seconds(1);
}  // namespace

OwningConnection::~OwningConnection() {
  if (!released_.exchange(true)) pc_->close();
}

void OwningConnection::releasePacketConn() {
  if (released_.exchange(true)) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex_, closeLinger);
  timer->async_wait([timer, pc = pc_](const boost::system::error_code&) { pc->close(); });
}

base::Error OwningConnection::closeWithError(std::uint64_t code, std::string reason) {
  auto err = inner_->closeWithError(code, std::move(reason));
  releasePacketConn();
  return err;
}

}  // namespace transport
