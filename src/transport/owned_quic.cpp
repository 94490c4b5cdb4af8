#include "transport/owned_quic.h"

#include <boost/asio/steady_timer.hpp>

namespace transport {

namespace {
// Long enough for the close frame to be written, short against a socket leak.
constexpr auto closeLinger = std::chrono::seconds(1);

void closeLater(const boost::asio::any_io_executor& ex, std::shared_ptr<net::PacketConn> pc) {
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, closeLinger);
  timer->async_wait([timer, pc = std::move(pc)](const boost::system::error_code&) { pc->close(); });
}
}  // namespace

OwningConnection::~OwningConnection() {
  if (!released_.exchange(true)) pc_->close();
}

void OwningConnection::releasePacketConn() {
  if (released_.exchange(true)) return;
  closeLater(ex_, pc_);
}

base::Error OwningConnection::closeWithError(std::uint64_t code, std::string reason) {
  auto err = inner_->closeWithError(code, std::move(reason));
  releasePacketConn();
  return err;
}

base::Task<void> OwningConnection::stop() {
  co_await inner_->stop();
  if (!released_.exchange(true)) pc_->close();
}

OwningListener::~OwningListener() {
  if (!released_.exchange(true)) pc_->close();
}

base::Error OwningListener::close() {
  auto err = inner_->close();
  if (!released_.exchange(true)) closeLater(ex_, pc_);
  return err;
}

base::Task<void> OwningListener::stop() {
  co_await inner_->stop();
  if (!released_.exchange(true)) pc_->close();
}

}  // namespace transport
