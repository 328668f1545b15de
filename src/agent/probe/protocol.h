// The probe protocol's texts: the probe's header block and its parsed form
// Request, the agent's answers (Response and its three kinds) and the
// client-side parser of an answer line.
//
// Thread safety: a Request belongs to the task that drives its connection
// (ID() fills a cache). Responses are immutable and may be shared. The
// parser table behind NewRequest is built once and only read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/log/log.h"
#include "base/error.h"
#include "url/url.h"

namespace moonquill::agent::probe {

using ProtocolVersion = std::string;
inline constexpr std::string_view kProtocolMoonquill = "moonquill";

// Limits on what a peer may send. Going past one is a clear error.
inline constexpr size_t kMaxHeaderLineSize = 1 << 20;      // one header line
inline constexpr size_t kMaxHeaderLines = 4096;            // lines of one header block
inline constexpr size_t kMaxHeaderBlockSize = 2 << 20;     // one header block, all lines
// The header blocks of every request not yet checked, together: read, or
// waiting for their profile before their signature is checked. The first
// kHeaderBytesFree of each block do not count, so that a real probe's block
// (a few KiB) is read however much other peers hold: in all, at most
// kMaxHeaderBytesHeld plus kHeaderBytesFree per connection.
inline constexpr size_t kMaxHeaderBytesHeld = size_t{64} << 20;
inline constexpr size_t kHeaderBytesFree = size_t{8} << 10;
// The refusals whose peers have not taken them yet, together, with the
// same free part each. Apart from the header blocks: what peers leave
// unread never takes the room a probe that reads its answers needs for
// its own block.
inline constexpr size_t kMaxRefusalBytesHeld = size_t{64} << 20;
inline constexpr size_t kMaxYamlSize = 1 << 20;            // project YAML, decoded
inline constexpr size_t kMaxSampleSize = size_t{512} << 20;  // one sample

extern const Error kUnknownProtocol;        // "Unknown protocol"
extern const Error kTooManyHeaderLines;     // "too many header lines"
extern const Error kYamlSizeMissing;        // "Moonquill-Yaml-Size header missing"

class Request {
 public:
  // The short id that starts every message about this request.
  const std::string& ID();

  // The first language of `languages` (the specification's order) that
  // some feature names as "<language>-..."; "" when none.
  std::string Language(const std::vector<std::string>& languages) const;
  bool hasFeature(std::string_view name) const;
  bool isLanguage(std::string_view language) const;

  // `agentIds` split at ","; an absent key gives one empty entry.
  std::vector<std::string> AgentIDs() const;
  // `agentIds` as given: AgentIDs() joined by ",".
  std::string AgentIDsText() const { return GetSigned("agentIds"); }
  // An empty id never matches.
  bool Targets(std::string_view id) const;

  // These decide who may take the profile and where it goes: they are read
  // only from the part of the query that the signature covers.
  std::string ProfileSlot() const { return GetSigned("profileSlot"); }
  std::string CollabToken() const { return GetSigned("collabToken"); }
  std::string Signature() const { return Get("signature"); }
  std::string Expires() const { return GetSigned("expires"); }
  std::string UserID() const { return GetSigned("userId"); }
  std::string ProfileTitle() const { return Get("profile_title"); }
  const std::string& ProbeID() const { return probe_id_; }
  const std::string& ProbeSecret() const { return probe_secret_; }
  const std::string& Signed() const { return verifiable_; }
  const std::vector<std::string>& Features() const { return features_; }
  // A missing, empty or non-integer value counts as 1.
  int64_t AggregSamples() const;
  bool HasConfigYml() const;
  bool HasQuery() const { return query_.has_value(); }
  // The first value of a query key, "" when absent.
  std::string Get(std::string_view key) const;
  // The first value of a key within the signed part, "" when absent.
  std::string GetSigned(std::string_view key) const;

  // Decodes `config_yml` (standard base64 of a gzip stream) into *yaml; what
  // was read is kept also on failure. Logs as it goes.
  Error ReadConfigYml(std::string* yaml, log::Logger& logger) const;

  ProtocolVersion Version;
  bool Upload = false;
  bool ExpectYaml = false;
  bool SendTimespan = false;

 private:
  friend Result<Request> NewRequest(const std::vector<std::string>& lines);
  friend struct RequestParsers;

  std::optional<url::Values> query_;
  url::Values signed_query_;
  std::string verifiable_;
  std::string id_;
  std::string probe_id_;
  std::string probe_secret_;
  std::vector<std::string> features_;
};

// Parses trimmed header lines.
Result<Request> NewRequest(const std::vector<std::string>& lines);

// The signed part of a raw query text; std::nullopt when the query has no
// "signature=".
std::optional<std::string> SignedPart(std::string_view query);

// The short id for a signature: three hex digits of its SHA-1 and the time.
std::string ShortID(std::string_view signature);

// An agent answer.
class Response {
 public:
  virtual ~Response() = default;
  virtual bool IsAborted() const = 0;
  virtual bool IsError() const = 0;
  // The text after "Moonquill-<kind>: ", line end included.
  virtual std::string String() const = 0;
  // "Moonquill-Error: " or "Moonquill-Response: " followed by String().
  std::string Line() const;
};

class ResponseContinue final : public Response {
 public:
  ResponseContinue(bool cont, int progress, bool feature_yml = false, bool first_sample = false)
      : Continue(cont), Progress(progress), FeatureYml(feature_yml), FirstSample(first_sample) {}
  bool IsAborted() const override { return false; }
  bool IsError() const override { return false; }
  std::string String() const override;

  bool Continue;
  int Progress;
  bool FeatureYml;
  bool FirstSample;
};

class ResponseAborted final : public Response {
 public:
  bool IsAborted() const override { return true; }
  bool IsError() const override { return false; }
  std::string String() const override { return "continue=false\n"; }
};

class ResponseError final : public Response {
 public:
  ResponseError(int code, std::string message) : Code(code), Message(std::move(message)) {}
  bool IsAborted() const override { return true; }
  bool IsError() const override { return true; }
  std::string String() const override;

  int Code;
  std::string Message;
};

using ResponsePtr = std::shared_ptr<const Response>;

// The client's parser of an answer line.
Result<ResponsePtr> NewResponse(std::string_view line);

// Bounded gzip decompression of a whole stream.
Error Gunzip(std::string_view in, std::string* out, size_t max);
// Standard base64 with line ends skipped.
Result<std::string> DecodeStdBase64(std::string_view in);

}  // namespace moonquill::agent::probe
