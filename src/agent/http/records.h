// The records in which the service's JSON answers are decoded, with the
// operations the command-line client shows them through.
//
// Decoding follows the rules of base/json.h: keys match fields in any
// letter case, unknown keys are ignored, an absent key leaves the zero
// value, and fields that may be absent are std::optional (none when the key
// is missing or null). Each record has a Read function for a JSON value and
// the answers have a Decode function for a whole body.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/http/display.h"
#include "base/error.h"
#include "base/json.h"

namespace moonquill::agent::http {

// The deepest answer the decoders accept (they parse within
// kAnswerLimits). Records keep whole JSON values (Array), and copying one
// recurses once per level; the service's answers are a few levels deep.
inline constexpr int kMaxRecordDepth = kMaxAnswerDepth;

// A JSON value that is either a list or an object.
class Array {
 public:
  // A list first; if that fails, an object (whose failure is the result).
  Error UnmarshalJSON(std::string_view bytes);
  // The same from a parsed value (JSON null is a list).
  Error Set(const Json& value, const std::string& path = "");

  bool IsMap() const { return is_map_; }
  bool IsSlice() const { return is_slice_; }
  // Object: its number of keys; otherwise the list's length.
  size_t Len() const;
  // Object: its keys in byte order; a list: none.
  std::vector<std::string> Keys() const;
  bool HasKey(std::string_view name) const;
  // The member of an object; nullptr when absent or for a list.
  const Json* Find(std::string_view name) const;
  // A text value, else "".
  std::string GetString(std::string_view name) const;
  // An integer, or a floating-point value truncated toward zero, else 0.
  int64_t GetInt(std::string_view name) const;
  // A number, else 0.
  double GetFloat(std::string_view name) const;
  // Store under the name; no effect on a list. A value never decoded
  // becomes an object.
  void SetString(const std::string& name, std::string value);
  void SetInt(const std::string& name, int64_t value);
  void SetFloat(const std::string& name, double value);

  const Json& list() const { return s_; }
  const Json& object() const { return m_; }

 private:
  bool Writable();

  bool is_slice_ = false;
  bool is_map_ = false;
  Json s_ = Json::array();
  Json m_ = Json::object();
};

// Metric name ("ct", "wt", "cpu", "io", "pmu", "nw", "rq") to number.
class ProfileCosts : public Array {
 public:
  // "n/a" without "ct"; else its short decimal form then `suffix`, trimmed.
  std::string GetCount(std::string_view suffix) const;
  std::string GetMemory(std::string_view name) const;
  // "" when absent or 0; "+" only above 0.
  std::string GetMemoryForComparison(std::string_view name) const;
  std::string GetTime(std::string_view name) const;
  // "" when absent; "+" at 0 and above.
  std::string GetTimeForComparison(std::string_view name) const;
  // this[key] += other[key] for every key of an object `other`.
  void Add(const ProfileCosts& other);
};

using Layers = std::map<std::string, std::string>;
using ProfileArgs = std::map<std::string, std::map<std::string, ProfileCosts>>;
using LinksMap = std::map<std::string, std::map<std::string, std::string>>;

// The sum of the costs of every argument whose key's layer is "http.requests"
// (Network) or "sql.queries" (DbQueries).
ProfileCosts Network(const ProfileArgs& args, const Layers& layers);
ProfileCosts DbQueries(const ProfileArgs& args, const Layers& layers);

bool HasLink(const LinksMap& links, std::string_view name);
// The link's "href", "" when absent.
std::string GetLink(const LinksMap& links, std::string_view name);

// An optional point in time; JSON form "2017-03-28T09:34:20+0000".
struct Time {
  bool set = false;
  int64_t unix_seconds = 0;
  int64_t nanos = 0;
  int offset_seconds = 0;  // the zone offset it was given with

  static Result<Time> Parse(std::string_view text);
  // The JSON text form (without quotes); "" when unset.
  std::string String() const;
};

struct ProfileStatus {
  std::string Name;
  std::string FailureReason;
  Time UpdatedAt;
};
using BuildStatus = ProfileStatus;

struct ProfileReportTest {
  std::string Name;
  std::string State;
  bool IsErrored() const { return State == "errored"; }
  bool IsFailed() const { return State == "failed"; }
  bool IsSuccessful() const { return State == "successful"; }
};

struct ProfileReport {
  std::string State;
  std::vector<ProfileReportTest> Tests;
  bool IsErrored() const { return State == "errored"; }
  bool IsFailed() const { return State == "failed"; }
  bool IsSuccessful() const { return State == "successful"; }
  // The state with each word's first letter in upper case.
  std::string String() const;
  // "1 errored, 2 failing tests"; "" without such tests.
  std::string DisplaySummary() const;
};

struct Profile {
  LinksMap Links;
  std::string ID;
  std::string Label;
  ProfileStatus Status;
  Time CreatedAt;
  Time UpdatedAt;
  ProfileCosts Envelopes;
  std::optional<ProfileCosts> Deltas;
  ProfileArgs Args;
  std::optional<ProfileReport> Report;
  std::optional<ProfileReport> RecommendationReport;
  http::Layers Layers;

  ProfileCosts Network() const { return http::Network(Args, Layers); }
  ProfileCosts DbQueries() const { return http::DbQueries(Args, Layers); }
  std::string GraphURL() const { return GetLink(Links, "graph_url"); }
  // "n/a", "none", "n/s" or "+12.5%".
  std::string GetChangeAsPercent(std::string_view name) const;
};

struct ProfileSlotMetadata {
  std::optional<ProfileStatus> Status;
  std::optional<Array> Metadata;
  std::string ProfileTitle() const;
};

inline constexpr std::string_view kNoReferenceID = "00000000-0000-0000-0000-000000000000";

struct ProfileSlot : Profile {
  bool Empty = false;
  int64_t Number = 0;
  std::string URL;
  std::string FailureReason;
  std::optional<ProfileSlotMetadata> Metadata;

  // "#3. Untitled".
  std::string String() const;
  bool IsNoReference() const { return ID == kNoReferenceID; }
  bool IsForNewReference() const { return Empty && ID != kNoReferenceID; }
  std::string Title() const;
};

struct CollabToken {
  std::string CollabToken;
  std::string Name;
  std::string Type;
  std::vector<std::string> SearchIdentifiers;
  std::vector<ProfileSlot> ProfileSlots;

  std::string Title() const { return IsPersonal() ? "Yours" : Name; }
  bool IsPersonal() const { return Type == "personal" || Name.empty(); }
  bool MatchSearch(std::string_view text) const;
};

struct CollabTokens {
  std::vector<CollabToken> CollabTokens;
};

struct Agent {
  std::string Id;
  std::string Token;
};

struct Agents {
  std::vector<Agent> Agents;
  // The first agent with this id; nullptr when none.
  const Agent* Get(std::string_view id) const;
};

struct BuildReport {
  std::string State;
};

struct Build {
  // The answer.
  std::string UUID;
  std::optional<BuildStatus> Status;
  LinksMap Links;
  std::optional<BuildReport> Report;
  int64_t Progression = 0;
  // The input, sent as a form.
  std::string Endpoint;
  std::string Env;
  std::string Title;
  std::string ExternalID;
  std::string ExternalParentID;
  std::string ExternalUrl;
  std::string HttpUsername;
  std::string HttpPassword;
  std::string Ip;
  bool SslNoVerify = false;
  std::map<std::string, std::string> Metadata;
};

// Decoders of JSON values, for records that hold these.
Error ReadArray(const Json& v, Array* out, const std::string& path);
Error ReadProfileCosts(const Json& v, ProfileCosts* out, const std::string& path);
Error ReadLinksMap(const Json& v, LinksMap* out, const std::string& path);
Error ReadTime(const Json& v, Time* out, const std::string& path);
Error ReadProfileStatus(const Json& v, ProfileStatus* out, const std::string& path);
Error ReadProfileReport(const Json& v, ProfileReport* out, const std::string& path);
Error ReadProfile(const Json& v, Profile* out, const std::string& path);
Error ReadProfileSlot(const Json& v, ProfileSlot* out, const std::string& path);
Error ReadCollabToken(const Json& v, CollabToken* out, const std::string& path);
Error ReadCollabTokens(const Json& v, CollabTokens* out, const std::string& path);
Error ReadAgents(const Json& v, Agents* out, const std::string& path);
Error ReadBuild(const Json& v, Build* out, const std::string& path);

// Decoders of whole answers: a body that is not JSON, or a value of the
// wrong kind, is an error; keys present replace the record's values.
Error DecodeProfile(std::string_view body, Profile* out);
Error DecodeProfileSlot(std::string_view body, ProfileSlot* out);
Error DecodeCollabTokens(std::string_view body, CollabTokens* out);
Error DecodeAgents(std::string_view body, Agents* out);
Error DecodeBuild(std::string_view body, Build* out);

}  // namespace moonquill::agent::http
