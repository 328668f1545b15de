// The reader of XHProf data: `DecodeXHProf`.
//
// An XHProf file is a PHP-serialized array as xhprof_disable() returns it:
// keys "caller==>callee" (or a bare root name such as "main()") mapped to
// arrays of ct, wt, cpu, mu and pmu. Each key becomes one edge whose cost
// counts into the callee's inclusive cost, so the key "main()" alone gives
// the root of roots' edge with the total.
//
// Thread safety: none beyond the profile's own; one profile per call.
#pragma once

#include <istream>
#include <string_view>

#include "agent/graph/profile.h"
#include "base/error.h"

namespace moonquill::agent::graph {

// Reads the serialized data into the profile: root "main()", header
// "cost-dimensions" "wt cpu mu pmu". Refused, adding nothing: data that is
// not a map of maps; a cost that is not an integer (a fraction, a string, a
// bool; null counts as 0, other keys are ignored); a float anywhere that
// JSON cannot hold (NaN, infinite).
Error DecodeXHProf(std::string_view bytes, Profile& profile);
// The same over a whole stream, read into memory first (at most
// kMaxWholeProfileBytes).
Error DecodeXHProf(std::istream& in, Profile& profile);

}  // namespace moonquill::agent::graph
