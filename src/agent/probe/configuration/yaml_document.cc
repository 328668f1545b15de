/*
 * Builds a YamlNode tree from yaml-cpp parser events while bounding its size. TreeBuilder keeps a
 * stack of open sequences and mappings; each finished node is registered under its anchor and
 * attached to the innermost open container, or becomes the root. Every value adds to a running
 * total, and an alias adds the whole weight of the node it names, so the limit counts the document
 * as if aliases were expanded. Limits are raised as exceptions from the handler and turned into
 * Error values by ReadYamlDocument.
 */
#include "agent/probe/configuration/yaml_document.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <exception>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

namespace moonquill::agent::probe::configuration {

namespace {

// Thrown from inside the event handler to stop the parser at once.
struct Refusal {
  std::string text;
};

// Marks count lines from 0; a negative line means no position and prints as 0.
int LineOf(const YAML::Mark& mark) { return mark.line < 0 ? 0 : mark.line + 1; }

class TreeBuilder final : public YAML::EventHandler {
 public:
  YamlNodePtr root() const { return root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // A null gets the plain tag "?", so the decoders recognize it by its kind.
    auto node = NewNode(YamlNode::Kind::kNull, "?", mark);
    Finish(std::move(node), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      // The parser knows the anchor, so it names a node still being read.
      throw Refusal{fmt::format("yaml: line {}: anchor is used inside the node it names", LineOf(mark))};
    }
    // The alias costs the full weight of its target, e.g. a 3-value mapping used twice adds 6,
    // while the node itself is shared.
    Count(mark, it->second->weight);
    Attach(it->second);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto node = NewNode(YamlNode::Kind::kScalar, tag, mark);
    node->value = value;
    Finish(std::move(node), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(NewNode(YamlNode::Kind::kSequence, tag, mark), anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(NewNode(YamlNode::Kind::kMapping, tag, mark), anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Open_ {
    std::shared_ptr<YamlNode> node;
    YAML::anchor_t anchor;
  };

  std::shared_ptr<YamlNode> NewNode(YamlNode::Kind kind, const std::string& tag, const YAML::Mark& mark) {
    // Each node counts one value before it is built, so the refusal comes on the first value past
    // kMaxYamlNodes.
    Count(mark, 1);
    auto node = std::make_shared<YamlNode>();
    node->kind = kind;
    node->tag = tag;
    node->line = LineOf(mark);
    return node;
  }

  void Count(const YAML::Mark& mark, size_t n) {
    expanded_ += n;
    if (expanded_ > kMaxYamlNodes) {
      throw Refusal{fmt::format("yaml: line {}: document holds more than {} values once aliases are expanded",
                                LineOf(mark), kMaxYamlNodes)};
    }
  }

  void Open(std::shared_ptr<YamlNode> node, YAML::anchor_t anchor) { stack_.push_back({std::move(node), anchor}); }

  void Close() {
    // The top is moved out before popping, so Finish attaches it to the new top, its parent.
    Open_ top = std::move(stack_.back());
    stack_.pop_back();
    Finish(std::move(top.node), top.anchor);
  }

  void Finish(std::shared_ptr<YamlNode> node, YAML::anchor_t anchor) {
    // Registration happens only once a container has closed, which is why an alias inside its own
    // anchored node misses in OnAlias.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = node;
    Attach(std::move(node));
  }

  void Attach(YamlNodePtr node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    YamlNode& parent = *stack_.back().node;
    // A container's weight is its own 1 plus its children's weights, added as each child is
    // attached.
    parent.weight += node->weight;
    parent.children.push_back(std::move(node));
  }

  std::vector<Open_> stack_;
  std::unordered_map<YAML::anchor_t, YamlNodePtr> anchors_;
  YamlNodePtr root_;
  // Values seen so far with aliases expanded, compared against kMaxYamlNodes.
  size_t expanded_ = 0;
};

}  // namespace

Result<YamlNodePtr> ReadYamlDocument(std::string_view text) {
  // The byte limit is checked before any copying or parsing.
  if (text.size() > kMaxYamlBytes) {
    return Error(fmt::format("yaml: document of {} bytes is larger than the limit of {} bytes", text.size(),
                             kMaxYamlBytes));
  }
  std::istringstream in{std::string(text)};
  TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    // Only the first document is handled; false means the text holds none, giving a null tree.
    if (!parser.HandleNextDocument(builder)) return YamlNodePtr{};
  } catch (const Refusal& r) {
    return Error(r.text);
  } catch (const YAML::DeepRecursion& e) {
    return Error(fmt::format("yaml: line {}: document nests too deeply", LineOf(e.mark)));
  } catch (const YAML::Exception& e) {
    // A parser error without a position drops the line part.
    if (e.mark.is_null()) return Error(fmt::format("yaml: {}", e.msg));
    return Error(fmt::format("yaml: line {}: {}", LineOf(e.mark), e.msg));
  } catch (const std::exception& e) {
    return Error(fmt::format("yaml: {}", e.what()));
  }
  return builder.root();
}

}  // namespace moonquill::agent::probe::configuration
