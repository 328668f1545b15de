#include "agent/http/tls_fallback.h"

#include <fstream>
#include <sstream>

#ifndef MOONQUILL_FALLBACK_CA_BUNDLE
#define MOONQUILL_FALLBACK_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"
#endif

namespace moonquill::agent::http {

namespace {

// The bundle is a public root list; anything larger is not one.
constexpr std::streamsize kMaxBundleBytes = 16 << 20;

std::string ReadBundle(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string text(static_cast<size_t>(kMaxBundleBytes), '\0');
  in.read(text.data(), kMaxBundleBytes);
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace

const std::string& DefaultFallbackBundlePath() {
  static const std::string* path = new std::string(MOONQUILL_FALLBACK_CA_BUNDLE);
  return *path;
}

AdaptiveTLSRoundTripper::AdaptiveTLSRoundTripper(std::shared_ptr<CurlTransport> transport, log::Logger& logger,
                                                 std::string bundle_path)
    : transport_(std::move(transport)), logger_(logger), bundle_path_(std::move(bundle_path)) {}

Result<Response> AdaptiveTLSRoundTripper::RoundTrip(const Request& request) {
  bool had_settings = transport_->HasTLSSettings();
  Result<Response> first = transport_->RoundTrip(request);
  if (first.ok() || had_settings) return first;

  std::lock_guard lock(mu_);
  if (transport_->HasTLSSettings()) {
    // Another request switched the roots while this one was on its way with
    // the old ones: one more try with the new roots, no second switch.
    if (Is(first.error(), kErrSystemRootsUnavailable) || Is(first.error(), kErrUnknownAuthority)) {
      return transport_->RoundTrip(request);
    }
    return first;
  }
  if (Is(first.error(), kErrSystemRootsUnavailable)) {
    logger_.Warning("Unable to find or access your system root Certificate Authorities, fallbacking on embedded ones.");
  } else if (Is(first.error(), kErrUnknownAuthority)) {
    logger_.Warning("Unable to verify certificate because of Unknown Authority, fallbacking on embedded Certificate Authorities.");
  } else {
    return first;
  }
  auto pool = std::make_shared<CertPool>();
  if (!pool->AppendCertsFromPEM(ReadBundle(bundle_path_))) {
    logger_.Error("No certificates found in my embedded database.");
    return first;
  }
  transport_->SetRootPool(std::move(pool));
  logger_.Debug("HTTP Transport reconfigured with embedded CA roots, retrying.");
  return transport_->RoundTrip(request);
}

}  // namespace moonquill::agent::http
