// The TLS fallback of the API client: when the system store cannot be
// loaded, or does not know the authority that signed the service's
// certificate, the transport is switched for good to the roots of the
// fallback bundle and the request is sent once more. Any other TLS failure
// (an expired certificate, a wrong host name) is returned as it is, and
// verification is never switched off.
//
// The bundle is a PEM file read when the fallback first happens; its path
// is the build setting MOONQUILL_FALLBACK_CA_BUNDLE.
//
// Thread safety: RoundTrip may run on several threads at once. The switch
// happens once, under a lock held from the test for existing TLS settings
// to their installation.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agent/http/curl_transport.h"
#include "agent/http/message.h"
#include "agent/log/log.h"

namespace moonquill::agent::http {

// The path built in; the default is Debian's bundle.
const std::string& DefaultFallbackBundlePath();

class AdaptiveTLSRoundTripper final : public Transport {
 public:
  AdaptiveTLSRoundTripper(std::shared_ptr<CurlTransport> transport, log::Logger& logger,
                          std::string bundle_path = DefaultFallbackBundlePath());

  Result<Response> RoundTrip(const Request& request) override;

 private:
  std::shared_ptr<CurlTransport> transport_;
  log::Logger& logger_;
  const std::string bundle_path_;
  std::mutex mu_;
};

}  // namespace moonquill::agent::http
