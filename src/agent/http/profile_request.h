// ProfileRequest: one finished profile ready to upload.
//
// Built by the agent's aggregation, queued on the agent's queue of finished
// profiles and posted once: PostProfile drains `body`.
//
// Thread safety: a ProfileRequest is a plain value used by one task at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace moonquill::agent::http {

struct ProfileRequest {
  std::string slot;         // profile slot id from the query; one URL path segment
  std::string collabToken;  // collaboration token from the query
  std::string signature;    // the query's signature
  std::string userID;       // user id from the query
  std::string expires;      // expiry, Unix seconds as the query carried it
  std::string probeID;      // the probe's id from its auth line, may be empty
  std::string probeSecret;  // the probe's secret from its auth line, may be empty
  std::string queryString;  // the signed part of the probe query
  std::vector<std::string> serverIDs;  // the agent ids the profile is meant for
  std::string body;         // the profile in the native text format
  std::string yaml;         // the project YAML as the probe sent it, may be empty

  const std::vector<std::string>& ServerIDs() const { return serverIDs; }

  // Reads up to `n` unread bytes of `body` into `buf`; 0 once drained.
  size_t Read(char* buf, size_t n);
  // The bytes of `body` not yet read.
  std::string_view Unread() const { return std::string_view(body).substr(std::min(read_, body.size())); }
  // Marks the whole body as read and frees it.
  void Drain();

 private:
  size_t read_ = 0;
};

}  // namespace moonquill::agent::http
