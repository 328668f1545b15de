// Callgrind files that declare many events and make many edges in few
// bytes: every call gives only its count, so each edge holds a value per
// event that the file never wrote. The shapes that size a read's memory by
// events times edges rather than by the file.
//
//   WideCallgrind(events, callers, callees): an events line of `events`
//   names, then `callers` functions that each call the same `callees`
//   functions once ("cfn=" and "calls=" lines, about 19 bytes a call).
//
// 256 events with 100 x 1,000 calls make about 1.9 MB; 1,000 x 1,000 calls
// about 19 MB.
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <string>

namespace moonquill::bench {

inline std::string WideCallgrind(size_t events, int callers, int callees) {
  std::string s = "events:";
  for (size_t i = 0; i < events; ++i) s += " e" + std::to_string(i);
  s += "\nfl=a.c\n";
  for (int c = 0; c < callers; ++c) {
    s += "fn=m" + std::to_string(c) + "\n";
    for (int k = 0; k < callees; ++k) s += "cfn=f" + std::to_string(k) + "\ncalls=1 0\n";
  }
  return s;
}

}  // namespace moonquill::bench
