// A pool of trusted root certificates built from PEM text: the roots of a
// client given a CA file, and the fallback bundle.
//
// Thread safety: build it on one thread, then share it as
// std::shared_ptr<const CertPool>; const members may be used concurrently.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace moonquill::agent::http {

class CertPool {
 public:
  // Adds every certificate of the PEM text; blocks of another type and
  // blocks that do not parse are skipped. True when at least one was added.
  bool AppendCertsFromPEM(std::string_view pem);

  size_t size() const { return count_; }
  // The certificates added, re-encoded as PEM.
  const std::string& pem() const { return pem_; }

 private:
  std::string pem_;
  size_t count_ = 0;
};

}  // namespace moonquill::agent::http
