#include "cmd/certs/key_secret.h"

#include <cstdlib>

#include "file_text.h"
#include "gtest/gtest.h"
#include "temp_dir.h"

namespace {

using testing_support::readText;

// One private key in its PKCS #8 form and in the older layout of its type.
struct KeyForms {
  std::string pkcs8, traditional;
};

KeyForms generate(const testing_support::TempDir& dir, const std::string& name, const std::string& algorithm) {
  const std::string p8 = dir.file(name + ".p8.pem"), trad = dir.file(name + ".trad.pem");
  const std::string cmd = "openssl genpkey " + algorithm + " -out " + p8 + " 2>/dev/null && openssl pkey -in " + p8 +
                          " -traditional -out " + trad + " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return {readText(p8), readText(trad)};
}

std::vector<std::uint8_t> derive(const std::string& pem, std::string_view purpose) {
  auto s = certs::deriveKeySecret(pem, purpose);
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : std::vector<std::uint8_t>{};
}

TEST(KeySecret, FollowsTheKeyNotItsFileLayoutAndSeparatesPurposes) {
  testing_support::TempDir dir;
  const KeyForms ec = generate(dir, "ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  const KeyForms otherEc = generate(dir, "ec2", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  const KeyForms rsa = generate(dir, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
  ASSERT_NE(ec.pkcs8, ec.traditional);
  ASSERT_NE(rsa.pkcs8, rsa.traditional);

  const auto reset = certs::statelessResetSecretPurpose, label = certs::metricsLabelSecretPurpose;
  for (const KeyForms* k : {&ec, &rsa}) {
    auto s = derive(k->pkcs8, reset);
    EXPECT_EQ(s.size(), 32u);
    EXPECT_EQ(derive(k->traditional, reset), s);
    EXPECT_EQ(derive(k->pkcs8, reset), s) << "not stable";
    EXPECT_NE(derive(k->pkcs8, label), s) << "purposes share a secret";
  }
  EXPECT_NE(derive(ec.pkcs8, reset), derive(otherEc.pkcs8, reset));
  EXPECT_NE(derive(ec.pkcs8, reset), derive(rsa.pkcs8, reset));
}

TEST(KeySecret, RefusesWhatIsNotAKey) {
  testing_support::TempDir dir;
  const KeyForms ec = generate(dir, "ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  const std::string cases[] = {"", "not a key", ec.pkcs8.substr(0, ec.pkcs8.size() / 2)};
  for (const auto& pem : cases) {
    auto s = certs::deriveKeySecret(pem, certs::statelessResetSecretPurpose);
    EXPECT_FALSE(s) << pem;
    if (!s) {
      EXPECT_EQ(s.error().text().rfind("tls: ", 0), 0u) << s.error().text();
    }
  }
}

}  // namespace
