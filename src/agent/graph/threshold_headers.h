// The threshold-header limiter: keeps, per caller and callee, the threshold
// pairs with the largest spans and drops the rest.
//
// A pair is the headers "threshold-N-start" and "threshold-N-end", whose
// values are call lines ("caller==>callee//value ..."); its span is the end
// line's first value minus the start line's. The limiter only works on the
// header (TransformProfile); its TransformGraph does nothing.
//
// Thread safety: the transformer is immutable; one instance serves any
// number of profiles at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/graph/transformer.h"

namespace moonquill::agent::graph {

struct Threshold {
  std::string start_line;  // the start key's value
  std::string end_line;    // the end key's value
  std::string start_name;  // the start key
  std::string end_name;    // the end key
  int64_t value;           // end's first value minus start's
};

// Sorted largest value first; equal values keep their collection order.
using ThresholdSlice = std::vector<Threshold>;

// `max_event` pairs are kept per caller and callee; a negative maximum keeps
// none, like 0.
std::shared_ptr<const Transformer> NewThresholdHeadersTransformer(int max_event);

}  // namespace moonquill::agent::graph
