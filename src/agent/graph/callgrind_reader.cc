#include "agent/graph/callgrind_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "agent/graph/cost.h"
#include "agent/graph/foreign_name.h"
#include "agent/graph/native_format.h"
#include "base/text.h"
#include "url/url.h"

namespace moonquill::agent::graph {

namespace {

const Error kErrMalformedHeader("Malformed header");
const Error kErrMalformedPositions("Malformed header positions");
const Error kErrUnknown("Unknown error");
const Error kErrNeverEndingCompression("Never ending compression");
const Error kErrAssociation("Failed to capture association specification");

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Lines up to each line feed; the last line counts without one too.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in), buf_(kChunk) {}

  // The next line without its line feed; kEOF after the last.
  Error Next(std::string_view& line) {
    carry_.clear();
    for (;;) {
      if (start_ < end_) {
        const char* from = buf_.data() + start_;
        const void* lf = std::memchr(from, '\n', end_ - start_);
        if (lf != nullptr) {
          size_t n = static_cast<const char*>(lf) - from;
          start_ += n + 1;
          if (carry_.empty()) {
            line = std::string_view(from, n);
          } else {
            if (Error err = Carry(from, n)) return err;
            line = carry_;
          }
          return {};
        }
        if (Error err = Carry(from, end_ - start_)) return err;
        start_ = end_;
      }
      if (eof_) {
        if (carry_.empty()) return kEOF;
        line = carry_;
        return {};
      }
      in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
      if (in_.bad()) return kErrRead;
      start_ = 0;
      end_ = static_cast<size_t>(in_.gcount());
      if (end_ == 0) eof_ = true;
    }
  }

 private:
  static constexpr size_t kChunk = size_t{1} << 16;

  Error Carry(const char* from, size_t n) {
    if (carry_.size() + n > kMaxCallgrindLineBytes) {
      return Error(fmt::format("Line too long: more than {} bytes", kMaxCallgrindLineBytes), kErrLineTooLong);
    }
    carry_.append(from, n);
    return {};
  }

  std::istream& in_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string carry_;
};

// "key: value" with the blank: the only form whose value is read.
bool KeyForm(std::string_view line, std::string_view key, std::string_view& value) {
  if (line.size() < key.size() + 2 || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':' ||
      line[key.size() + 1] != ' ') {
    return false;
  }
  value = TrimSpace(line.substr(key.size() + 2));
  return true;
}

// Runs of "\d+", "+\d+", "-\d+" and "*" next to each other form one number;
// any other byte separates numbers.
void CostNumbers(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  const size_t n = s.size();
  auto token = [&](size_t at) -> size_t {  // length of the token at `at`, 0 for none
    if (at >= n) return 0;
    char c = s[at];
    if (c == '*') return 1;
    size_t j = at;
    if (c == '+' || c == '-') ++j;
    size_t digits = j;
    while (digits < n && IsDigit(s[digits])) ++digits;
    return digits > j ? digits - at : 0;
  };
  while (i < n) {
    size_t len = token(i);
    if (len == 0) {
      ++i;
      continue;
    }
    size_t start = i;
    while (len != 0) {
      i += len;
      len = token(i);
    }
    out.push_back(s.substr(start, i - start));
  }
}

// Runs of digits, and (with `stars`) each "*" on its own.
void DigitRuns(std::string_view s, bool stars, std::vector<std::string_view>& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    if (stars && s[i] == '*') {
      out.push_back(s.substr(i, 1));
      ++i;
    } else if (IsDigit(s[i])) {
      size_t start = i;
      while (i < s.size() && IsDigit(s[i])) ++i;
      out.push_back(s.substr(start, i - start));
    } else {
      ++i;
    }
  }
}

enum class PosKey { kOb, kFl, kFi, kFe, kFn, kCob, kCfi, kCfl, kCfn };

// "ob" "fl" "fi" "fe" "fn" "cob" "cfi" "cfl" "cfn": the letters looked at
// directly, as this runs for every position line.
std::optional<PosKey> PositionKey(std::string_view key) {
  if (key.size() == 3) {
    // The called-side keys: "c" and a key of the calling side, "fe" aside.
    if (key[0] != 'c') return std::nullopt;
    switch (PositionKey(key.substr(1)).value_or(PosKey::kFe)) {
      case PosKey::kOb:
        return PosKey::kCob;
      case PosKey::kFi:
        return PosKey::kCfi;
      case PosKey::kFl:
        return PosKey::kCfl;
      case PosKey::kFn:
        return PosKey::kCfn;
      default:
        return std::nullopt;
    }
  }
  if (key.size() != 2) return std::nullopt;
  if (key[0] == 'o') return key[1] == 'b' ? std::optional(PosKey::kOb) : std::nullopt;
  if (key[0] != 'f') return std::nullopt;
  switch (key[1]) {
    case 'l':
      return PosKey::kFl;
    case 'i':
      return PosKey::kFi;
    case 'e':
      return PosKey::kFe;
    case 'n':
      return PosKey::kFn;
    default:
      return std::nullopt;
  }
}

// Names are interned: every distinct file or function text is stored once
// and positions hold pointers to it, so the per-line work compares and
// hashes pointers rather than texts.
using Name = const std::string*;

struct Position {
  Name file;
  Name function;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct PositionHash {
  size_t operator()(const std::pair<Name, Name>& p) const {
    return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
  }
};

// One compression table ("(12) name" defines id 12): numeric ids, as the
// tools write them, by number; any other id text by text.
class CompressionTable {
 public:
  void Set(std::string_view id, Name name) {
    uint64_t n;
    if (Numeric(id, n)) {
      // The tools number their ids from 1 up: those go into a plain table,
      // which grows only a little ahead of the ids defined so far, so no
      // number in the file sizes it.
      if (n < dense_.size()) {
        dense_[n] = name;
      } else if (n < dense_.size() * 2 + kDenseStep) {
        dense_.resize(static_cast<size_t>(n) + 1, nullptr);
        dense_[n] = name;
      } else {
        numeric_.insert_or_assign(n, name);
      }
    } else {
      other_.insert_or_assign(std::string(id), name);
    }
  }
  // Null for an id never defined.
  Name Get(std::string_view id) const {
    uint64_t n;
    if (Numeric(id, n)) {
      if (n < dense_.size() && dense_[n] != nullptr) return dense_[n];
      auto it = numeric_.find(n);
      return it == numeric_.end() ? nullptr : it->second;
    }
    auto it = other_.find(id);
    return it == other_.end() ? nullptr : it->second;
  }

 private:
  // Digits only, few enough to fit; "007" and "7" are different ids.
  static bool Numeric(std::string_view id, uint64_t& n) {
    if (id.empty() || id.size() > 18 || (id.size() > 1 && id[0] == '0')) return false;
    n = 0;
    for (char c : id) {
      if (!IsDigit(c)) return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  }

  static constexpr uint64_t kDenseStep = 4096;
  std::vector<Name> dense_;
  std::unordered_map<uint64_t, Name> numeric_;
  std::unordered_map<std::string, Name, TextHash, std::equal_to<>> other_;
};

class ValgrindDecoder {
 public:
  explicit ValgrindDecoder(Profile& profile) : profile_(profile), graph_(profile.graph) {}

  Error Decode(std::istream& in) {
    graph_.set_root_id("");
    LineReader lines(in);
    std::string_view raw;
    for (;;) {
      Error err = lines.Next(raw);
      if (Is(err, kEOF)) break;
      if (err) return err;
      std::string_view line = TrimSpace(raw);
      if (line.empty() || line[0] == '#') continue;
      if (Error e = Line(line)) return e;
    }
    return Finish();
  }

 private:
  Error Line(std::string_view line) {
    // One look at every byte tells the kinds apart; the searches for the
    // association words run only on lines that can hold them.
    size_t colon = std::string_view::npos;
    size_t eq = std::string_view::npos;
    bool j = false;
    bool number = false;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c == ':') {
        if (colon == std::string_view::npos) colon = i;
      } else if (c == '=') {
        if (eq == std::string_view::npos) eq = i;
      } else if (c == 'j') {
        j = true;
      } else if (IsDigit(c) || c == '*') {
        number = true;
      }
    }
    if (colon != std::string_view::npos && (eq == std::string_view::npos || colon < eq)) return Header(line);
    if (eq != std::string_view::npos) {
      if (auto key = PositionKey(line.substr(0, eq))) return PositionLine(*key, line, eq);
      if (line.find("calls=") != std::string_view::npos || (j && line.find("jmp=") != std::string_view::npos)) {
        return Association(line);
      }
    }
    if (j && line.find("jcnd") != std::string_view::npos) return Association(line);
    if (number) return CostLine(line);
    return {};
  }

  Error Header(std::string_view line) {
    std::string_view value;
    auto starts = [&](std::string_view p) { return line.substr(0, p.size()) == p; };
    if (starts("cmd:") || starts("pid:") || starts("thread:") || starts("part:")) {
      if (KeyForm(line, "cmd", value)) cmd_ = std::string(value);
      return {};
    }
    if (starts("desc")) {
      if (KeyForm(line, "desc", value) && value.find(':') == std::string_view::npos) return kErrMalformedHeader;
      return {};
    }
    if (starts("event:")) {
      if (!KeyForm(line, "event", value) || value.find(':') == std::string_view::npos) return kErrMalformedHeader;
      return {};
    }
    if (starts("events:") || starts("positions:")) {
      if (KeyForm(line, "events", value)) return Events(value);
      if (KeyForm(line, "positions", value)) {
        if (!value.empty() && value.substr(0, 5) != "instr" && value.substr(0, 4) != "line") {
          return kErrMalformedPositions;
        }
        return {};
      }
      return kErrUnknown;
    }
    if (starts("summary:")) {
      if (!KeyForm(line, "summary", value)) value = {};
      DigitRuns(value, false, numbers_);
      numbers_.insert(numbers_.begin(), "1");
      static const DimensionList kNoEvents = NewDimensionList({});
      auto summary = NewCostDimensionsValues(events_ ? events_ : kNoEvents, numbers_);
      if (!summary.ok()) return summary.error();
      if (source_ || target_) {
        current_summary_ = std::move(*summary);
      } else {
        file_summary_ = std::move(*summary);
      }
    }
    return {};
  }

  Error Events(std::string_view value) {
    std::vector<std::string> names{"ct"};
    std::string text(value);
    for (char& c : text) {
      if (c == '\t') c = ' ';
    }
    for (std::string_view rest = text; !rest.empty();) {
      size_t blank = rest.find(' ');
      std::string_view piece = TrimSpace(rest.substr(0, blank));
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
      piece = piece.substr(0, piece.find('('));
      if (!piece.empty()) names.emplace_back(piece);
    }
    if (events_) {
      // Parts of one file repeat their events line; other events would not
      // line up with the vectors already made.
      if (*events_ != names) return Error("Events line differs from the first one");
      return {};
    }
    events_ = NewDimensionList(std::move(names));
    graph_.set_dimensions(events_);
    return {};
  }

  Error NeedEvents() {
    if (!events_) return Error("Cost data before the events line");
    return {};
  }

  Error PositionLine(PosKey key, std::string_view line, size_t eq) {
    std::string_view name;
    std::string_view id;
    const size_t open = line.find('(');
    bool compressed = false;
    if (open != std::string_view::npos) {
      const size_t close = line.find(')');
      if (close == std::string_view::npos) return kErrNeverEndingCompression;
      if (close > open + 1 && IsDigit(line[open + 1])) {
        compressed = true;
        id = line.substr(open + 1, close - open - 1);
        name = TrimSpace(line.substr(close + 1));
      }
    }
    if (!compressed) name = TrimSpace(line.substr(eq + 1));
    Name resolved = &empty_;
    if (compressed) {
      CompressionTable& table = key == PosKey::kFn || key == PosKey::kCfn   ? functions_
                                : key == PosKey::kOb || key == PosKey::kCob ? objects_
                                                                            : files_;
      if (!name.empty()) {
        resolved = Intern(name);
        table.Set(id, resolved);
      } else if (Name known = table.Get(id)) {
        resolved = known;
      }
    } else {
      resolved = Intern(name);
    }
    switch (key) {
      case PosKey::kFi:
      case PosKey::kFe:
        // Inlined code from another file: the cost lines that follow still
        // belong to the current function; only the file of the code, which
        // a call without its own "cfi=" refers to, changes.
        if (source_) {
          current_file_ = resolved;
          return {};
        }
        [[fallthrough]];
      case PosKey::kFl:
        if (source_) {
          if (Error err = CommitCall()) return err;
          AssignSummary();
          ClearTarget();
        }
        source_ = Position{resolved, &empty_};
        current_file_ = resolved;
        source_node_ = nullptr;
        return {};
      case PosKey::kFn:
        if (!source_) return Error("Function position before any file position");
        if (!source_->function->empty()) {
          if (Error err = CommitCall()) return err;
          ClearTarget();
          AssignSummary();
        }
        source_->function = resolved;
        source_node_ = nullptr;
        return {};
      case PosKey::kCfl:
      case PosKey::kCfi:
        if (Error err = NeedEvents()) return err;
        if (Error err = CommitCall()) return err;
        target_ = Position{resolved, &empty_};
        ZeroTargetCost();
        call_seen_ = false;
        return {};
      case PosKey::kCfn:
        if (Error err = NeedEvents()) return err;
        if (!source_) return Error("Called function position before any function position");
        if (!target_) {
          target_ = Position{current_file_, &empty_};
        } else if (!target_->function->empty()) {
          if (Error err = CommitCall()) return err;
          if (!target_) target_ = Position{current_file_, &empty_};
        }
        target_->function = resolved;
        ZeroTargetCost();
        call_seen_ = false;
        return {};
      case PosKey::kOb:
      case PosKey::kCob:
        return {};
    }
    return {};
  }

  Error Association(std::string_view line) {
    std::string_view spec = line.size() > 6 ? TrimSpace(line.substr(6)) : std::string_view();
    DigitRuns(spec, true, numbers_);
    if (numbers_.size() < 2) return kErrAssociation;
    if (Error err = NeedEvents()) return err;
    if (!target_) return Error("Call line without a called function");
    std::string_view count = numbers_[0] == "0" ? std::string_view("1") : numbers_[0];
    if (Error err = target_cost_.SetString("ct", count)) return err;
    call_seen_ = true;
    return {};
  }

  Error CostLine(std::string_view line) {
    if (Error err = NeedEvents()) return err;
    CostNumbers(line, numbers_);
    values_.assign(events_->size(), 0);
    // The first number is the position; "ct" stays 0.
    for (size_t i = 1; i < numbers_.size() && i < values_.size(); ++i) {
      if (!parseIntFast(numbers_[i], values_[i])) return parseInt(numbers_[i]).error();
    }
    if (target_ && call_seen_) {
      // A call's cost is this one line; the lines after it are the caller's
      // own cost again.
      target_cost_.AddRaw(values_);
      return CommitCall();
    }
    if (!source_) return Error("Cost line before any function position");
    SourceNode().inclusive_cost.AddRaw(values_);
    return {};
  }

  Name Intern(std::string_view text) {
    auto it = names_.find(text);
    if (it == names_.end()) it = names_.emplace(text).first;
    return &*it;
  }

  Node& PositionNode(const Position& pos) {
    auto [it, fresh] = nodes_.try_emplace({pos.file, pos.function}, nullptr);
    if (fresh) it->second = &graph_.GetNode(ForeignPositionName(*pos.function, *pos.file));
    return *it->second;
  }

  Node& SourceNode() {
    if (source_node_ == nullptr) source_node_ = &PositionNode(*source_);
    return *source_node_;
  }

  // Reused between calls: a call line costs no allocation.
  void ZeroTargetCost() {
    if (target_cost_.dimensions() == events_) {
      auto values = target_cost_.mutable_values();
      std::fill(values.begin(), values.end(), 0);
    } else {
      target_cost_ = Cost::Zero(events_);
    }
  }

  // A target that never got its "calls=" line was no call and adds nothing.
  Error CommitCall() {
    if (!target_ || !call_seen_) return {};
    if (!source_) return Error("Call line before any function position");
    Node& caller = SourceNode();
    Node& callee = PositionNode(*target_);
    // Graph::AddCall(caller, callee, cost, add-to-caller) on nodes already
    // at hand, without looking both up by name again.
    caller.AddCallee(callee, target_cost_, false);
    caller.inclusive_cost.Add(target_cost_);
    ++callee.called;
    ClearTarget();
    return {};
  }

  void ClearTarget() {
    target_.reset();
    call_seen_ = false;
  }

  void AssignSummary() {
    if (!current_summary_.IsInit() || !source_) return;
    SourceNode().inclusive_cost = current_summary_.Copy();
    current_summary_ = Cost();
  }

  std::string ChooseRoot() {
    const Node* best = nullptr;
    for (const Node& node : graph_.nodes()) {
      if (node.called >= 1 || node.callees.empty()) continue;
      if (best == nullptr || best->inclusive_cost.LessThan(node.inclusive_cost)) best = &node;
    }
    if (best != nullptr) return best->name;
    std::string root;
    if (Name first = functions_.Get("0")) {
      for (const Node& node : graph_.nodes()) {
        if (node.name.starts_with(*first)) root = node.name;
      }
    }
    return root;
  }

  Error Finish() {
    if (source_ && target_) {
      if (Error err = CommitCall()) return err;
    }
    if (source_) AssignSummary();
    std::string root = ChooseRoot();
    if (!root.empty()) {
      Node& node = graph_.GetNode(root);
      const Cost* summary = current_summary_.IsInit() ? &current_summary_
                            : file_summary_.IsInit()  ? &file_summary_
                                                      : nullptr;
      auto values = node.inclusive_cost.mutable_values();
      if (summary != nullptr) {
        for (size_t i = 1; i < values.size() && i < summary->size(); ++i) values[i] = summary->GetByIndex(i);
      }
      node.inclusive_cost.Set("ct", 1);
      Cost total = node.inclusive_cost.Copy();
      if (Error err = graph_.AddCall("", root, total, true)) return err;
    }
    graph_.set_root_id(root);
    if (cmd_) {
      auto it = profile_.header.find("_server");
      if (it == profile_.header.end() || it->second.empty()) {
        profile_.header["_server"] = "argv[0]=" + url::QueryEscape(*cmd_);
      }
    }
    std::string dims;
    if (events_) {
      for (const std::string& name : *events_) {
        if (!dims.empty()) dims += ' ';
        dims += name;
      }
    }
    profile_.header["cost-dimensions"] = std::move(dims);
    profile_.header["graph-root-id"] = std::move(root);
    return {};
  }

  Profile& profile_;
  Graph& graph_;
  DimensionList events_;

  const std::string empty_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> names_;
  std::unordered_map<std::pair<Name, Name>, Node*, PositionHash> nodes_;

  std::optional<Position> source_;
  // The file of the code that the cost lines describe: the function's own
  // file, or an inlined one after "fi="/"fe=".
  Name current_file_ = &empty_;
  Node* source_node_ = nullptr;

  std::optional<Position> target_;
  Cost target_cost_;
  bool call_seen_ = false;

  Cost current_summary_;
  Cost file_summary_;
  std::optional<std::string> cmd_;

  CompressionTable files_;
  CompressionTable functions_;
  CompressionTable objects_;

  std::vector<std::string_view> numbers_;
  std::vector<int64_t> values_;
};

}  // namespace

Error DecodeValgrindReader(std::istream& in, Profile& profile) {
  ValgrindDecoder decoder(profile);
  return decoder.Decode(in);
}

}  // namespace moonquill::agent::graph
