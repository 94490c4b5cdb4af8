// A UDP socket as a net::PacketConn, with Go-like deadlines.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <memory>

#include "base/context_pool.h"
#include "base/result.h"
#include "net/closing.h"
#include "net/deadline.h"
#include "net/ready_watch.h"
#include "net/stream.h"

namespace net {

class UDPConn final : public PacketConn, public std::enable_shared_from_this<UDPConn> {
 public:
  using Socket = boost::asio::ip::udp::socket;

  static std::shared_ptr<UDPConn> make(Socket s);

  Task<PacketResult> readFrom(std::span<std::uint8_t> buf) override;
  Task<IOResult> writeTo(std::span<const std::uint8_t> buf, const Endpoint& to) override;
  Error close() override;
  Endpoint localAddr() const override { return local_; }
  Error setDeadline(base::TimePoint t) override;
  Error setReadDeadline(base::TimePoint t) override;
  Error setWriteDeadline(base::TimePoint t) override;
  Error setReadBuffer(int bytes) override;
  Error setWriteBuffer(int bytes) override;
  int nativeHandle() const override;

  // Serialises the socket's work; on a pinned context, the context itself.
  const base::Serial& serial() const { return serial_; }

  // Takes the socket out of the context's reactor, where each arriving
  // datagram wakes the context's thread whether or not a read waits. From
  // then on it is watched only while a wait, read or write needs it, and
  // between pauseReadWatch() and the next wait not at all: for a reader that
  // drains the socket itself and pauses between batches. Call on serial()
  // before anything waits on the socket; false when it stays in the reactor.
  bool leaveReactor();
  // On serial(): completes once the socket may be readable; with
  // operation_aborted after cancelReadWait(), bad_descriptor once closed.
  Task<boost::system::error_code> waitReadable();
  // On serial(), after leaveReactor(): datagrams arriving from now on wake no
  // thread until the next wait.
  void pauseReadWatch();
  // On serial(): ends a pending waitReadable().
  void cancelReadWait();

  explicit UDPConn(Socket s);  // use make()
  ~UDPConn() override;

 private:
  Task<PacketResult> readOnStrand(std::span<std::uint8_t> buf);
  Task<IOResult> writeOnStrand(std::span<const std::uint8_t> buf, Endpoint to);
  // The same, once out of the reactor: non-blocking calls on fd_, waiting
  // through a watch when they would block.
  Task<PacketResult> readOutside(std::span<std::uint8_t> buf);
  Task<IOResult> writeOutside(std::span<const std::uint8_t> buf, const Endpoint& to);
  Task<base::Error> waitTimed(Deadline& d, ReadyWatch& w);
  Error setOutside(int option, int bytes);

  base::Serial serial_;
  Socket socket_;
  int fd_ = -1;  // the descriptor once out of the reactor
  std::unique_ptr<ReadyWatch> readWatch_, writeWatch_;
  Endpoint local_;
  Deadlines deadlines_;
  Closing closing_;
};

// Raises a socket's receive and send buffers to bytes each: beyond the
// system's maximum with the FORCE options where the process may (root),
// otherwise as far as the maximum allows. Failures are ignored: a smaller
// buffer only loses more of a burst.
void raiseSocketBuffers(int fd, int bytes);

// A UDP socket bound to ep (port 0 picks one); the family follows ep.
base::Result<std::shared_ptr<UDPConn>> listenUDP(boost::asio::any_io_executor ex, const Endpoint& ep);

}  // namespace net
