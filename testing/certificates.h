// Certificates made at test time with OpenSSL, for the HTTPS stand-in and
// the TLS tests of the API client: a test CA with a leaf for 127.0.0.1 and
// localhost, a leaf from another CA, an expired leaf, a leaf for another
// host name and one for the name tests give a service behind a proxy. Nothing here is a built-in key: every run makes new ones.
//
// Thread safety: MakeTestCertificates may run on any thread; the result is
// a plain value.
#pragma once

#include <string>

#include "base/error.h"

namespace moonquill::testing {

// PEM files of one certificate and its private key.
struct CertFiles {
  std::string cert;
  std::string key;
};

// A host name no resolver knows, for a service that a test reaches only
// through its own proxy (testing/connect_proxy.h).
inline constexpr char kProxiedServiceHost[] = "api.moonquill.test";

struct TestCertificates {
  std::string ca;        // the test CA's certificate (PEM), the root tests trust
  std::string other_ca;  // a second CA that nobody trusts
  CertFiles leaf;        // from `ca`, for IP 127.0.0.1 and DNS localhost
  CertFiles other_leaf;  // from `other_ca`, same names
  CertFiles expired;     // from `ca`, same names, validity ended yesterday
  CertFiles wrong_host;  // from `ca`, only for wrong-host.invalid
  CertFiles proxied;     // from `ca`, only for kProxiedServiceHost
};

// Writes every file into `dir` (which must exist).
Result<TestCertificates> MakeTestCertificates(const std::string& dir);

}  // namespace moonquill::testing
