#include "core/protocol.h"

#include <gtest/gtest.h>

#include <deque>

#include "run_task.h"

namespace {

using core::Bytes;

// A reader that hands out its bytes in the given chunks, then reports the end
// of the stream; it records how much was taken.
class ChunkReader final : public net::Reader {
 public:
  explicit ChunkReader(std::deque<Bytes> chunks) : chunks_(std::move(chunks)) {}
  base::Task<net::IOResult> read(std::span<std::uint8_t> buf) override {
    if (chunks_.empty()) co_return net::IOResult{0, base::eof()};
    auto& c = chunks_.front();
    std::size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    if (c.empty()) chunks_.pop_front();
    co_return net::IOResult{n, {}};
  }
  std::size_t left() const {
    std::size_t n = 0;
    for (const auto& c : chunks_) n += c.size();
    return n;
  }

 private:
  std::deque<Bytes> chunks_;
};

class RecordingWriter final : public net::Writer {
 public:
  base::Task<net::IOResult> write(std::span<const std::uint8_t> buf) override {
    writes.emplace_back(buf.begin(), buf.end());
    co_return net::IOResult{buf.size(), {}};
  }
  std::vector<Bytes> writes;
};

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(WireRecords, ExactLayouts) {
  struct Case {
    const char* name;
    base::Result<Bytes> got;
    Bytes want;
  };
  core::UDPMessage dns{7, "1.1.1.1", 53, 0, 0, 1, {0xAB, 0xCD}};
  Case cases[] = {
      {"client hello without auth",
       core::encode(core::ClientHello{{0x0102030405060708, 9}, ""}),
       {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0}},
      {"client hello", core::encode(core::ClientHello{{1, 2}, "pw"}), {0, 0, 0, 0, 0, 0, 0, 1, 0,   0,
                                                                       0, 0, 0, 0, 0, 2, 0, 2, 'p', 'w'}},
      {"server hello", core::encode(core::ServerHello{true, {3, 4}, "hi"}), {1, 0, 0, 0, 0, 0, 0, 0, 3,   0,  0,
                                                                             0, 0, 0, 0, 0, 4, 0, 2, 'h', 'i'}},
      {"UDP request", core::encode(core::ClientRequest{true, "", 0}), {1, 0, 0, 0, 0}},
      {"TCP request to IPv6", core::encode(core::ClientRequest{false, "2001:db8::1", 443}),
       [] {
         Bytes b{0, 0, 11};
         auto h = bytesOf("2001:db8::1");
         b.insert(b.end(), h.begin(), h.end());
         b.push_back(0x01);
         b.push_back(0xBB);
         return b;
       }()},
      {"server response", core::encode(core::ServerResponse{false, 0x01020304, "no"}), {0, 1, 2, 3, 4, 0, 2, 'n', 'o'}},
      {"datagram record", core::encode(dns), {0,   0, 0,    7, 0, 7, '1', '.', '1', '.',  '1', '.',
                                              '1', 0, 0x35, 0, 0, 0, 1,   0,   2,   0xAB, 0xCD}},
      {"datagram record v2",
       core::encode(core::UDPMessageV2{7, "1.1.1.1", 53, {0xAB}}),
       {0, 0, 0, 7, 0, 7, '1', '.', '1', '.', '1', '.', '1', 0, 0x35, 0, 1, 0xAB}},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.name;
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
  EXPECT_EQ(dns.headerSize(), 21u);
  EXPECT_EQ(dns.Size(), 23u);
}

TEST(WireRecords, OversizedFieldIsRefusedAndNothingWritten) {
  std::string big(65536, 'x');
  EXPECT_TRUE(core::encode(core::ClientHello{{1, 1}, big}).error().is(core::errFieldTooLong()));
  EXPECT_TRUE(core::encode(core::ServerHello{false, {}, big}).error().is(core::errFieldTooLong()));
  EXPECT_TRUE(core::encode(core::ClientRequest{false, big, 1}).error().is(core::errFieldTooLong()));
  EXPECT_TRUE(core::encode(core::ServerResponse{false, 0, big}).error().is(core::errFieldTooLong()));
  EXPECT_TRUE(core::encode(core::UDPMessage{1, big, 1, 0, 0, 1, {}}).error().is(core::errFieldTooLong()));
  EXPECT_TRUE(core::encode(core::UDPMessage{1, "h", 1, 0, 0, 1, Bytes(65536)}).error().is(core::errFieldTooLong()));

  RecordingWriter w;
  auto err = testing_support::runTask(core::writeRecord(w, core::ClientHello{{1, 1}, big}));
  EXPECT_TRUE(err.is(core::errFieldTooLong()));
  EXPECT_TRUE(w.writes.empty());

  // The largest field that fits goes out whole, in one write.
  auto err2 = testing_support::runTask(core::writeRecord(w, core::ClientHello{{1, 1}, std::string(65535, 'y')}));
  EXPECT_FALSE(err2.failed());
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0].size(), 18u + 65535u);
}

TEST(WireRecords, StreamReadersStopAtTheRecordEnd) {
  // The response is followed by relayed bytes; arriving in odd pieces must not
  // matter, and the bytes after the record stay in the stream.
  Bytes wire{1, 0, 0, 0, 9, 0, 0, 'd', 'a', 't', 'a'};
  ChunkReader r({Bytes(wire.begin(), wire.begin() + 3), Bytes(wire.begin() + 3, wire.end())});
  auto resp = testing_support::runTask(core::readServerResponse(r));
  ASSERT_TRUE(resp.ok());
  EXPECT_TRUE(resp->OK);
  EXPECT_EQ(resp->UDPSessionID, 9u);
  EXPECT_EQ(resp->Message, "");
  EXPECT_EQ(r.left(), 4u);

  // Any non-zero boolean byte is true.
  ChunkReader r2({{2, 0, 0, 0, 0}});
  auto req = testing_support::runTask(core::readClientRequest(r2));
  ASSERT_TRUE(req.ok());
  EXPECT_TRUE(req->UDP);

  ChunkReader r3({{0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 6, 0, 3, 'a', 'b', 'c', 0xFF}});
  auto hello = testing_support::runTask(core::readClientHello(r3));
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->Rate.SendBPS, 5u);
  EXPECT_EQ(hello->Rate.RecvBPS, 6u);
  EXPECT_EQ(hello->Auth, "abc");
  EXPECT_EQ(r3.left(), 1u);
}

TEST(WireRecords, CutShortRecordsReportWhichEnd) {
  struct Case {
    const char* name;
    Bytes wire;
    const base::Error* want;
  };
  const Case cases[] = {
      {"nothing at all", {}, &base::eof()},
      {"inside the rate", {0, 0, 0}, &base::unexpectedEOF()},
      {"before the length", {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, &base::eof()},
      {"inside the length", {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0}, &base::unexpectedEOF()},
      {"before the auth bytes", {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}, &base::eof()},
      {"inside the auth bytes", {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 'a'}, &base::unexpectedEOF()},
  };
  for (const auto& c : cases) {
    ChunkReader r({c.wire});
    auto h = testing_support::runTask(core::readClientHello(r));
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(h.error(), *c.want) << c.name << ": " << h.error().text();
  }
}

TEST(WireRecords, DatagramDecoding) {
  Bytes whole{0, 0, 0, 7, 0, 7, '1', '.', '1', '.', '1', '.', '1', 0, 0x35, 0, 0, 0, 1, 0, 2, 0xAB, 0xCD};
  Bytes trailing = whole;
  trailing.push_back(0xEE);

  auto m = core::parseUDPMessage(trailing);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->SessionID, 7u);
  EXPECT_EQ(m->Host, "1.1.1.1");
  EXPECT_EQ(m->Port, 53);
  EXPECT_EQ(m->FragCount, 1);
  EXPECT_EQ(m->Data, (Bytes{0xAB, 0xCD}));

  // Shorter than the header, or a payload length past the end: refused.
  EXPECT_FALSE(core::parseUDPMessage(std::span(whole).first(10)).ok());
  EXPECT_FALSE(core::parseUDPMessage(std::span(whole).first(whole.size() - 1)).ok());
  EXPECT_FALSE(core::parseUDPMessage({}).ok());

  Bytes v2{0, 0, 0, 1, 0, 0, 0, 80, 0, 1, 'z'};
  auto m2 = core::parseUDPMessageV2(v2);
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m2->Port, 80);
  EXPECT_EQ(m2->Data, (Bytes{'z'}));
  EXPECT_FALSE(core::parseUDPMessageV2(std::span(v2).first(10)).ok());
}

}  // namespace
