/*
 * Wraps a loopback tunnel so every TCP dial goes to one fixed service and every UDP session talks
 * only to another, while recording each destination asked for. Each UDP session logs
 * "number|destination" through its owner and remembers where it last wrote. Replies from the
 * service are relabelled as coming from that destination, or from the SOURCE named by a leading
 * "from SOURCE\n" line, which is stripped. The owner's mutex guards the records and the session
 * counter.
 */
#include "mapped_tunnel.h"

#include <algorithm>
#include <string_view>

namespace testing_support {

using base::Error;
using base::Result;
using base::Task;

namespace {

class MappedSession final : public core::UDPConn {
 public:
  MappedSession(std::shared_ptr<core::UDPConn> inner, MappedTunnel* owner, int number, std::string service)
      : inner_(std::move(inner)), owner_(owner), number_(number), service_(std::move(service)) {}

  Task<core::UDPMessageResult> ReadFrom() override {
    auto m = co_await inner_->ReadFrom();
    // Errors, and datagrams from any address but the service, pass through untouched.
    if (m.err.failed() || m.addr != service_) co_return m;
    static constexpr std::string_view header = "from ";
    const auto end = std::find(m.payload.begin(), m.payload.end(), '\n');
    if (m.payload.size() > header.size() && std::equal(header.begin(), header.end(), m.payload.begin()) &&
        end != m.payload.end()) {
      m.addr.assign(m.payload.begin() + header.size(), end);
      m.payload.erase(m.payload.begin(), end + 1);
    } else {
      std::lock_guard lock(mu_);
      // Empty until the first WriteTo.
      m.addr = lastDestination_;
    }
    co_return m;
  }
  Task<Error> WriteTo(std::span<const std::uint8_t> payload, std::string addr) override {
    // Recorded before sending, so a failed send still appears in udpSent.
    owner_->recordUDP(std::to_string(number_) + "|" + addr);
    {
      std::lock_guard lock(mu_);
      lastDestination_ = addr;
    }
    // The asked-for destination goes no further; every datagram reaches service_.
    return inner_->WriteTo(payload, service_);
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<core::UDPConn> inner_;
  MappedTunnel* owner_;
  int number_;
  std::string service_;
  std::mutex mu_;
  std::string lastDestination_;
};

}  // namespace

MappedTunnel::MappedTunnel(std::string tcpService, std::string udpService)
    : tcpService_(std::move(tcpService)), udpService_(std::move(udpService)) {}

Task<Result<std::shared_ptr<net::Conn>>> MappedTunnel::dialTCP(std::string addr) {
  {
    std::lock_guard lock(mu_);
    tcpDialed_.push_back(addr);
  }
  // The destination is recorded even when the dial is made to fail.
  if (failDials.failed()) co_return failDials;
  co_return co_await inner_.dialTCP(tcpService_);
}

Task<Result<std::shared_ptr<core::UDPConn>>> MappedTunnel::dialUDP() {
  auto s = co_await inner_.dialUDP();
  if (!s) co_return s.error();
  int number;
  {
    std::lock_guard lock(mu_);
    // Sessions are numbered from 1 in creation order.
    number = ++sessions_;
  }
  co_return std::make_shared<MappedSession>(*s, this, number, udpService_);
}

std::vector<std::string> MappedTunnel::tcpDialed() const {
  std::lock_guard lock(mu_);
  return tcpDialed_;
}

std::vector<std::string> MappedTunnel::udpSent() const {
  std::lock_guard lock(mu_);
  return udpSent_;
}

void MappedTunnel::recordUDP(std::string e) {
  std::lock_guard lock(mu_);
  udpSent_.push_back(std::move(e));
}

}  // namespace testing_support
