/*
 * Reads PEM blocks one at a time, keeps only "CERTIFICATE" blocks whose DER parses to exactly the
 * block's length, re-encodes each as PEM into a memory buffer, and appends that buffer's text to
 * pem_ once, after the loop, raising count_ by one for each certificate kept.
 */
#include "agent/http/cert_pool.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

namespace moonquill::agent::http {

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (in == nullptr) return false;
  BIO* out = BIO_new(BIO_s_mem());
  bool added = false;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Returns something other than 1 at the end of the input and on a block it cannot read; both
    // end the loop.
    if (PEM_read_bio(in, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      // p == data + len rejects a block with bytes left after the certificate; without an output
      // buffer nothing is counted.
      if (cert != nullptr && p == data + len && out != nullptr && PEM_write_bio_X509(out, cert) == 1) {
        ++count_;
        added = true;
      }
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The loop ends on "no more blocks"; leave no error behind for others.
  ERR_clear_error();
  if (out != nullptr) {
    char* text = nullptr;
    long n = BIO_get_mem_data(out, &text);
    if (n > 0) pem_.append(text, static_cast<size_t>(n));
    BIO_free(out);
  }
  BIO_free(in);
  return added;
}

}  // namespace moonquill::agent::http
