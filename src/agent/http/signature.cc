#include "agent/http/signature.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/json.h"
#include "url/url.h"

namespace moonquill::agent::http {

namespace {

constexpr std::string_view kRatioOption = "timespan_threshold_ratio";
constexpr std::string_view kRequestIDPrefix = "request-id-";

// A number as an integer, truncated toward zero; other kinds count 0.
int64_t AsInt(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!(d >= -9.2233720368547758e18)) return std::numeric_limits<int64_t>::min();
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(d);
  }
  return 0;
}

double AsFloat(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return 0;
}

// The query, the signature appended to it and every option name and text,
// unescaped as they are in the query text, must stay on one line.
Error checkOneLine(const Signature& sig) {
  bool broken = BreaksQueryLine(sig.QueryString) || BreaksQueryLine(sig.signature);
  if (sig.Options.IsMap()) {
    for (const std::string& name : sig.Options.Keys()) {
      const Json* v = sig.Options.Find(name);
      broken = broken || BreaksQueryLine(name) ||
               (v != nullptr && v->is_string() && BreaksQueryLine(v->get<std::string>()));
    }
  }
  if (broken) return Error("the signed query or one of its options holds a line break or a NUL byte");
  return {};
}

}  // namespace

// The query travels as one line (a request header, a line of the probe
// protocol) and as an environment value.
bool BreaksQueryLine(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

std::string Signature::String() const {
  std::string opts;
  if (Options.IsMap()) {
    for (const std::string& name : Options.Keys()) {
      const Json* v = Options.Find(name);
      if (v == nullptr) continue;
      std::string value;
      if (v->is_string()) {
        value = v->get<std::string>();
      } else if (name == kRatioOption) {
        value = fmt::format("{:.2f}", AsFloat(*v));
      } else {
        value = fmt::format("{}", AsInt(*v));
      }
      // The service and the probes write and read this text: names and
      // texts go as the service gave them, never escaped again.
      opts.append("&").append(name).append("=").append(value);
    }
  }
  if (QueryString.find("signature=") == std::string::npos) {
    return QueryString + "&signature=" + signature + opts;
  }
  return QueryString + opts;
}

std::vector<std::string> Signature::AgentIDs() const {
  url::ParsedQuery query = url::ParseQuery(QueryString);
  if (query.error) return {};
  auto ids = url::QueryUnescape(query.values.Get("agentIds"));
  if (!ids.ok()) return {};
  std::vector<std::string> out;
  std::string_view rest = *ids;
  for (;;) {
    const size_t comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string Signature::RequestID() const {
  for (const std::string& id : AgentIDs()) {
    if (id.compare(0, kRequestIDPrefix.size(), kRequestIDPrefix) == 0) {
      return id.substr(kRequestIDPrefix.size());
    }
  }
  return "";
}

bool Signature::HasOption(std::string_view name) const {
  if (!Options.IsMap()) return false;
  const Json* v = Options.Find(name);
  if (v == nullptr) return false;
  if (v->is_number_integer()) return AsInt(*v) == 1;
  if (v->is_number_float()) return std::trunc(v->get<double>()) == 1;
  return false;
}

Result<Signature> DecodeSignature(std::string_view body) {
  auto doc = ParseJson(body, kAnswerLimits);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return JsonTypeError(*doc, "", "Signature");
  Signature sig;
  Error err =
      JsonRecord()
          .Field("signature", [&](const Json& v, const std::string& p) { return DecodeText(v, &sig.signature, p); })
          .Field("query_string", [&](const Json& v, const std::string& p) { return DecodeText(v, &sig.QueryString, p); })
          .Field("options", [&](const Json& v, const std::string& p) { return ReadArray(v, &sig.Options, p); })
          .Field("_links",
                 [&](const Json& v, const std::string& p) {
                   return DecodeOptional<LinksMap>(v, &sig.Links, p, ReadLinksMap);
                 })
          .Decode(*doc);
  if (err) return err;
  if (Error line = checkOneLine(sig)) return line;
  return sig;
}

}  // namespace moonquill::agent::http
