/*
 * Generates the certificates into a temporary directory and verifies each leaf against the test CA
 * as the only trusted root. It checks that the good leaf passes and that the other-CA, expired and
 * wrong-host leaves each fail with their own OpenSSL error code.
 */
#include "testing/certificates.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "testing/temp_dir.h"

namespace moonquill::testing {
namespace {

X509* Load(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  // Yields null when the file does not parse as a PEM certificate.
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return c;
}

// The verification result of `leaf` against the single root `ca`, for the
// host 127.0.0.1.
int Verify(const std::string& ca, const std::string& leaf) {
  X509* root = Load(ca);
  X509* cert = Load(leaf);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx), "127.0.0.1");
  // The boolean result is ignored; the context's error code carries the verdict, X509_V_OK on
  // success.
  X509_verify_cert(ctx);
  int result = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(cert);
  X509_free(root);
  return result;
}

TEST(CertificatesTest, EachLeafFailsTheWayItShould) {
  TempDir dir;
  auto certs = MakeTestCertificates(dir.path());
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  EXPECT_EQ(Verify(certs->ca, certs->leaf.cert), X509_V_OK);
  EXPECT_EQ(Verify(certs->ca, certs->other_leaf.cert), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(Verify(certs->ca, certs->expired.cert), X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_EQ(Verify(certs->ca, certs->wrong_host.cert), X509_V_ERR_IP_ADDRESS_MISMATCH);
}

}  // namespace
}  // namespace moonquill::testing
