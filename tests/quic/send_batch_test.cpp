// Segmented sends on a real loopback socket: a batch filled as far as fits()
// allows is one the kernel takes, and every packet arrives whole, in order,
// as a datagram of its own (a batch the kernel refused would lose all of its
// packets at once). Hand-over batches of the listener: one given back to the
// pool comes out again empty, and one still being read is left alone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "quic/packet_batch.h"
#include "quic/send_batch.h"

namespace quic::detail {
namespace {

namespace asio = boost::asio;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A UDP socket bound to an ephemeral port on 127.0.0.1.
int boundUDP(net::Endpoint& addr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  addr = net::Endpoint(asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
  return fd;
}

std::vector<std::uint8_t> packetBytes(std::size_t n, std::size_t index) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 13 + index * 7 + 1);
  return p;
}

TEST(SendBatch, AFullBatchArrivesWholeAndInOrder) {
  struct Case {
    std::size_t packet, last;  // sizes of every packet but the last, and of the last
  } cases[] = {{1252, 1252}, {1252, 40}, {1200, 1200}, {1500, 900}, {64, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "packets of " << c.packet << ", the last of " << c.last);
    net::Endpoint from, to;
    Fd tx{boundUDP(from)}, rx{boundUDP(to)};
    ASSERT_GE(tx.fd, 0);
    ASSERT_GE(rx.fd, 0);
    int big = 4 << 20;
    ::setsockopt(rx.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    timeval tv{10, 0};
    ::setsockopt(rx.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    SendBatch batch(tx.fd);
    std::vector<std::vector<std::uint8_t>> sent;
    while (batch.fits(c.packet, to)) {
      sent.push_back(packetBytes(c.packet, sent.size()));
      batch.add(sent.back(), to);
    }
    // The shorter one ends the batch.
    if (c.last < c.packet) {
      sent.pop_back();
      batch.clear();
      for (auto& p : sent) batch.add(p, to);
      sent.push_back(packetBytes(c.last, sent.size()));
      ASSERT_TRUE(batch.fits(c.last, to));
      batch.add(sent.back(), to);
      EXPECT_FALSE(batch.fits(c.last, to));
    }
    EXPECT_GT(sent.size(), 1u);
    ASSERT_TRUE(batch.flush());
    batch.clear();
    EXPECT_TRUE(batch.empty());

    std::vector<std::uint8_t> buf(70000);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto n = ::recv(rx.fd, buf.data(), buf.size(), 0);
      ASSERT_GE(n, 0) << "packet " << i << " of " << sent.size() << " did not arrive";
      ASSERT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), sent[i]) << "packet " << i;
    }
  }
}

TEST(PacketBatchPool, AReusedBatchStartsEmptyAndLeavesOthersAlone) {
  PacketBatchPool pool;
  const net::Endpoint a(asio::ip::make_address_v4("127.0.0.1"), 1000), b(asio::ip::make_address_v4("127.0.0.2"), 2000);
  auto p1 = packetBytes(1200, 1), p2 = packetBytes(300, 2), p3 = packetBytes(1252, 3);

  PacketBatch first = pool.take();
  first.add(p1, a);
  first.add(p2, b);
  PacketBatch reading = pool.take();
  reading.add(p3, b);
  reading.add(p1, a);
  pool.give(std::move(first));

  PacketBatch again = pool.take();
  EXPECT_TRUE(again.empty());
  again.add(p2, a);
  ASSERT_EQ(again.packets.size(), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(again.packet(again.packets[0]).begin(), again.packet(again.packets[0]).end()),
            p2);

  ASSERT_EQ(reading.packets.size(), 2u);
  auto r0 = reading.packet(reading.packets[0]), r1 = reading.packet(reading.packets[1]);
  EXPECT_EQ(std::vector<std::uint8_t>(r0.begin(), r0.end()), p3);
  EXPECT_EQ(reading.packets[0].from, b);
  EXPECT_EQ(std::vector<std::uint8_t>(r1.begin(), r1.end()), p1);
  EXPECT_EQ(reading.packets[1].from, a);
}

}  // namespace
}  // namespace quic::detail
