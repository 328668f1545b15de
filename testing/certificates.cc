/*
 * Generates fresh P-256 certificates with OpenSSL and writes each certificate and its key as PEM
 * files. There are two self-signed CAs and five leaves: four from the first CA and one from the
 * second. The leaves differ in issuer, validity window or subject alternative names, so that TLS
 * tests meet specific verification failures. Make builds and signs one certificate, AddExtension
 * attaches each v3 extension in its issuer's context, and Write stores the pair. Every certificate
 * is made before any file is written, so a generation error writes nothing.
 */
#include "testing/certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace moonquill::testing {

namespace {

// Deleters for unique_ptr, so keys and certificates are freed on every early error return.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A certificate with its own key; the key of an Issued used as an issuer signs the certificates
// made from it.
struct Issued {
  Key key;
  Cert cert;
};

// Seconds in a day, the unit for the validity offsets that X509_gmtime_adj applies relative to
// now.
constexpr long kDay = 24 * 3600;

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // No config database is used, and setting both issuer and subject lets "hash" and "keyid:always"
  // derive the key identifiers from their public keys.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the built extension is freed whether or not the add succeeded.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `cn`, signed by `issuer` (self-signed when null).
Result<Issued> Make(const char* cn, const Issued* issuer, bool is_ca, const char* san, long not_before,
                    long not_after) {
  // Serial numbers count up across calls in the process, so the certificates of one run each get a
  // different serial.
  static long serial = 1;
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  if (!out.key || !out.cert) return Error("cannot make a test key");
  X509* c = out.cert.get();
  // Version value 2 is X.509 v3, since the field counts from zero.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Offsets are relative to the current time; the expired leaf, for example, runs from now minus
  // two days to now minus one day.
  X509_gmtime_adj(X509_getm_notBefore(c), not_before);
  X509_gmtime_adj(X509_getm_notAfter(c), not_after);
  X509_set_pubkey(c, out.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Moonquill tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer, the certificate names itself as issuer and is signed with its own key.
  X509* issuer_cert = issuer ? issuer->cert.get() : c;
  EVP_PKEY* issuer_key = issuer ? issuer->key.get() : out.key.get();
  X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
  // CAs get critical CA:TRUE with keyCertSign and cRLSign. Leaves get CA:FALSE, digitalSignature
  // and keyEncipherment, plus serverAuth. The authority key identifier is added only under a
  // separate issuer, and SAN only when one is given. The && chain stops at the first extension
  // that fails.
  bool ok = AddExtension(c, issuer_cert, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE") &&
            AddExtension(c, issuer_cert, NID_key_usage,
                         is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment") &&
            AddExtension(c, issuer_cert, NID_subject_key_identifier, "hash") &&
            (issuer == nullptr || AddExtension(c, issuer_cert, NID_authority_key_identifier, "keyid:always")) &&
            (is_ca || AddExtension(c, issuer_cert, NID_ext_key_usage, "serverAuth")) &&
            (san == nullptr || AddExtension(c, issuer_cert, NID_subject_alt_name, san));
  if (!ok) return Error("cannot add a certificate extension");
  // X509_sign returns the signature length, so 0 means failure.
  if (X509_sign(c, issuer_key, EVP_sha256()) == 0) return Error("cannot sign a test certificate");
  return out;
}

Error WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Error("cannot write " + path);
  // A non-null cert writes the certificate; otherwise the private key is written without a cipher,
  // so it has no passphrase.
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose is checked as well, since buffered data may fail to reach the file only when it is
  // closed.
  ok = std::fclose(f) == 0 && ok;
  return ok ? Error() : Error("cannot write " + path);
}

Result<CertFiles> Write(const std::string& dir, const std::string& name, const Issued& issued) {
  // The paths are <dir>/<name>.crt and <dir>/<name>.key; for example, name "ca" in /tmp/x gives
  // /tmp/x/ca.crt.
  CertFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  if (Error err = WritePem(files.cert, issued.cert.get(), nullptr)) return err;
  if (Error err = WritePem(files.key, nullptr, issued.key.get())) return err;
  return files;
}

}  // namespace

Result<TestCertificates> MakeTestCertificates(const std::string& dir) {
  // Shared SAN list of the leaf, other_leaf and expired certificates, so the three differ only in
  // issuer or validity.
  const char* names = "IP:127.0.0.1,DNS:localhost";
  auto ca = Make("Moonquill test CA", nullptr, true, nullptr, -kDay, 30 * kDay);
  if (!ca.ok()) return ca.error();
  auto other_ca = Make("Moonquill untrusted CA", nullptr, true, nullptr, -kDay, 30 * kDay);
  if (!other_ca.ok()) return other_ca.error();
  // &*ca points into the Result, which outlives every leaf signed with it.
  auto leaf = Make("127.0.0.1", &*ca, false, names, -kDay, 30 * kDay);
  auto other_leaf = Make("127.0.0.1", &*other_ca, false, names, -kDay, 30 * kDay);
  auto expired = Make("127.0.0.1", &*ca, false, names, -2 * kDay, -kDay);
  auto wrong_host = Make("wrong-host.invalid", &*ca, false, "DNS:wrong-host.invalid", -kDay, 30 * kDay);
  const std::string proxied_name = std::string("DNS:") + kProxiedServiceHost;
  auto proxied = Make(kProxiedServiceHost, &*ca, false, proxied_name.c_str(), -kDay, 30 * kDay);
  // Leaf results are checked only after all are made, returning the first error in list order.
  for (const auto* r : {&leaf, &other_leaf, &expired, &wrong_host, &proxied}) {
    if (!r->ok()) return r->error();
  }
  TestCertificates out;
  auto ca_files = Write(dir, "ca", *ca);
  auto other_ca_files = Write(dir, "other-ca", *other_ca);
  auto leaf_files = Write(dir, "leaf", *leaf);
  auto other_leaf_files = Write(dir, "other-leaf", *other_leaf);
  auto expired_files = Write(dir, "expired", *expired);
  auto wrong_host_files = Write(dir, "wrong-host", *wrong_host);
  auto proxied_files = Write(dir, "proxied", *proxied);
  for (const auto* r : {&ca_files, &other_ca_files, &leaf_files, &other_leaf_files, &expired_files, &wrong_host_files,
                        &proxied_files}) {
    if (!r->ok()) return r->error();
  }
  // For the CAs only the certificate path is returned, though their key files are written too.
  out.ca = ca_files->cert;
  out.other_ca = other_ca_files->cert;
  out.leaf = *leaf_files;
  out.other_leaf = *other_leaf_files;
  out.expired = *expired_files;
  out.wrong_host = *wrong_host_files;
  out.proxied = *proxied_files;
  return out;
}

}  // namespace moonquill::testing
