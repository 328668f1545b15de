// The reader of V8 CPU profiles in the nested layout: `DecodeChromeCPU`.
//
//   {"startTime": s, "endTime": s, "head": call, "samples": [...], ...}
//   call = {"functionName", "url", "lineNumber", "hitCount", "callUID",
//           "children": [call, ...], ...}
//
// Keys match in any letter case. Calls with the same callUID are one node
// of the graph, wherever they were called from; the edges carry hit counts
// as "ct" and the time of those hits as "cpu" (microseconds), spread evenly
// over the profile's duration, and count into the callee's inclusive cost,
// as the native format's edges do. "(idle)" calls give no edges. The flat
// "nodes" layout that `node --cpu-prof` writes is not this format.
//
// Thread safety: none beyond the profile's own; one profile per call.
#pragma once

#include <istream>
#include <string_view>

#include "agent/graph/profile.h"
#include "base/error.h"

namespace moonquill::agent::graph {

// Reads the whole stream (at most kMaxWholeProfileBytes) into the profile
// over the dimensions "ct cpu", with the headers "cost-dimensions",
// "graph-root-id", "probed-language" "js", "probed-runtime" "V8 CPU profile"
// and "_server" "argv[0]=<base name of path>". `path` names the file in that
// header only; nothing is opened. Fails, adding nothing, on bad JSON, a
// value of the wrong kind (a fraction where an integer belongs) or a
// profile without a head call.
Error DecodeChromeCPU(std::istream& in, Profile& profile, std::string_view path);

}  // namespace moonquill::agent::graph
