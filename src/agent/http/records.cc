/*
 * Decodes the service's JSON answers into the records of records.h and implements their display
 * helpers. Small factories wrap a pointer to one record field in a JsonFieldFn. Each Read function
 * chains these on a JsonRecord by JSON key and then calls Decode. The Decode functions parse a
 * whole body within kAnswerLimits and pass the root to a Read function with an empty path. Array
 * keeps a JSON list or object whole, ProfileCosts sums and formats metrics on top of it, and Time
 * parses and prints one fixed layout with its own civil-date arithmetic.
 */
#include "agent/http/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace moonquill::agent::http {

namespace {

using Field = JsonFieldFn;

// Each factory captures the destination pointer, so the record must outlive the JsonRecord that
// calls the returned function; `p` is the JSON path handed on to the decoder.
Field Text(std::string* out) {
  return [out](const Json& v, const std::string& p) { return DecodeText(v, out, p); };
}
Field Bool(bool* out) {
  return [out](const Json& v, const std::string& p) { return DecodeBool(v, out, p); };
}
Field Int(int64_t* out) {
  return [out](const Json& v, const std::string& p) { return DecodeInt(v, out, p); };
}
// With adapts any Read function, so nested records decode through the same JsonRecord chain;
// Optional and List do the same for std::optional and std::vector fields.
template <typename T>
Field With(T* out, Error (*read)(const Json&, T*, const std::string&)) {
  return [out, read](const Json& v, const std::string& p) { return read(v, out, p); };
}
template <typename T>
Field Optional(std::optional<T>* out, Error (*read)(const Json&, T*, const std::string&)) {
  return [out, read](const Json& v, const std::string& p) {
    return DecodeOptional<T>(v, out, p, read);
  };
}
template <typename T>
Field List(std::vector<T>* out, Error (*read)(const Json&, T*, const std::string&)) {
  return [out, read](const Json& v, const std::string& p) { return DecodeList<T>(v, out, p, read); };
}
Field TextMap(std::map<std::string, std::string>* out) {
  return [out](const Json& v, const std::string& p) { return DecodeMap<std::string>(v, out, p, DecodeText); };
}

Error ReadLayers(const Json& v, Layers* out, const std::string& path) {
  return DecodeMap<std::string>(v, out, path, DecodeText);
}

Error ReadCostsByArgument(const Json& v, std::map<std::string, ProfileCosts>* out, const std::string& path) {
  return DecodeMap<ProfileCosts>(v, out, path, ReadProfileCosts);
}

// An empty JSON array clears the map instead of reaching DecodeMap, which is given the object
// form: argument key, then value, then costs.
Error ReadProfileArgs(const Json& v, ProfileArgs* out, const std::string& path) {
  // The service writes an empty set of arguments as an empty list.
  if (v.is_array() && v.empty()) {
    out->clear();
    return {};
  }
  return DecodeMap<std::map<std::string, ProfileCosts>>(v, out, path, ReadCostsByArgument);
}

Error ReadReportTest(const Json& v, ProfileReportTest* out, const std::string& path) {
  return JsonRecord().Field("name", Text(&out->Name)).Field("state", Text(&out->State)).Decode(v, path);
}

Error ReadBuildReport(const Json& v, BuildReport* out, const std::string& path) {
  return JsonRecord().Field("state", Text(&out->State)).Decode(v, path);
}

// "Metadata" here and "metadata" in ReadProfileSlot both match either case, since keys match
// without regard to case.
Error ReadSlotMetadata(const Json& v, ProfileSlotMetadata* out, const std::string& path) {
  return JsonRecord()
      .Field("status", Optional(&out->Status, ReadProfileStatus))
      .Field("Metadata", Optional(&out->Metadata, ReadArray))
      .Decode(v, path);
}

Error ReadAgent(const Json& v, Agent* out, const std::string& path) {
  return JsonRecord().Field("agentId", Text(&out->Id)).Field("agentToken", Text(&out->Token)).Decode(v, path);
}

// Shared by ReadProfile and ReadProfileSlot, so a slot decodes every Profile key plus its own; it
// returns `r` so the caller can chain more fields. "delta" is optional, which leaves Deltas empty
// when absent; GetChangeAsPercent depends on that.
JsonRecord& ProfileFields(JsonRecord& r, Profile* out) {
  return r.Field("_links", With(&out->Links, ReadLinksMap))
      .Field("id", Text(&out->ID))
      .Field("label", Text(&out->Label))
      .Field("status", With(&out->Status, ReadProfileStatus))
      .Field("created_at", With(&out->CreatedAt, ReadTime))
      .Field("updated_at", With(&out->UpdatedAt, ReadTime))
      .Field("envelope", With(&out->Envelopes, ReadProfileCosts))
      .Field("delta", Optional(&out->Deltas, ReadProfileCosts))
      .Field("arguments", With(&out->Args, ReadProfileArgs))
      .Field("report", Optional(&out->Report, ReadProfileReport))
      .Field("recommendations", Optional(&out->RecommendationReport, ReadProfileReport))
      .Field("layers", With(&out->Layers, ReadLayers));
}

// A parse failure is returned unchanged; the root value gets the empty path.
template <typename T>
Error DecodeBody(std::string_view body, T* out, Error (*read)(const Json&, T*, const std::string&)) {
  auto doc = ParseJson(body, kAnswerLimits);
  if (!doc.ok()) return doc.error();
  return read(*doc, out, "");
}

// The bounds check comes first, so a short string fails instead of being read past its end.
bool Digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}
// Assumes Digits already passed for the same range; callers pass at most 9 digits, which fits in
// an int.
int Num(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Treats March as the first month so the leap day falls at the end of a year, and counts in
  // 400-year eras of 146097 days with floor division for negative years. For 1970-01-01: y=1969,
  // era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: day 0 gives 1970, 1, 1, and -1 gives 1969, 12, 31.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// `m` must be 1 to 12; Parse checks the month before calling. Gregorian rule: 2000 has 29 February
// days and 1900 has 28.
int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Used only in Parse's error text.
constexpr char kTimeLayout[] = "2006-01-02T15:04:05-0700";

}  // namespace

// ---- Array

Error Array::Set(const Json& value, const std::string& path) {
  // Null becomes an empty list. Both flags and both stores are reset, so a second Set can switch
  // an object to a list or back.
  if (value.is_null() || value.is_array()) {
    is_slice_ = true;
    is_map_ = false;
    s_ = value.is_null() ? Json::array() : value;
    m_ = Json::object();
    return {};
  }
  if (value.is_object()) {
    is_map_ = true;
    is_slice_ = false;
    m_ = value;
    s_ = Json::array();
    return {};
  }
  // Scalars are rejected, with "object" as the expected kind.
  return JsonTypeError(value, path, "object");
}

Error Array::UnmarshalJSON(std::string_view bytes) {
  auto doc = ParseJson(bytes, kAnswerLimits);
  if (!doc.ok()) return doc.error();
  return Set(*doc);
}

size_t Array::Len() const { return is_map_ ? m_.size() : s_.size(); }

// Sorted and deduplicated, so the order is byte order whatever the Json object's iteration order.
std::vector<std::string> Array::Keys() const {
  std::vector<std::string> keys;
  if (!is_map_) return keys;
  for (auto it = m_.begin(); it != m_.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

const Json* Array::Find(std::string_view name) const {
  if (!is_map_) return nullptr;
  auto it = m_.find(std::string(name));
  return it == m_.end() ? nullptr : &*it;
}

bool Array::HasKey(std::string_view name) const { return Find(name) != nullptr; }

std::string Array::GetString(std::string_view name) const {
  const Json* v = Find(name);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// A float is truncated toward zero (3.9 gives 3, -3.9 gives -3). NaN and values beyond about
// ±9.2e18 give 0, because the cast to int64_t would be undefined there; NaN fails both
// comparisons.
int64_t Array::GetInt(std::string_view name) const {
  const Json* v = Find(name);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    if (!(d >= -9.2e18 && d <= 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

double Array::GetFloat(std::string_view name) const {
  const Json* v = Find(name);
  return v && v->is_number() ? v->get<double>() : 0;
}

// A list refuses writes. An Array never decoded, with neither flag set, becomes an object here, so
// setters work on a default-constructed value.
bool Array::Writable() {
  if (is_slice_) return false;
  is_map_ = true;
  return true;
}

void Array::SetString(const std::string& name, std::string value) {
  if (Writable()) m_[name] = std::move(value);
}
void Array::SetInt(const std::string& name, int64_t value) {
  if (Writable()) m_[name] = value;
}
void Array::SetFloat(const std::string& name, double value) {
  if (Writable()) m_[name] = value;
}

// ---- ProfileCosts

std::string ProfileCosts::GetCount(std::string_view suffix) const {
  // Always reads "ct", whatever the caller shows. The trim removes surrounding spaces, such as
  // those left by an empty or space-led suffix.
  if (!HasKey("ct")) return "n/a";
  return std::string(TrimSpace(ShortDecimal(GetFloat("ct")) + std::string(suffix)));
}

std::string ProfileCosts::GetMemory(std::string_view name) const {
  if (!HasKey(name)) return "n/a";
  return ByteSize(GetFloat(name)).String();
}

// Zero or absent shows nothing, so unchanged metrics stay blank; only positive values get "+", and
// negative ones rely on ByteSize's own output.
std::string ProfileCosts::GetMemoryForComparison(std::string_view name) const {
  if (!HasKey(name)) return "";
  double v = GetFloat(name);
  if (v == 0) return "";
  return (v > 0 ? "+" : "") + ByteSize(v).String();
}

std::string ProfileCosts::GetTime(std::string_view name) const {
  if (!HasKey(name)) return "n/a";
  return MicrosecondDuration(GetFloat(name)).String();
}

// Unlike the memory form, 0 is shown, as "+" followed by the formatted zero duration.
std::string ProfileCosts::GetTimeForComparison(std::string_view name) const {
  if (!HasKey(name)) return "";
  double v = GetFloat(name);
  return (v >= 0 ? "+" : "") + MicrosecondDuration(v).String();
}

// A list receiver or a non-object `other` is skipped. Missing keys count as 0: {wt:5} plus {wt:2,
// ct:1} gives {wt:7, ct:1}.
void ProfileCosts::Add(const ProfileCosts& other) {
  if (IsSlice() || !other.IsMap()) return;
  for (const std::string& key : other.Keys()) SetFloat(key, GetFloat(key) + other.GetFloat(key));
}

namespace {

// Starts as an explicit empty object, so the result is a map even when nothing matches. Argument
// keys with no layer or another layer are skipped, and the costs of every value of a matching key
// are summed.
ProfileCosts SumLayer(const ProfileArgs& args, const Layers& layers, std::string_view layer) {
  ProfileCosts sum;
  sum.Set(Json::object());
  for (const auto& [key, by_value] : args) {
    auto it = layers.find(key);
    if (it == layers.end() || it->second != layer) continue;
    for (const auto& [value, costs] : by_value) sum.Add(costs);
  }
  return sum;
}

}  // namespace

ProfileCosts Network(const ProfileArgs& args, const Layers& layers) { return SumLayer(args, layers, "http.requests"); }
ProfileCosts DbQueries(const ProfileArgs& args, const Layers& layers) { return SumLayer(args, layers, "sql.queries"); }

bool HasLink(const LinksMap& links, std::string_view name) { return links.count(std::string(name)) != 0; }

// Looks up the link by name, then its "href" attribute; either one missing gives "".
std::string GetLink(const LinksMap& links, std::string_view name) {
  auto it = links.find(std::string(name));
  if (it == links.end()) return "";
  auto href = it->second.find("href");
  return href == it->second.end() ? "" : href->second;
}

// ---- Time

Result<Time> Time::Parse(std::string_view s) {
  // Needs exactly 19 date-time characters, an optional fraction, and a 5-character zone such as
  // "+0200"; "Z" and "+02:00" are rejected. 4-digit years only, and seconds stop at 59.
  auto bad = [&] {
    return Error(fmt::format("parsing time {}: not in the form {}", Quote(s), kTimeLayout));
  };
  // 2006-01-02T15:04:05[.fraction]-0700
  if (!Digits(s, 0, 4) || s.size() < 24 || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' || !Digits(s, 8, 2) ||
      s[10] != 'T' || !Digits(s, 11, 2) || s[13] != ':' || !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2)) {
    return bad();
  }
  size_t at = 19;
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    // The fraction has 1 to 9 digits, scaled to nanoseconds: ".5" gives 500000000.
    size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    size_t n = at - start;
    if (n == 0 || n > 9) return bad();
    nanos = Num(s, start, n);
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  if (at + 5 != s.size() || (s[at] != '+' && s[at] != '-') || !Digits(s, at + 1, 4)) return bad();
  int year = Num(s, 0, 4), month = Num(s, 5, 2), day = Num(s, 8, 2);
  int hour = Num(s, 11, 2), minute = Num(s, 14, 2), second = Num(s, 17, 2);
  int oh = Num(s, at + 1, 2), om = Num(s, at + 3, 2);
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 || second > 59 ||
      om > 59) {
    return bad();
  }
  Time t;
  t.set = true;
  // The wall time is local to the offset, so UTC seconds subtract it: 2017-03-28T09:34:20+0200 has
  // offset 7200, and unix_seconds is the local count minus 7200.
  t.offset_seconds = (s[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  t.unix_seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                   hour * 3600 + minute * 60 + second - t.offset_seconds;
  t.nanos = nanos;
  return t;
}

std::string Time::String() const {
  if (!set) return "";
  // Rebuilds the wall clock in the stored offset, using floor division so local -1 gives day -1
  // and 86399 seconds, that is 1969-12-31T23:59:59. Nanoseconds are not printed.
  int64_t local = unix_seconds + offset_seconds;
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{:02d}{:02d}", y, m, d, secs / 3600, secs / 60 % 60,
                     secs % 60, offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

// ---- Reports and slots

std::string ProfileReport::String() const {
  // Word characters are ASCII letters, digits, '_' and any byte at 0x80 or above. A lowercase
  // ASCII letter at the start or after a non-word character is upper-cased: "not run" gives "Not
  // Run" and "in_progress" gives "In_progress".
  std::string out = State;
  bool start = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    bool word = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
    if (start && u >= 'a' && u <= 'z') c = static_cast<char>(u - 'a' + 'A');
    start = !word;
  }
  return out;
}

// Tests in other states are not counted. The plural "s" needs at least two counted tests: "1
// failing test", "2 errored, 1 successful tests".
std::string ProfileReport::DisplaySummary() const {
  int errored = 0, failed = 0, successful = 0;
  for (const auto& t : Tests) {
    if (t.IsErrored()) ++errored;
    if (t.IsFailed()) ++failed;
    if (t.IsSuccessful()) ++successful;
  }
  if (errored == 0 && failed == 0 && successful == 0) return "";
  std::vector<std::string> parts;
  if (errored > 0) parts.push_back(fmt::format("{} errored", errored));
  if (failed > 0) parts.push_back(fmt::format("{} failing", failed));
  if (successful > 0) parts.push_back(fmt::format("{} successful", successful));
  return fmt::format("{} test{}", fmt::join(parts, ", "), errored + failed + successful >= 2 ? "s" : "");
}

std::string Profile::GetChangeAsPercent(std::string_view name) const {
  if (!Deltas || !Envelopes.HasKey(name) || !Deltas->HasKey(name)) return "n/a";
  double envelope = Envelopes.GetFloat(name);
  double delta = Deltas->GetFloat(name);
  // Nothing before and nothing after: no share to show.
  if (envelope + delta == 0) return "n/a";
  // The delta is taken as a share of envelope plus delta: envelope 80 and delta 20 give +20.0%. An
  // exact 0 is "none", and a magnitude under 1 is "n/s".
  double d = delta / (envelope + delta) * 100;
  if (std::fabs(d) == 0) return "none";
  if (std::fabs(d) < 1) return "n/s";
  return fmt::format("{}{:.1f}%", d >= 0 ? "+" : "", d);
}

std::string ProfileSlotMetadata::ProfileTitle() const {
  if (!Metadata || !Metadata->IsMap()) return "";
  return Metadata->GetString("profile-title");
}

std::string ProfileSlot::Title() const {
  if (!Label.empty()) return Label;
  if (Metadata) {
    std::string title = Metadata->ProfileTitle();
    if (!title.empty()) return title;
  }
  return "Untitled";
}

std::string ProfileSlot::String() const {
  // A no-reference slot shows its Label even when empty; the trim then turns "#3. " into "#3.".
  std::string label = IsNoReference() ? Label : Empty ? "New reference" : Title();
  return std::string(TrimSpace(fmt::format("#{}. {}", Number, label)));
}

// Empty text matches nothing, since find("") would match every name. Identifiers and the token
// must match exactly. The name is lower-cased but the text is not, so text with capitals never
// matches the name.
bool CollabToken::MatchSearch(std::string_view text) const {
  if (text.empty()) return false;
  for (const auto& id : SearchIdentifiers) {
    if (id == text) return true;
  }
  if (CollabToken == text) return true;
  return ToLower(Name).find(text) != std::string::npos;
}

// Linear scan; the pointer stays valid only while Agents is unchanged.
const Agent* Agents::Get(std::string_view id) const {
  for (const auto& a : Agents) {
    if (a.Id == id) return &a;
  }
  return nullptr;
}

// ---- Readers

Error ReadArray(const Json& v, Array* out, const std::string& path) { return out->Set(v, path); }
Error ReadProfileCosts(const Json& v, ProfileCosts* out, const std::string& path) { return out->Set(v, path); }

// Link name to its attributes, each a string such as "href".
Error ReadLinksMap(const Json& v, LinksMap* out, const std::string& path) {
  return DecodeMap<std::map<std::string, std::string>>(
      v, out, path, [](const Json& link, std::map<std::string, std::string>* attrs, const std::string& p) {
        return DecodeMap<std::string>(link, attrs, p, DecodeText);
      });
}

// Null leaves `out` as it was; a parse error carries the text but not the path.
Error ReadTime(const Json& v, Time* out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return JsonTypeError(v, path, "time");
  auto t = Time::Parse(v.get<std::string>());
  if (!t.ok()) return t.error();
  *out = *t;
  return {};
}

Error ReadProfileStatus(const Json& v, ProfileStatus* out, const std::string& path) {
  return JsonRecord()
      .Field("name", Text(&out->Name))
      .Field("failure_reason", Text(&out->FailureReason))
      .Field("updated_at", With(&out->UpdatedAt, ReadTime))
      .Decode(v, path);
}

Error ReadProfileReport(const Json& v, ProfileReport* out, const std::string& path) {
  return JsonRecord().Field("state", Text(&out->State)).Field("tests", List(&out->Tests, ReadReportTest)).Decode(v, path);
}

Error ReadProfile(const Json& v, Profile* out, const std::string& path) {
  JsonRecord r;
  return ProfileFields(r, out).Decode(v, path);
}

// The slot's own keys are added after the shared Profile ones, on the same JsonRecord.
Error ReadProfileSlot(const Json& v, ProfileSlot* out, const std::string& path) {
  JsonRecord r;
  ProfileFields(r, out)
      .Field("empty", Bool(&out->Empty))
      .Field("number", Int(&out->Number))
      .Field("url", Text(&out->URL))
      .Field("failure_reason", Text(&out->FailureReason))
      .Field("metadata", Optional(&out->Metadata, ReadSlotMetadata));
  return r.Decode(v, path);
}

Error ReadCollabToken(const Json& v, CollabToken* out, const std::string& path) {
  return JsonRecord()
      .Field("collabToken", Text(&out->CollabToken))
      .Field("name", Text(&out->Name))
      .Field("type", Text(&out->Type))
      .Field("search_identifiers",
             [out](const Json& j, const std::string& p) { return DecodeList<std::string>(j, &out->SearchIdentifiers, p, DecodeText); })
      .Field("profileSlots", List(&out->ProfileSlots, ReadProfileSlot))
      .Decode(v, path);
}

Error ReadCollabTokens(const Json& v, CollabTokens* out, const std::string& path) {
  return JsonRecord().Field("collabTokens", List(&out->CollabTokens, ReadCollabToken)).Decode(v, path);
}

Error ReadAgents(const Json& v, Agents* out, const std::string& path) {
  return JsonRecord().Field("agents", List(&out->Agents, ReadAgent)).Decode(v, path);
}

// Keys use the Build field names; matching without case also accepts lower-case forms.
Error ReadBuild(const Json& v, Build* out, const std::string& path) {
  return JsonRecord()
      .Field("UUID", Text(&out->UUID))
      .Field("status", Optional(&out->Status, ReadProfileStatus))
      .Field("_links", With(&out->Links, ReadLinksMap))
      .Field("report", Optional(&out->Report, ReadBuildReport))
      .Field("progression", Int(&out->Progression))
      .Field("Endpoint", Text(&out->Endpoint))
      .Field("Env", Text(&out->Env))
      .Field("Title", Text(&out->Title))
      .Field("ExternalID", Text(&out->ExternalID))
      .Field("ExternalParentID", Text(&out->ExternalParentID))
      .Field("ExternalUrl", Text(&out->ExternalUrl))
      .Field("HttpUsername", Text(&out->HttpUsername))
      .Field("HttpPassword", Text(&out->HttpPassword))
      .Field("Ip", Text(&out->Ip))
      .Field("SslNoVerify", Bool(&out->SslNoVerify))
      .Field("Metadata", TextMap(&out->Metadata))
      .Decode(v, path);
}

// Whole-body decoders: each parses within kAnswerLimits and decodes the root into `out`.
Error DecodeProfile(std::string_view body, Profile* out) { return DecodeBody(body, out, ReadProfile); }
Error DecodeProfileSlot(std::string_view body, ProfileSlot* out) { return DecodeBody(body, out, ReadProfileSlot); }
Error DecodeCollabTokens(std::string_view body, CollabTokens* out) { return DecodeBody(body, out, ReadCollabTokens); }
Error DecodeAgents(std::string_view body, Agents* out) { return DecodeBody(body, out, ReadAgents); }
Error DecodeBuild(std::string_view body, Build* out) { return DecodeBody(body, out, ReadBuild); }

}  // namespace moonquill::agent::http
