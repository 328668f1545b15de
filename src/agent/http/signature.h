// Signature: a signed profiling query as the service's signing call returns
// it, and its text form, the probe query that travels in the
// "X-Moonquill-Query" header, the MOONQUILL_QUERY variable and the probe
// protocol.
//
// The signed part is sent unchanged; options are appended after it, text
// options as "&name=text" exactly as the service gave them (the service
// and the language probes write and read this text; the agent reads
// signed values only from the signed part). A signature whose query or
// options would break the line that carries the text is not decoded.
//
// Thread safety: a plain value. The client sets its options on its main
// flow before any worker task reads the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/http/records.h"
#include "base/error.h"

namespace moonquill::agent::http {

struct Signature {
  std::string signature;    // "signature"
  std::string QueryString;  // "query_string": the signed query, URL query syntax
  Array Options;            // "options": unsigned options, an object or a list
  std::optional<LinksMap> Links;  // "_links": links of the profile to come

  // The probe query: the signed query, "&signature=" and the signature when
  // the query has none yet, then "&name=value" per option in name order.
  std::string String() const;
  // The "agentIds" of the signed query, split on ",".
  std::vector<std::string> AgentIDs() const;
  // The first agent id that begins with "request-id-", without it.
  std::string RequestID() const;
  // Whether the option `name` is 1 (an integer, or a number whose integer
  // part is 1).
  bool HasOption(std::string_view name) const;
};

// Decodes the signing call's answer. A query, a signature, an option name
// or a text option holding a line feed, a carriage return or a NUL byte is an error.
Result<Signature> DecodeSignature(std::string_view body);

// Whether `text` holds a line feed, a carriage return or a NUL byte, any
// of which would break the line that carries the query text.
bool BreaksQueryLine(std::string_view text);

}  // namespace moonquill::agent::http
