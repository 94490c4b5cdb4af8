#include "mapped_tunnel.h"

namespace testing_support {

using base::Error;
using base::Result;
using base::Task;

namespace {

class MappedSession final : public core::UDPConn {
 public:
  MappedSession(std::shared_ptr<core::UDPConn> inner, MappedTunnel* owner, int number, std::string service)
      : inner_(std::move(inner)), owner_(owner), number_(number), service_(std::move(service)) {}

  Task<core::UDPMessageResult> ReadFrom() override { return inner_->ReadFrom(); }
  Task<Error> WriteTo(std::span<const std::uint8_t> payload, std::string addr) override {
    owner_->recordUDP(std::to_string(number_) + "|" + addr);
    return inner_->WriteTo(payload, service_);
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<core::UDPConn> inner_;
  MappedTunnel* owner_;
  int number_;
  std::string service_;
};

}  // namespace

MappedTunnel::MappedTunnel(std::string tcpService, std::string udpService)
    : tcpService_(std::move(tcpService)), udpService_(std::move(udpService)) {}

Task<Result<std::shared_ptr<net::Conn>>> MappedTunnel::dialTCP(std::string addr) {
  {
    std::lock_guard lock(mu_);
    tcpDialed_.push_back(addr);
  }
  if (failDials.failed()) co_return failDials;
  co_return co_await inner_.dialTCP(tcpService_);
}

Task<Result<std::shared_ptr<core::UDPConn>>> MappedTunnel::dialUDP() {
  auto s = co_await inner_.dialUDP();
  if (!s) co_return s.error();
  int number;
  {
    std::lock_guard lock(mu_);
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
