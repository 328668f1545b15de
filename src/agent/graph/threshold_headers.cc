/*
 * Limits the threshold pairs in a profile's header. Each "threshold-N-end" key is parsed, and its
 * start key is found by the parsed index. The pair's span is WrapSub of the end line's first value
 * and the start line's, and the pair is filed under the end line's caller==>callee. Each group is
 * then sorted by span, largest first. Only its first max_event_ pairs go back into the header,
 * beside every key without the prefix. Any malformed key or value stops the pass before the header
 * is replaced, so a failure leaves the profile as it was.
 */
#include "agent/graph/threshold_headers.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "agent/graph/native_format.h"
#include "agent/graph/profile.h"
#include "base/text.h"

namespace moonquill::agent::graph {
namespace {

constexpr std::string_view kPrefix = "threshold-";

// strconv.Atoi's texts: the range or syntax failure under its own label.
Result<int64_t> Atoi(std::string_view text) {
  auto v = ParseInt(text, 10, 64);
  if (v.ok()) return v;
  // Every failure that is not a range failure is reported as syntax: an index "a" gives invalid
  // syntax, while a twenty-digit index gives value out of range.
  return NumError("strconv.Atoi", text, Is(v.error(), kErrRange) ? kErrRange : kErrSyntax);
}

// The first value of a call line, or the error of decoding or parsing it.
Result<int64_t> FirstValue(std::string_view line, CallLine& call, bool& decoded) {
  // decoded tells the caller which step failed: false for a line without the call-line form, true
  // for a first value that does not parse.
  decoded = false;
  if (Error err = decodeCallLine(line, call)) return err;
  decoded = true;
  return ParseInt(call.values.front(), 10, 64);
}

class ThresholdHeadersTransformer final : public Transformer {
 public:
  explicit ThresholdHeadersTransformer(int max_event) : max_event_(std::max(max_event, 0)) {}

  Error TransformGraph(Graph&) const override { return {}; }

  Error TransformProfile(Profile& profile) const override {
    HeaderMap kept;
    std::map<std::string, ThresholdSlice, std::less<>> groups;
    CallLine end_call;
    CallLine start_call;
    for (const auto& [key, value] : profile.header) {
      if (!key.starts_with(kPrefix)) {
        kept.emplace(key, value);
        continue;
      }
      std::string_view rest = std::string_view(key).substr(kPrefix.size());
      size_t dash = rest.find('-');
      if (dash == std::string_view::npos) {
        return Error("Error while decoding threshold: second '-' not found");
      }
      std::string_view index_text = rest.substr(0, dash);
      std::string_view suffix = rest.substr(dash + 1);
      // A start key enters the result only through its end key, so a start with no end, such as
      // threshold-9-start in the tests, is dropped.
      if (suffix == "start") continue;  // taken with its end key
      if (suffix != "end") {
        return Error(fmt::format("Error while decoding threshold: invalid {} suffix", Quote(suffix)));
      }
      auto index = Atoi(index_text);
      if (!index.ok()) return Wrap("Error while decoding threshold index", index.error());
      bool decoded = false;
      auto end = FirstValue(value, end_call, decoded);
      if (!end.ok()) {
        return Wrap(decoded ? "Error while decoding threshold end value" : "Error while decoding threshold value",
                    end.error());
      }
      // The start key is rebuilt from the parsed number, so "threshold-007-end" pairs with
      // "threshold-7-start".
      std::string start_key = fmt::format("threshold-{}-start", *index);
      auto start_it = profile.header.find(start_key);
      if (start_it == profile.header.end()) {
        return Error(fmt::format("Error while decoding threshold: {} not found", Quote(start_key)));
      }
      auto start = FirstValue(start_it->second, start_call, decoded);
      if (!start.ok()) return Wrap("Error while decoding threshold start value", start.error());
      // Grouping uses the end line's call only; a start line naming another call does not move the
      // pair.
      std::string group = fmt::format("{}==>{}", end_call.caller, end_call.callee);
      groups[group].push_back({start_it->second, value, start_key, key, WrapSub(*end, *start)});
    }
    for (auto& [group, slice] : groups) {
      std::stable_sort(slice.begin(), slice.end(),
                       [](const Threshold& a, const Threshold& b) { return b.value < a.value; });
      // max_event_ was clamped to zero at construction, so this cast cannot turn a negative
      // maximum into a huge one.
      size_t keep = std::min(slice.size(), static_cast<size_t>(max_event_));
      for (size_t i = 0; i < keep; ++i) {
        kept.insert_or_assign(slice[i].start_name, slice[i].start_line);
        kept.insert_or_assign(slice[i].end_name, slice[i].end_line);
      }
    }
    profile.header = std::move(kept);
    return {};
  }

 private:
  const int max_event_;
};

}  // namespace

std::shared_ptr<const Transformer> NewThresholdHeadersTransformer(int max_event) {
  return std::make_shared<const ThresholdHeadersTransformer>(max_event);
}

}  // namespace moonquill::agent::graph
