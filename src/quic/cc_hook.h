// Puts a congestion::CongestionControl in place of ngtcp2's own controller on
// one connection. Compiled against the library's private headers; everything
// else in this module uses only its public API.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <memory>

#include "congestion/congestion_control.h"

namespace quic::detail {

// The application error code ngtcp2 recorded for a stream (the peer's
// STOP_SENDING code when we sent nothing first); 0 when unknown. The public
// API reports STOP_SENDING only by refusing further writes.
std::uint64_t streamErrorCode(ngtcp2_conn* conn, std::int64_t streamID);
// When the idle time-out would end the connection. It moves only when a
// packet was decrypted and taken (or the first packet after one was sent),
// so a change across one read tells that the peer was heard.
ngtcp2_tstamp idleExpiry(ngtcp2_conn* conn);

class CcHook {
 public:
  // Installs cc on conn: setRTTStatsProvider first, then the adapter takes
  // over the connection's controller table. nullptr when the table is not
  // the library's built-in one.
  static std::unique_ptr<CcHook> install(ngtcp2_conn* conn, std::shared_ptr<congestion::CongestionControl> cc,
                                         ngtcp2_tstamp ts);
  // Puts the library's table back.
  ~CcHook();
  CcHook(const CcHook&) = delete;
  CcHook& operator=(const CcHook&) = delete;

  // Swaps in another controller.
  void replace(std::shared_ptr<congestion::CongestionControl> cc, ngtcp2_tstamp ts);
  // Before each packet: lets the library send only acknowledgements while the
  // controller's pacer has no budget. Returns when the next packet may go.
  ngtcp2_tstamp gate(ngtcp2_tstamp ts);
  // The writer stopped with the gate open and nothing more to send.
  void appLimited();

  struct State;

 private:
  explicit CcHook(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace quic::detail
