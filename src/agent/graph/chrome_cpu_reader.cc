#include "agent/graph/chrome_cpu_reader.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/graph/cost.h"
#include "agent/graph/file_format.h"
#include "agent/graph/foreign_name.h"
#include "base/json.h"
#include "url/url.h"

namespace moonquill::agent::graph {

namespace {

// One call of the tree (chromeCPUCall), with the times computed for it.
struct Call {
  int64_t call_uid = 0;
  int64_t column_number = 0;
  std::string deopt_reason;
  std::string function_name;
  int64_t hit_count = 0;
  int64_t id = 0;
  int64_t line_number = 0;
  std::string url;
  std::vector<size_t> children;  // indexes into the flat list

  int64_t self_time = 0;
  int64_t self_hit_count = 0;
  int64_t total_time = 0;
  int64_t total_hit_count = 0;
};

// The calls in depth-first order, parents before children, read without
// recursion so that a deep tree cannot exhaust the stack.
class CallTreeReader {
 public:
  CallTreeReader() {
    ticks_.Field("line", [this](const Json& v, const std::string& p) { return DecodeInt(v, &tick_, p); })
        .Field("ticks", [this](const Json& v, const std::string& p) { return DecodeInt(v, &tick_, p); });
    call_.Field("callUID", [this](const Json& v, const std::string& p) { return DecodeInt(v, &cur_->call_uid, p); })
        .Field("children",
               [this](const Json& v, const std::string& p) {
                 if (v.is_null()) {
                   children_ = nullptr;
                   return Error();
                 }
                 if (!v.is_array()) return JsonTypeError(v, p, "list");
                 children_ = &v;
                 return Error();
               })
        .Field("columnNumber",
               [this](const Json& v, const std::string& p) { return DecodeInt(v, &cur_->column_number, p); })
        .Field("deoptReason",
               [this](const Json& v, const std::string& p) { return DecodeText(v, &cur_->deopt_reason, p); })
        .Field("functionName",
               [this](const Json& v, const std::string& p) { return DecodeText(v, &cur_->function_name, p); })
        .Field("hitCount", [this](const Json& v, const std::string& p) { return DecodeInt(v, &cur_->hit_count, p); })
        .Field("id", [this](const Json& v, const std::string& p) { return DecodeInt(v, &cur_->id, p); })
        .Field("lineNumber",
               [this](const Json& v, const std::string& p) { return DecodeInt(v, &cur_->line_number, p); })
        .Field("positionTicks",
               [this](const Json& v, const std::string& p) {
                 if (v.is_null()) return Error();
                 if (!v.is_array()) return JsonTypeError(v, p, "list");
                 for (const Json& t : v) {
                   if (Error err = ticks_.Decode(t, p)) return err;
                 }
                 return Error();
               })
        .Field("url", [this](const Json& v, const std::string& p) { return DecodeText(v, &cur_->url, p); });
  }

  Error Read(const Json& head, std::vector<Call>& calls) {
    struct Pending {
      const Json* json;
      size_t parent;  // SIZE_MAX for the head
      const char* path;
    };
    std::vector<Pending> stack{{&head, SIZE_MAX, "head"}};
    while (!stack.empty()) {
      Pending p = stack.back();
      stack.pop_back();
      const size_t index = calls.size();
      calls.emplace_back();
      if (p.parent != SIZE_MAX) calls[p.parent].children.push_back(index);
      cur_ = &calls.back();
      children_ = nullptr;
      if (Error err = call_.Decode(*p.json, p.path)) return err;
      if (children_ == nullptr) continue;
      for (auto it = children_->rbegin(); it != children_->rend(); ++it) {
        if (!it->is_null() && !it->is_object()) return JsonTypeError(*it, "children", "object");
        stack.push_back({&*it, index, "children"});
      }
    }
    return {};
  }

 private:
  JsonRecord call_;
  JsonRecord ticks_;
  Call* cur_ = nullptr;
  const Json* children_ = nullptr;
  int64_t tick_ = 0;
};

// Lists of integers that are read and not used: only their kinds count.
Error CheckIntList(const Json& v, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_array()) return JsonTypeError(v, path, "list");
  int64_t unused = 0;
  for (const Json& e : v) {
    if (Error err = DecodeInt(e, &unused, path)) return err;
  }
  return {};
}

// The last element of a slash-separated path ("" when it ends in "/").
std::string_view LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The file name of a path as the "_server" header shows it.
std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  return LastElement(path);
}

std::string Position(std::string_view function_name, std::string_view url_text, int64_t line) {
  std::string_view name = function_name.empty() ? std::string_view("(anonymous function)") : function_name;
  if (url_text.empty()) return EscapeLineEnds(name);
  std::string_view file = url_text;
  // Script URLs may hold raw blanks, which the URL parser refuses anywhere;
  // read as "%20" they give the file name they stand for.
  std::string spaced;
  if (url_text.find(' ') != std::string_view::npos) {
    for (char c : url_text) {
      if (c == ' ') {
        spaced += "%20";
      } else {
        spaced += c;
      }
    }
  }
  auto parsed = url::Parse(spaced.empty() ? url_text : std::string_view(spaced));
  std::string path;
  if (parsed.ok()) {
    path = std::move(parsed->path);
    file = LastElement(path);
  }
  if (file.empty()) return EscapeLineEnds(name);
  return ForeignPositionName(name, file, line);
}

// The calls of one call id merged (chromeNode), and the callees they reached.
struct ChildEntry {
  std::string position;
  int64_t total_hit_count = 0;
  int64_t total_time = 0;
};

struct MergedNode {
  std::string position;
  int64_t self_time = 0;
  int64_t self_hit_count = 0;
  std::vector<ChildEntry> children{};
  std::unordered_map<int64_t, size_t> child_index{};
};

void ComputeTimes(std::vector<Call>& calls, double start_time, double end_time) {
  int64_t hits = 0;
  for (const Call& c : calls) hits = WrapAdd(hits, c.hit_count);
  const int64_t total_ms = ClampToInt64(1000 * (end_time - start_time));
  const double per_hit = hits == 0 ? 0 : static_cast<double>(total_ms) / static_cast<double>(hits);
  // Children come after their parents, so backwards every child is done
  // before its parent needs its total.
  for (size_t i = calls.size(); i-- > 0;) {
    Call& c = calls[i];
    int64_t total = c.hit_count;
    for (size_t k : c.children) total = WrapAdd(total, calls[k].total_hit_count);
    c.self_hit_count = c.hit_count;
    c.self_time = ClampToInt64(static_cast<double>(c.hit_count) * per_hit);
    c.total_hit_count = total;
    c.total_time = ClampToInt64(per_hit * static_cast<double>(total));
  }
}

std::vector<MergedNode> Merge(const std::vector<Call>& calls) {
  std::vector<MergedNode> nodes;
  std::unordered_map<int64_t, size_t> index;
  for (const Call& c : calls) {
    auto [it, fresh] = index.try_emplace(c.call_uid, nodes.size());
    if (fresh) nodes.push_back({Position(c.function_name, c.url, c.line_number)});
    MergedNode& node = nodes[it->second];
    node.self_hit_count = WrapAdd(node.self_hit_count, c.self_hit_count);
    node.self_time = WrapAdd(node.self_time, c.self_time);
    for (size_t k : c.children) {
      const Call& child = calls[k];
      auto [cit, cfresh] = node.child_index.try_emplace(child.call_uid, node.children.size());
      if (cfresh) node.children.push_back({Position(child.function_name, child.url, child.line_number)});
      ChildEntry& entry = node.children[cit->second];
      entry.total_hit_count = WrapAdd(entry.total_hit_count, child.total_hit_count);
      entry.total_time = WrapAdd(entry.total_time, child.total_time);
    }
  }
  return nodes;
}

}  // namespace

Error DecodeChromeCPU(std::istream& in, Profile& profile, std::string_view path) {
  auto text = ReadWhole(in);
  if (!text.ok()) return text.error();
  auto doc = ParseJson(*text);
  if (!doc.ok()) return doc.error();
  text->clear();
  text->shrink_to_fit();

  double start_time = 0;
  double end_time = 0;
  const Json* head = nullptr;
  JsonRecord record;
  record.Field("startTime", [&](const Json& v, const std::string& p) { return DecodeFloat(v, &start_time, p); })
      .Field("endTime", [&](const Json& v, const std::string& p) { return DecodeFloat(v, &end_time, p); })
      .Field("head",
             [&](const Json& v, const std::string& p) {
               if (!v.is_null() && !v.is_object()) return JsonTypeError(v, p, "object");
               head = v.is_null() ? nullptr : &v;
               return Error();
             })
      .Field("samples", CheckIntList)
      .Field("timestamps", CheckIntList);
  if (Error err = record.Decode(*doc)) return err;
  if (head == nullptr) return Error("V8 CPU profile without a head call");

  std::vector<Call> calls;
  CallTreeReader reader;
  if (Error err = reader.Read(*head, calls)) return err;
  ComputeTimes(calls, start_time, end_time);
  const std::vector<MergedNode> nodes = Merge(calls);
  const std::string root = Position(calls[0].function_name, calls[0].url, calls[0].line_number);
  calls.clear();

  Graph& graph = profile.graph;
  static const DimensionList kDimensions = NewDimensionList({"ct", "cpu"});
  graph.set_dimensions(kDimensions);
  graph.set_root_id(root);
  profile.header["cost-dimensions"] = "ct cpu";
  profile.header["graph-root-id"] = root;
  profile.header["probed-language"] = "js";
  profile.header["probed-runtime"] = "V8 CPU profile";
  profile.header["_server"] = "argv[0]=" + url::QueryEscape(BaseName(path));

  for (const MergedNode& node : nodes) {
    for (const ChildEntry& child : node.children) {
      if (child.position == "(idle)") continue;
      Cost cost(kDimensions, {child.total_hit_count, WrapMul(child.total_time, 1000)});
      if (Error err = graph.AddCall(node.position, child.position, cost, true)) return err;
    }
  }
  Node& root_node = graph.GetNode(root);
  root_node.inclusive_cost.Set("ct", 1);
  Cost total = root_node.inclusive_cost.Copy();
  return graph.AddCall("", root, total, true);
}

}  // namespace moonquill::agent::graph
