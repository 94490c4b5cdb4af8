/*
 * Checks that the tests build and link against the expected ngtcp2 release: the header version at
 * compile time, the library's version string at run time, then a client connection created with
 * the library's crypto callbacks plus deterministic random and id callbacks, and deleted. The
 * private-header probes confirm the congestion-control field is reachable.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <ngtcp2/version.h>

#include <cstring>

#include "ngtcp2_internal_probe.h"

// The compile-time check covers the headers; the run-time string check below covers the linked
// library, so a mismatch between the two fails.
static_assert(NGTCP2_VERSION_NUM == 0x000c01, "built against the wrong ngtcp2 headers");

namespace {

void randCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  // Deterministic bytes, so each run sees the same values: 1, 8, 15 for the first three.
  for (size_t i = 0; i < len; ++i) dest[i] = static_cast<uint8_t>(i * 7 + 1);
}

int newCIDCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  // Fills the id to the requested length and a reset token of the fixed token length; returning 0
  // reports success.
  std::memset(cid->data, 0x42, cidlen);
  cid->datalen = cidlen;
  std::memset(token, 0x11, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

}  // namespace

TEST(Ngtcp2Link, CreatesClientConnection) {
  EXPECT_STREQ(ngtcp2_version(0)->version_str, "0.12.1");

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.rand = randCb;
  cb.get_new_connection_id = newCIDCb;

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 8;
  std::memset(dcid.data, 1, 8);
  scid.datalen = 8;
  std::memset(scid.data, 2, 8);

  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_port = htons(40000);
  remote.sin_port = htons(443);
  // The third field is the path's user data, left null.
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sizeof local},
                   {reinterpret_cast<sockaddr*>(&remote), sizeof remote},
                   nullptr};

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);

  ngtcp2_conn* conn = nullptr;
  ASSERT_EQ(ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                   nullptr),
            0);
  ASSERT_NE(conn, nullptr);
  // Both probes are built against the private headers, so passing shows the build reaches them and
  // sees a non-empty congestion-control struct.
  EXPECT_TRUE(ngtcp2ConnHasCcField());
  EXPECT_GT(ngtcp2CcVtableSize(), 0u);
  ngtcp2_conn_del(conn);
}
