// DNS over QUIC (RFC 9250): one connection kept open, one stream per query,
// each message behind a 2-byte length, message ID 0.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "dns/framing.h"
#include "dns/transport.h"
#include "net/linger.h"
#include "net/udp_conn.h"
#include "quic/quic.h"

namespace dns {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

// RFC 9250 error codes.
constexpr std::uint64_t doqNoError = 0x0;
constexpr std::uint64_t doqRequestCancelled = 0x3;

class QUICTransport final : public Transport {
 public:
  QUICTransport(net::Endpoint server, TLSOptions o) : server_(server), opts_(std::move(o)) {}
  // Destruction closes any open connection with the no-error code and lets the socket linger.
  ~QUICTransport() override { drop(); }

  // The client then sends ID 0 instead of a random one.
  bool zeroID() const override { return true; }

  Task<Result<std::vector<std::uint8_t>>> exchange(std::vector<std::uint8_t> query, base::TimePoint deadline) override {
    // Reuses the open connection or joins a dial under way; the time left is checked again after,
    // since dialling may have used it.
    auto conn = co_await connection(deadline);
    if (!conn) co_return conn.error();
    const auto left = deadline - base::Clock::now();
    if (left <= base::Duration::zero()) co_return base::timeout();
    auto opened = co_await (*conn)->openStreamSync(left);
    if (!opened) co_return opened.error();
    auto s = *opened;
    s->setDeadline(deadline);
    Result<std::vector<std::uint8_t>> answer = Error();
    if (auto w = co_await s->write(framed(query)); w.err.failed()) {
      answer = w.err;
    } else {
      // The query is complete: the server reads it up to our FIN.
      s->close();
      answer = co_await readFramed(*s);
    }
    // On any failure both directions are reset with the cancelled code so the server stops work on
    // this stream.
    if (!answer) {
      s->cancelRead(doqRequestCancelled);
      s->cancelWrite(doqRequestCancelled);
    }
    co_return answer;
  }

 private:
  // Every query of the moment waits for the same dial.
  struct Dial {
    explicit Dial(asio::any_io_executor ex) : done(ex, base::TimePoint::max()) {}
    asio::steady_timer done;
    Result<std::shared_ptr<quic::Connection>> result;
  };

  Task<Result<std::shared_ptr<quic::Connection>>> connection(base::TimePoint deadline) {
    // A connection that reports close info has ended and is replaced.
    if (conn_ && !conn_->closeInfo()) co_return conn_;
    // Later callers wait on the dial's timer, which is cancelled rather than expired when the dial
    // ends, then share its result, success or error.
    if (dial_) {
      auto d = dial_;
      co_await d->done.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return d->result;
    }
    // Before a new dial, the old connection is closed and its socket is left to linger.
    drop();
    auto ex = co_await asio::this_coro::executor;
    auto d = std::make_shared<Dial>(ex);
    dial_ = d;
    d->result = co_await dial(ex, deadline);
    if (d->result) conn_ = *d->result;
    // Cleared so that a call after a failed dial dials again instead of reusing the error.
    dial_.reset();
    d->done.cancel();
    co_return d->result;
  }

  Task<Result<std::shared_ptr<quic::Connection>>> dial(asio::any_io_executor ex, base::TimePoint deadline) {
    const auto left = deadline - base::Clock::now();
    if (left <= base::Duration::zero()) co_return base::timeout();
    const auto any = server_.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                               : asio::ip::address(asio::ip::address_v6::any());
    auto sock = net::listenUDP(ex, net::Endpoint(any, 0));
    if (!sock) co_return sock.error();
    // The socket and its executor are kept so drop can close the socket after the connection's
    // closing frame has gone out.
    pc_ = *sock;
    ex_ = ex;
    quic::ClientTLSConfig tls;
    tls.serverName = opts_.serverName;
    tls.alpn = {"doq"};
    tls.caFile = opts_.caFile;
    quic::Config cfg;
    // The handshake may use only the time left before the query's deadline.
    cfg.handshakeIdleTimeout = std::chrono::duration_cast<base::Duration>(left);
    co_return co_await quic::dial(pc_, server_, opts_.serverName, std::move(tls), cfg);
  }

  void drop() {
    if (conn_) conn_->closeWithError(doqNoError, "");
    conn_.reset();
    // The closing frame above still has to leave on it.
    if (pc_) net::closeAfterLinger(ex_, std::move(pc_));
    pc_.reset();
  }

  net::Endpoint server_;
  TLSOptions opts_;
  std::shared_ptr<net::UDPConn> pc_;
  asio::any_io_executor ex_;  // pc_'s
  std::shared_ptr<quic::Connection> conn_;
  // Set only while a dial is out; waiters keep their own reference, so resetting it leaves their
  // result intact.
  std::shared_ptr<Dial> dial_;
};

}  // namespace

std::unique_ptr<Transport> newQUICTransport(net::Endpoint server, TLSOptions tls) {
  return std::make_unique<QUICTransport>(server, std::move(tls));
}

}  // namespace dns
