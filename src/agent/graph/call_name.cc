/*
 * Takes call names apart by scanning their text: the recursion suffix through the last "@", and
 * the argument markers through one left-to-right walk shared by both marker queries. normalizeCall
 * builds on both: it drops the suffix first, then cuts at the first marker, so markers are sought
 * only in the name without its suffix.
 */
#include "agent/graph/call_name.h"

#include <algorithm>
#include <limits>

namespace moonquill::agent::graph {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the marker that starts at `pos` ("?" or "&", digits, "="), or
// npos when none starts there.
size_t MarkerEnd(std::string_view name, size_t pos) {
  if (name[pos] != '?' && name[pos] != '&') return std::string_view::npos;
  size_t i = pos + 1;
  while (i < name.size() && IsDigit(name[i])) ++i;
  // A marker needs at least one digit and then an "=", so "?=" and a trailing "?1" give none.
  if (i == pos + 1 || i >= name.size() || name[i] != '=') return std::string_view::npos;
  return i + 1;
}

// Calls `fn(start, end)` for every marker, left to right, without overlap;
// stops early when `fn` returns false.
template <typename Fn>
void ForEachMarker(std::string_view name, Fn fn) {
  // The walk runs only when a "?" appears somewhere, yet an "&" marker then counts without a "?"
  // marker before it, as in "foo?x&1=a".
  if (name.find('?') == std::string_view::npos) return;
  size_t i = 0;
  while (i < name.size()) {
    size_t end = MarkerEnd(name, i);
    if (end == std::string_view::npos) {
      ++i;
      continue;
    }
    if (!fn(i, end)) return;
    i = end;
  }
}

}  // namespace

std::pair<std::string_view, int64_t> splitNameAndRecursionLevel(std::string_view name) {
  // Only the last "@" can start a suffix that runs to the end of the name.
  size_t at = name.rfind('@');
  if (at == std::string_view::npos) return {name, 0};
  std::string_view digits = name.substr(at + 1);
  if (digits.empty() || digits[0] == '0' || !std::all_of(digits.begin(), digits.end(), IsDigit)) {
    return {name, 0};
  }
  uint64_t level = 0;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // This is level * 10 + d > kMax, rearranged so the test itself cannot overflow.
    if (level > (kMax - d) / 10) return {name, 0};
    level = level * 10 + d;
  }
  return {name.substr(0, at), static_cast<int64_t>(level)};
}

std::vector<ArgPosition> extractArgsPositions(std::string_view name) {
  std::vector<ArgPosition> positions;
  ForEachMarker(name, [&](size_t start, size_t end) {
    positions.push_back({start, end});
    return true;
  });
  return positions;
}

bool hasArgsMarker(std::string_view name) {
  bool found = false;
  ForEachMarker(name, [&](size_t, size_t) {
    found = true;
    return false;
  });
  return found;
}

std::string normalizeCall(std::string_view name) {
  std::string_view base = splitNameAndRecursionLevel(name).first;
  ForEachMarker(base, [&](size_t start, size_t) {
    base = base.substr(0, start);
    return false;
  });
  size_t sep = base.find("::");
  if (sep != std::string_view::npos) {
    std::string_view function = base.substr(0, sep);
    // Only the exact words "load" and "run_init" qualify, and only with a slash in the path once
    // backslashes are turned, so "load::index.php" keeps its form.
    if (function == "load" || function == "run_init") {
      std::string path(base.substr(sep));
      std::replace(path.begin(), path.end(), '\\', '/');
      if (path.find('/') != std::string::npos) {
        std::string result(function);
        result += "()";
        result += path;
        return result;
      }
    }
  }
  return std::string(base);
}

}  // namespace moonquill::agent::graph
