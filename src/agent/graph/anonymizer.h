// The anonymiser: the transformer that removes literal data from a profile
// before it leaves the machine. Every argument value recorded in a call name
// (and in the call lines of "event-" and "threshold-" headers) is replaced:
// SQL is printed with placeholders, URLs lose their query values and user
// information, anything else loses its quoted texts, numbers and comments.
// Calls that differed only in their values become one node with the summed
// costs. It is the first member of every standard chain, so the other
// members and the upload see only anonymised names.
//
// Thread safety: every function is pure and may be called from any thread;
// the transformer keeps no state, and one value serves all profiles at once.
// A profile itself is transformed by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/graph/transformer.h"
#include "url/url.h"

namespace moonquill::agent::graph {

// The anonymiser transformer.
std::shared_ptr<const Transformer> NewAnonymizerTransformer();

// The standard chain, anonymiser first: the anonymiser, the threshold-header
// limiter keeping `max_events_per_metric` pairs per call, and the pruner with
// `ratio` and the names it must `keep`. Every place that builds a chain for
// profiles that leave the machine uses this one, so no chain lacks the
// anonymiser or runs it after another member.
std::shared_ptr<const Transformer> NewStandardTransformer(int max_events_per_metric, double ratio,
                                                          std::vector<std::string> keep);

// Longest anonymised value, in bytes, before re-escaping.
inline constexpr size_t kMaxAnonymizedArgument = 4096;

// Every argument value of one call name anonymised; the function part, the
// markers and the recursion suffix stay. Names without arguments and marker
// calls ("MoonquillProbe::addMarker") are returned unchanged.
std::string anonymizeCall(std::string_view name);

// One escaped argument value: URL, SQL or fallback, cut to
// kMaxAnonymizedArgument bytes, escaped again.
std::string anonymizeArgument(std::string_view value);

// The URL branch: query values become "?" (keys sorted), user information
// "?:?" or "?".
std::string anonymizeHttp(url::URL url);

// The fallback for text that is neither a URL nor accepted SQL: comments
// removed, blanks collapsed, quoted texts and numbers replaced by "?".
std::string anonymizeValues(std::string_view text);

// The escapes of argument values in call names: "%3D" "%40" "%26" "%0D"
// "%0A" for "=", "@", "&", carriage return and line feed.
std::string unespaceArgValue(std::string_view value);
std::string espaceArgValue(std::string_view value);

}  // namespace moonquill::agent::graph
