#include "quic/cc_hook.h"

// The library's private headers declare no C linkage of their own.
extern "C" {
#include <ngtcp2_cc.h>
#include <ngtcp2_conn.h>
#include <ngtcp2_strm.h>
}

namespace quic::detail {

std::uint64_t streamErrorCode(ngtcp2_conn* conn, std::int64_t streamId) {
  auto* strm = ngtcp2_conn_find_stream(conn, streamId);
  if (!strm || !(strm->flags & NGTCP2_STRM_FLAG_APP_ERROR_CODE_SET)) return 0;
  return strm->app_error_code;
}

struct CcHook::State {};

CcHook::CcHook(std::unique_ptr<State> s) : s_(std::move(s)) {}
CcHook::~CcHook() = default;

std::unique_ptr<CcHook> CcHook::install(ngtcp2_conn*, std::shared_ptr<congestion::CongestionControl>, ngtcp2_tstamp) {
  return nullptr;
}
void CcHook::replace(std::shared_ptr<congestion::CongestionControl>, ngtcp2_tstamp) {}
ngtcp2_tstamp CcHook::gate(ngtcp2_tstamp) { return 0; }

}  // namespace quic::detail
