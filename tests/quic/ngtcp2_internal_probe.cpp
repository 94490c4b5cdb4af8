// Compiled against the QUIC library's private headers, as the
// congestion-control hook is: proves the build can reach them.
extern "C" {
#include <ngtcp2_cc.h>
#include <ngtcp2_conn.h>
}

#include "ngtcp2_internal_probe.h"

std::size_t ngtcp2CcVtableSize() { return sizeof(ngtcp2_cc); }
bool ngtcp2ConnHasCcField() { return sizeof(static_cast<ngtcp2_conn*>(nullptr)->cc) == sizeof(ngtcp2_cc); }
