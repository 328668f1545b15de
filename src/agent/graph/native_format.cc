#include "agent/graph/native_format.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "base/text.h"

namespace moonquill::agent::graph {

const Error kErrNoDoubleSlash("No double-slash detected.");
const Error kErrLineTooLong("Line too long");
const Error kErrRead("Read error");

namespace {

constexpr std::string_view kDefaultCostDimensions = "wt cpu mu pmu";
constexpr std::string_view kDefaultRootID = "main()";
constexpr std::array<std::string_view, 2> kAcceptedFormatLines = {
    "file-format: MoonquillProbe",
    "file-format: Quarrytide\\Profiler\\Probe",
};

Error LineTooLong() {
  return Error(fmt::format("Line too long: more than {} bytes", kMaxLineBytes), kErrLineTooLong);
}

std::string_view StripCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Lines of bytes already in memory: views, no copies.
class MemoryLines {
 public:
  explicit MemoryLines(std::string_view data) : data_(data) {}
  // kEOF when no line is left.
  Error Next(std::string_view& line) {
    if (pos_ >= data_.size()) return kEOF;
    size_t nl = data_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? data_.size() : nl;
    if (end - pos_ > kMaxLineBytes) return LineTooLong();
    line = StripCR(data_.substr(pos_, end - pos_));
    pos_ = nl == std::string_view::npos ? data_.size() : nl + 1;
    return {};
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Lines of a stream, read through one buffer that grows only for a line
// longer than itself (up to kMaxLineBytes).
class StreamLines {
 public:
  explicit StreamLines(std::istream& in) : in_(in), buf_(kChunk, '\0') {}

  Error Next(std::string_view& line) {
    size_t scan = start_;
    while (true) {
      size_t nl = std::string_view(buf_).substr(scan, end_ - scan).find('\n');
      if (nl != std::string_view::npos) {
        size_t at = scan + nl;
        if (at - start_ > kMaxLineBytes) return LineTooLong();
        line = StripCR(std::string_view(buf_).substr(start_, at - start_));
        start_ = at + 1;
        return {};
      }
      scan = end_;
      if (end_ - start_ > kMaxLineBytes) return LineTooLong();
      // Lines read before a failure count; a cut last line does not.
      if (failed_) return kErrRead;
      if (eof_) {
        if (start_ == end_) return kEOF;
        line = StripCR(std::string_view(buf_).substr(start_, end_ - start_));
        start_ = end_;
        return {};
      }
      // Make room: move the partial line to the front, grow when it fills
      // the whole buffer.
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        scan -= start_;
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
      in_.read(buf_.data() + end_, static_cast<std::streamsize>(buf_.size() - end_));
      size_t got = static_cast<size_t>(in_.gcount());
      end_ += got;
      if (in_.bad() || (got == 0 && !in_.eof())) {
        failed_ = true;
      } else if (!in_.good()) {
        eof_ = true;
      }
    }
  }

 private:
  static constexpr size_t kChunk = 64 << 10;
  std::istream& in_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

std::string_view TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// What one block's header section declared itself, whatever the locking
// kept in the profile's header.
struct BlockHeader {
  std::optional<std::string> cost_dimensions;
  // Of the last "cost-dimensions" line, from 1, for messages.
  size_t cost_dimensions_line = 0;
  std::optional<std::string> file_format;
};

template <typename Lines>
class Decoder {
 public:
  Decoder(Lines& lines, Profile& profile, log::Logger* logger)
      : lines_(lines), profile_(profile), logger_(logger) {}

  Error Run() {
    BlockHeader block;
    if (Error err = ReadHeaderSection(block)) return err;
    // The block's own declaration counts, also when locked headers kept an
    // earlier sample's value: its values are laid out by what it declared.
    declared_ = DimensionsFromHeader(block.cost_dimensions.value_or(std::string(kDefaultCostDimensions)));
    Graph& graph = profile_.graph;
    if (graph.NodeCount() == 0) {
      std::vector<std::string> dims = profile_.Dimensions();
      // Later blocks must declare the graph's list, so this bounds them too.
      if (Error err = CheckDimensionCount(dims)) return err;
      if (Error err = CheckRepeated(dims, dims == declared_ ? block.cost_dimensions_line : 0)) return err;
      auto it = profile_.header.find("graph-root-id");
      graph.set_root_id(it == profile_.header.end() || it->second.empty() ? std::string(kDefaultRootID)
                                                                          : it->second);
      graph.set_dimensions(ListOf(std::move(dims)));
    }
    if (Error err = CheckDimensionCount(declared_)) return err;
    if (Error err = CheckRepeated(declared_, block.cost_dimensions_line)) return err;
    if (Error err = CheckDimensions()) return err;

    std::string format = "file-format: " + block.file_format.value_or("");
    bool accepted = false;
    for (std::string_view line : kAcceptedFormatLines) accepted = accepted || format == line;
    if (!accepted) return kErrInvalidFileFormat;
    profile_.header.erase("file-format");

    return ReadBodies();
  }

 private:
  DimensionList ListOf(std::vector<std::string> names) {
    if (names == *DefaultDimensions()) return DefaultDimensions();
    return NewDimensionList(std::move(names));
  }

  // `dims` has "ct" first.
  static Error CheckDimensionCount(const std::vector<std::string>& dims) {
    if (dims.size() - 1 <= kMaxCostDimensions) return {};
    return Error(fmt::format("Cost-Dimensions names {} dimensions besides ct, more than {}", dims.size() - 1,
                             kMaxCostDimensions),
                 kErrTooManyDimensions);
  }

  // `line` is that of the header that gave `dims`, 0 when none did here.
  static Error CheckRepeated(const std::vector<std::string>& dims, size_t line) {
    if (line == 0) return CheckWrittenDimensions(dims, "Cost-Dimensions");
    return CheckWrittenDimensions(dims, fmt::format("Line {}: Cost-Dimensions", line));
  }

  Error CheckDimensions() const {
    const DimensionList& have = profile_.graph.dimensions();
    if (!have || *have != declared_) return kErrIncompatibleSettings;
    return {};
  }

  void LogError(std::string message) {
    if (logger_ != nullptr) logger_->AddRecord(log::lib::kError, std::move(message));
  }

  // Reads header lines up to an empty line or the end of input; kEOF when
  // the input ended.
  Error ReadHeaderSection(BlockHeader& block) {
    Error result;
    std::string_view line;
    while (true) {
      Error err = lines_.Next(line);
      if (err) {
        result = err;
        break;
      }
      ++line_number_;
      if (line.empty()) break;
      HeaderLine(line, block);
    }
    auto it = profile_.header.find("cost-dimensions");
    if (it == profile_.header.end()) {
      profile_.header.emplace("cost-dimensions", kDefaultCostDimensions);
    } else if (it->second.empty()) {
      it->second = kDefaultCostDimensions;
    }
    return result;
  }

  void HeaderLine(std::string_view line, BlockHeader& block) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      LogError("Error while reading header line: Invalid header line format. No semi-colon detected.");
      return;
    }
    std::string key = ToLower(line.substr(0, colon));
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (key == "cost-dimensions") {
      block.cost_dimensions = value.empty() ? std::nullopt : std::optional<std::string>(value);
      block.cost_dimensions_line = line_number_;
    } else if (key == "file-format") {
      block.file_format = std::string(value);
    }
    if (profile_.headers_locked && profile_.header.contains(key)) return;
    if (logger_ != nullptr) {
      bool trace = key.starts_with("threshold-") || key.starts_with("event-");
      log::lib::Severity sev = trace ? log::kTrace : log::lib::kDebug;
      if (logger_->S(sev)) logger_->AddRecord(sev, fmt::format("Header: {} {}\n", key, value));
    }
    profile_.header.insert_or_assign(std::move(key), std::string(value));
  }

  Error ReadBodies() {
    std::string_view line;
    while (true) {
      Error err = lines_.Next(line);
      if (Is(err, kEOF)) return {};
      if (err) return err;
      ++line_number_;
      if (line.empty()) {
        if (Error next = NextBlock()) return Is(next, kEOF) ? Error() : next;
        continue;
      }
      BodyLine(line);
    }
  }

  // The header section of a later block.
  Error NextBlock() {
    BlockHeader block;
    Error err = ReadHeaderSection(block);
    if (err && !Is(err, kEOF)) return err;
    if (block.cost_dimensions) {
      declared_ = DimensionsFromHeader(*block.cost_dimensions);
      if (Error bad = CheckDimensions()) return bad;
    }
    return err;
  }

  void BodyLine(std::string_view line) {
    if (Error err = decodeCallLine(line, call_)) {
      LogError(fmt::format("Error while reading line: Invalid body line format: {}\n", err.message()));
      return;
    }
    if (Error err = profile_.graph.AddValues(call_.caller, call_.callee, call_.values)) {
      LogError(fmt::format("Error while parsing line: {}\n", err.message()));
    }
  }

  Lines& lines_;
  Profile& profile_;
  log::Logger* logger_;
  // The dimensions the current block declared, "ct" first.
  std::vector<std::string> declared_;
  // Of the last line read, from 1.
  size_t line_number_ = 0;
  CallLine call_;
};

template <typename Lines>
Error Decode(Lines& lines, Profile& profile, log::Logger* logger) {
  Decoder<Lines> decoder(lines, profile, logger);
  return decoder.Run();
}

// "cost-dimensions" -> "Cost-Dimensions": upper case at the start and after
// any character that is not an ASCII letter, digit or "_".
std::string TitleKey(std::string_view key) {
  std::string out(key);
  bool start = true;
  for (char& c : out) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = !word;
  }
  return out;
}

std::string_view RenameDimension(std::string_view name) {
  if (name == "ms" || name == "Time" || name == "Ir") return "wt";
  return name;
}

int64_t Multiplier(std::string_view name) { return name == "ms" ? 1000 : 1; }

// The "cost-dimensions" value as written: a leading "ct" dropped, the
// other names renamed.
std::string WrittenDimensions(std::string_view value) {
  std::vector<std::string_view> names;
  SplitAtBlanks(value, names);
  std::string out;
  // "ct" stays when nothing or a blank would follow: the reader trims the
  // value, and an empty one reads back as the default list.
  size_t from = names.front() == "ct" && names.size() > 1 && !names[1].empty() ? 1 : 0;
  for (size_t i = from; i < names.size(); ++i) {
    if (i > from) out += ' ';
    out += RenameDimension(names[i]);
  }
  return out;
}

// "caller==>callee", or the callee alone for the root of roots. A callee
// that holds "==>" itself keeps the arrow in front, else the reader would
// split the callee at its own arrow.
void AppendNames(std::string& out, std::string_view caller, std::string_view callee) {
  if (!caller.empty() || callee.find("==>") != std::string_view::npos) {
    out += caller;
    out += "==>";
  }
  out += callee;
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

Error CheckWrittenDimensions(std::span<const std::string> dims, std::string_view what) {
  // By the name each is written as, with the name it was given.
  std::unordered_map<std::string_view, std::string_view> written;
  for (size_t i = 0; i < dims.size(); ++i) {
    const std::string& name = dims[i];
    if (name.empty()) continue;
    if (i > 0 && name == "ct") {
      return Error(fmt::format("{} names \"ct\", the call count, again", what), kErrRepeatedDimension);
    }
    auto [it, fresh] = written.try_emplace(RenameDimension(name), name);
    if (fresh) continue;
    if (it->second == name) return Error(fmt::format("{} names {} twice", what, Quote(name)), kErrRepeatedDimension);
    return Error(fmt::format("{} names {} and {}, which are both written as {}", what, Quote(it->second), Quote(name),
                             Quote(it->first)),
                 kErrRepeatedDimension);
  }
  return {};
}

Error decodeCallLine(std::string_view text, CallLine& out) {
  size_t slashes = text.rfind("//");
  if (slashes == std::string_view::npos) {
    out.caller = {};
    out.callee = {};
    out.values.clear();
    return kErrNoDoubleSlash;
  }
  std::string_view names = text.substr(0, slashes);
  size_t arrow = names.find("==>");
  if (arrow == std::string_view::npos) {
    out.caller = {};
    out.callee = names;
  } else {
    out.caller = names.substr(0, arrow);
    out.callee = names.substr(arrow + 3);
  }
  SplitAtBlanks(text.substr(slashes + 2), out.values);
  return {};
}

Error encodeCallLine(std::string& buf, std::string_view caller, std::string_view callee,
                     std::span<const std::string_view> values) {
  AppendNames(buf, caller, callee);
  buf += "//";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) buf += ' ';
    buf += values[i];
  }
  return {};
}

Result<std::string> Marshall(const Profile& profile) {
  std::string out;
  out += "file-format: MoonquillProbe\n";
  for (const auto& [key, value] : profile.header) {
    // The format line above is the stream's own; a later block's format line
    // kept in the header would stand after it and be taken instead.
    if (key == "file-format") continue;
    out += TitleKey(key);
    out += ": ";
    out += key == "cost-dimensions" ? WrittenDimensions(value) : value;
    out += '\n';
  }
  out += '\n';

  const std::vector<std::string> dims = profile.Dimensions();
  std::vector<int64_t> multipliers;
  for (const std::string& d : dims) multipliers.push_back(Multiplier(d));
  // Where each written column is in an edge's own list (by name; a name
  // that occurs several times matches its occurrences in order; npos writes
  // 0). Edges of one graph nearly always share one list.
  const std::vector<std::string>* cached_list = nullptr;
  std::vector<size_t> columns;
  auto columns_for = [&](const Cost& cost) -> const std::vector<size_t>& {
    const std::vector<std::string>* list = cost.dimensions().get();
    if (list == cached_list && list != nullptr) return columns;
    cached_list = list;
    columns.assign(dims.size(), std::string::npos);
    if (list == nullptr) return columns;
    if (*list == dims) {
      for (size_t i = 0; i < dims.size(); ++i) columns[i] = i;
      return columns;
    }
    // By name, without a scan per column: a header may name very many.
    std::unordered_map<std::string_view, std::vector<size_t>> where;
    for (size_t j = 0; j < list->size(); ++j) where[(*list)[j]].push_back(j);
    std::unordered_map<std::string_view, size_t> taken;
    for (size_t i = 0; i < dims.size(); ++i) {
      auto it = where.find(dims[i]);
      if (it == where.end()) continue;
      size_t& k = taken[dims[i]];
      if (k < it->second.size()) columns[i] = it->second[k++];
    }
    return columns;
  };

  // One pass to size the text, so the body is written without regrowing.
  size_t estimate = out.size();
  for (const Node& node : profile.graph.nodes()) {
    if (node.deleted) continue;
    for (const CalleeMap::Entry& edge : node.callees) {
      if (!edge.callee->deleted) estimate += node.name.size() + edge.callee->name.size() + 6 + dims.size() * 8;
    }
  }
  out.reserve(estimate);

  for (const Node& node : profile.graph.nodes()) {
    if (node.deleted) continue;
    for (const CalleeMap::Entry& edge : node.callees) {
      if (edge.callee->deleted) continue;
      AppendNames(out, node.name, edge.callee->name);
      out += "//";
      const std::vector<size_t>& cols = columns_for(edge.cost);
      for (size_t i = 0; i < dims.size(); ++i) {
        if (i > 0) out += ' ';
        int64_t v = cols[i] == std::string::npos ? 0 : edge.cost.GetByIndex(cols[i]);
        AppendInt(out, WrapMul(multipliers[i], v));
      }
      out += '\n';
    }
  }
  return out;
}

Error UnmarshallReader(std::istream& in, Profile& profile, log::Logger* logger) {
  StreamLines lines(in);
  return Decode(lines, profile, logger);
}

Error Unmarshall(std::string_view data, Profile& profile, log::Logger* logger) {
  MemoryLines lines(data);
  return Decode(lines, profile, logger);
}

}  // namespace moonquill::agent::graph
