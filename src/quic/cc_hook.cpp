#include "quic/cc_hook.h"

#include <ngtcp2/version.h>

#include <algorithm>

// The library's private headers declare no C linkage of their own.
extern "C" {
#include <ngtcp2_cc.h>
#include <ngtcp2_conn.h>
#include <ngtcp2_rcvry.h>
#include <ngtcp2_strm.h>
}

// The layout below is that of this exact release.
static_assert(NGTCP2_VERSION_NUM == 0x000c01, "the congestion-control hook is written for ngtcp2 0.12.1");

namespace quic::detail {

namespace cc = congestion;

std::uint64_t streamErrorCode(ngtcp2_conn* conn, std::int64_t streamID) {
  auto* strm = ngtcp2_conn_find_stream(conn, streamID);
  if (!strm || !(strm->flags & NGTCP2_STRM_FLAG_APP_ERROR_CODE_SET)) return 0;
  return strm->app_error_code;
}

ngtcp2_tstamp idleExpiry(ngtcp2_conn* conn) { return ngtcp2_conn_get_idle_expiry(conn); }

namespace {

cc::TimePoint toTime(ngtcp2_tstamp ts) {
  return cc::TimePoint(std::chrono::duration_cast<cc::TimePoint::duration>(std::chrono::nanoseconds(ts)));
}
ngtcp2_tstamp toTs(cc::TimePoint t) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
cc::Duration ns(std::uint64_t v) { return cc::Duration(static_cast<std::int64_t>(v)); }

}  // namespace

struct CcHook::State {
  // The connection's own round-trip estimates, as the controller reads them.
  // ngtcp2 keeps the estimates, so the setters change nothing. Once the
  // connection is gone every value reads as 0.
  class RTTStats final : public cc::RTTStatsProvider {
   public:
    explicit RTTStats(ngtcp2_conn* conn) : conn_(conn) {}
    void detach() { conn_ = nullptr; }

    void ExpireSmoothedMetrics() override {}
    cc::Duration latestRTT() const override { return sampled() ? ns(conn_->cstat.latest_rtt) : cc::Duration{}; }
    cc::Duration MaxAckDelay() const override {
      if (!conn_) return {};
      auto* tp = ngtcp2_conn_get_remote_transport_params(conn_);
      return tp ? ns(tp->max_ack_delay) : cc::Duration{};
    }
    cc::Duration MeanDeviation() const override { return sampled() ? ns(conn_->cstat.rttvar) : cc::Duration{}; }
    cc::Duration minRTT() const override { return sampled() ? ns(conn_->cstat.min_rtt) : cc::Duration{}; }
    void OnConnectionMigration() override {}
    cc::Duration PTO(bool includeMaxAckDelay) const override {
      if (!conn_) return {};
      const auto& s = conn_->cstat;
      auto pto = ns(s.smoothed_rtt) + std::max(4 * ns(s.rttvar), cc::Duration(NGTCP2_GRANULARITY));
      if (includeMaxAckDelay) pto += MaxAckDelay();
      return pto;
    }
    void SetInitialRTT(cc::Duration) override {}
    void SetMaxAckDelay(cc::Duration) override {}
    cc::Duration smoothedRTT() const override { return sampled() ? ns(conn_->cstat.smoothed_rtt) : cc::Duration{}; }
    void UpdateRTT(cc::Duration, cc::Duration, cc::TimePoint) override {}

   private:
    // Before the first sample ngtcp2 reports its initial guess; we report 0.
    bool sampled() const { return conn_ && conn_->cstat.first_rtt_sample_ts != UINT64_MAX; }
    ngtcp2_conn* conn_;
  };

  // ngtcp2 hands each callback the table; ccb leads to this record.
  struct Base {
    ngtcp2_cc_base base;
    State* state;
  };

  ngtcp2_conn* conn;
  ngtcp2_cc saved;
  Base base;
  std::shared_ptr<RTTStats> rtt;
  std::shared_ptr<cc::CongestionControl> ctl;
  std::size_t maxDatagramSize;

  static State& of(ngtcp2_cc* c) { return *reinterpret_cast<Base*>(c->ccb)->state; }

  // The window depends on the round-trip time and the ack rate, and ngtcp2
  // only looks at cstat->cwnd: refresh it whenever the controller is called.
  void refresh(ngtcp2_conn_stat* cstat) {
    if (cstat->max_tx_udp_payload_size != maxDatagramSize) {
      maxDatagramSize = cstat->max_tx_udp_payload_size;
      ctl->setMaxDatagramSize(static_cast<cc::ByteCount>(maxDatagramSize));
    }
    cstat->cwnd = static_cast<std::uint64_t>(std::max<cc::ByteCount>(ctl->getCongestionWindow(), 0));
  }

  static void onPktAcked(ngtcp2_cc* c, ngtcp2_conn_stat* cstat, const ngtcp2_cc_pkt* pkt, ngtcp2_tstamp ts) {
    auto& s = of(c);
    auto len = static_cast<cc::ByteCount>(pkt->pktlen);
    s.ctl->onPacketAcked(pkt->pkt_num, len, static_cast<cc::ByteCount>(cstat->bytes_in_flight) + len, toTime(ts));
    s.refresh(cstat);
  }
  static void onPktLost(ngtcp2_cc* c, ngtcp2_conn_stat* cstat, const ngtcp2_cc_pkt* pkt, ngtcp2_tstamp) {
    auto& s = of(c);
    auto len = static_cast<cc::ByteCount>(pkt->pktlen);
    s.ctl->onPacketLost(pkt->pkt_num, len, static_cast<cc::ByteCount>(cstat->bytes_in_flight) + len);
    s.refresh(cstat);
  }
  // Loss does not slow this controller down; it only shows in the ack rate.
  static void congestionEvent(ngtcp2_cc* c, ngtcp2_conn_stat* cstat, ngtcp2_tstamp, ngtcp2_tstamp) {
    of(c).refresh(cstat);
  }
  static void onSpuriousCongestion(ngtcp2_cc* c, ngtcp2_conn_stat* cstat, ngtcp2_tstamp) { of(c).refresh(cstat); }
  static void onPersistentCongestion(ngtcp2_cc* c, ngtcp2_conn_stat* cstat, ngtcp2_tstamp) {
    auto& s = of(c);
    s.ctl->onRetransmissionTimeout(true);
    s.refresh(cstat);
  }
  static void onAckRecv(ngtcp2_cc* c, ngtcp2_conn_stat* cstat, const ngtcp2_cc_ack*, ngtcp2_tstamp) {
    auto& s = of(c);
    s.ctl->maybeExitSlowStart();
    s.refresh(cstat);
  }
  static void onPktSent(ngtcp2_cc* c, ngtcp2_conn_stat* cstat, const ngtcp2_cc_pkt* pkt) {
    auto& s = of(c);
    auto len = static_cast<cc::ByteCount>(pkt->pktlen);
    // In flight before this packet, as the controller counts it.
    auto before = std::max<cc::ByteCount>(static_cast<cc::ByteCount>(cstat->bytes_in_flight) - len, 0);
    s.ctl->onPacketSent(toTime(pkt->sent_ts), before, pkt->pkt_num, len, true);
    s.refresh(cstat);
  }
  static void newRTTSample(ngtcp2_cc* c, ngtcp2_conn_stat* cstat, ngtcp2_tstamp) { of(c).refresh(cstat); }
  // Retry, migration and path validation reset the window (and ngtcp2's own
  // pacing) to the initial values: put ours back.
  static void reset(ngtcp2_cc* c, ngtcp2_conn_stat* cstat, ngtcp2_tstamp) { of(c).refresh(cstat); }
  static void event(ngtcp2_cc* c, ngtcp2_conn_stat* cstat, ngtcp2_cc_event_type, ngtcp2_tstamp) {
    of(c).refresh(cstat);
  }
};

CcHook::CcHook(std::unique_ptr<State> s) : s_(std::move(s)) {}

CcHook::~CcHook() {
  // ngtcp2 frees the table's state as its own when the connection goes.
  s_->conn->cc = s_->saved;
  s_->rtt->detach();
}

std::unique_ptr<CcHook> CcHook::install(ngtcp2_conn* conn, std::shared_ptr<cc::CongestionControl> ctl, ngtcp2_tstamp) {
  // Only the library's default controller is known to be safe to set aside.
  const auto& t = conn->cc;
  if (t.on_pkt_acked != ngtcp2_cc_cubic_cc_on_pkt_acked || t.congestion_event != ngtcp2_cc_cubic_cc_congestion_event ||
      t.on_ack_recv != ngtcp2_cc_cubic_cc_on_ack_recv || t.reset != ngtcp2_cc_cubic_cc_reset) {
    return nullptr;
  }
  auto s = std::make_unique<State>();
  s->conn = conn;
  s->saved = conn->cc;
  s->base.base.log = conn->cc.ccb->log;
  s->base.state = s.get();
  s->rtt = std::make_shared<State::RTTStats>(conn);
  // The provider comes before any other call.
  ctl->setRTTStatsProvider(s->rtt);
  s->ctl = std::move(ctl);
  // The current size is the controller's starting point: no
  // setMaxDatagramSize until the path's size changes.
  s->maxDatagramSize = conn->cstat.max_tx_udp_payload_size;

  // The packet-number spaces point at conn->cc: change it in place.
  ngtcp2_cc& c = conn->cc;
  c.ccb = &s->base.base;
  c.on_pkt_acked = State::onPktAcked;
  c.on_pkt_lost = State::onPktLost;
  c.congestion_event = State::congestionEvent;
  c.on_spurious_congestion = State::onSpuriousCongestion;
  c.on_persistent_congestion = State::onPersistentCongestion;
  c.on_ack_recv = State::onAckRecv;
  c.on_pkt_sent = State::onPktSent;
  c.new_rtt_sample = State::newRTTSample;
  c.reset = State::reset;
  c.event = State::event;
  s->refresh(&conn->cstat);
  return std::unique_ptr<CcHook>(new CcHook(std::move(s)));
}

void CcHook::replace(std::shared_ptr<cc::CongestionControl> ctl, ngtcp2_tstamp) {
  ctl->setRTTStatsProvider(s_->rtt);
  s_->ctl = std::move(ctl);
  s_->refresh(&s_->conn->cstat);
}

ngtcp2_tstamp CcHook::gate(ngtcp2_tstamp ts) {
  auto& s = *s_;
  auto inFlight = static_cast<cc::ByteCount>(s.conn->cstat.bytes_in_flight);
  std::uint64_t next = UINT64_MAX;
  // A full window is ngtcp2's to enforce (cstat->cwnd is the controller's):
  // it still sends acknowledgements then.
  if (s.ctl->canSend(inFlight) && !s.ctl->batchReady()) {
    auto at = s.ctl->nextBatchTime(inFlight);
    if (at != cc::TimePoint{}) next = toTs(at);
  }
  // While closed, ngtcp2 writes only acknowledgements. It treats anything
  // within a millisecond as open, so a closed gate must lie beyond that; the
  // send loop wakes at the controller's own time.
  s.conn->tx.pacing.next_ts = next == UINT64_MAX ? next : std::max(next, ts + NGTCP2_MILLISECONDS + 1);
  return next;
}

void CcHook::appLimited() { s_->ctl->onAppLimited(); }

}  // namespace quic::detail
