// TrackedBuffer: the text a printer writes a syntax tree into, with the
// places where bind variables were written, and the hook through which
// another printer (the anonymising one, for instance) takes over how each
// child node is printed.
//
// Printing never recurses deeper than a few dozen nodes on the machine
// stack: "%v" (or WriteNode) of a child prints it at once while the tree is
// shallow, the common case; below that depth a child is not printed at once
// but scheduled, and its subtree prints node after node from a work list, so
// a tree thousands of levels deep prints in bounded stack. For a node's
// format this is invisible: everything it writes after its first child lands
// after that child. What it cannot do is read back the text of a child it
// has just written.
//
// A node formatter is called for every node printed with "%v", the root
// included, in place of the node's Format(). It may write texts, schedule
// children (which again go through the formatter) and fall back to the
// node's own Format() for the kinds it does not change.
//
// Thread safety: a TrackedBuffer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/graph/sqlparser/syntax_tree.h"

namespace moonquill::agent::graph::sqlparser {

class TrackedBuffer {
 public:
  using NodeFormatter = std::function<void(TrackedBuffer&, const SQLNode&)>;

  struct BindLocation {
    size_t offset;  // where the bind variable's text starts in the text
    size_t length;
  };

  // A format text: a string literal, so that the pieces of it that are
  // written late can be kept by reference, and whose verbs are found when
  // the program is compiled rather than each time it prints.
  class FormatString {
   public:
    template <size_t N>
    consteval FormatString(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT: implicit by design
      static_assert(N - 1 <= 64, "format text too long");
      for (size_t i = 0; i < N - 1; ++i) {
        if (text[i] != '%') continue;
        // Not a constant expression: a format that ends in "%" does not
        // compile.
        if (i + 1 == N - 1) throw "bad format text";
        verbs_ |= uint64_t{1} << i;
        ++i;
      }
    }
    std::string_view text() const noexcept { return text_; }
    // Bit i is set when a verb's "%" stands at position i of the text.
    uint64_t verbs() const noexcept { return verbs_; }

   private:
    std::string_view text_;
    uint64_t verbs_ = 0;
  };

  // One argument of Myprintf.
  class Arg {
   public:
    enum class Type : uint8_t { kByte, kRune, kText, kNode, kName };
    Arg(char c) noexcept : type_(Type::kByte), byte_(c) {}  // NOLINT
    Arg(char32_t r) noexcept : type_(Type::kRune), rune_(r) {}  // NOLINT
    Arg(std::string_view s) noexcept : type_(Type::kText), text_(s) {}  // NOLINT
    Arg(const char* s) noexcept : type_(Type::kText), text_(s) {}  // NOLINT
    Arg(const std::string& s) noexcept : type_(Type::kText), text_(s) {}  // NOLINT
    Arg(SQLName n) noexcept : type_(Type::kName), text_(n.text) {}  // NOLINT
    template <typename T>
      requires std::is_base_of_v<SQLNode, T>
    Arg(const T* n) noexcept : type_(Type::kNode), node_(n) {}  // NOLINT
    template <typename T>
      requires std::is_base_of_v<SQLNode, T>
    Arg(const T& n) noexcept : type_(Type::kNode), node_(&n) {}  // NOLINT

   private:
    friend class TrackedBuffer;
    Type type_;
    union {
      char byte_;
      char32_t rune_;
      std::string_view text_;
      const SQLNode* node_;
    };
  };

  explicit TrackedBuffer(NodeFormatter formatter = nullptr, size_t room = 0, size_t bindLocations = 0);
  TrackedBuffer(const TrackedBuffer&) = delete;
  TrackedBuffer& operator=(const TrackedBuffer&) = delete;

  // Copies `format`, replacing each verb by the next argument: "%c" a byte
  // (or a character, in UTF-8), "%s" a text (a name as it is), "%v" a node
  // (through the node formatter when there is one; nothing for a null node)
  // or a name (quoted when it is a keyword), "%a" a text through WriteArg.
  // Any other verb, or an argument the verb does not take, is a programming
  // error that ends the program.
  template <typename... Args>
  void Myprintf(FormatString format, const Args&... args) {
    const Arg argv[] = {Arg(args)..., Arg('\0')};
    Printf(format, argv, sizeof...(Args));
  }

  void WriteString(std::string_view text);
  void WriteByte(char c);
  void WriteRune(char32_t r);
  // Writes `text` and records a bind location for it.
  void WriteArg(std::string_view text);
  // The name, between backquotes when it spells a keyword.
  void WriteName(SQLName name);
  // `bytes` in the SQL string-literal encoding.
  void WriteSQLString(std::string_view bytes);
  // Like "%v": schedules the node (nothing for null).
  void WriteNode(const SQLNode* node);

  // Empties the text and the bind locations for the next print, keeping
  // the node formatter and the room obtained so far.
  void Reset() noexcept;

  // The text written so far (complete once the outermost call returned).
  const std::string& String() const noexcept { return text_; }
  size_t Len() const noexcept { return text_.size(); }
  const std::vector<BindLocation>& BindLocations() const noexcept { return bindLocations_; }
  const NodeFormatter& nodeFormatter() const noexcept { return nodeFormatter_; }

 private:
  // One scheduled piece of output: a child node, or a text kept by reference,
  // inside the item, or in scratch_.
  struct Item {
    enum class Kind : uint8_t { kNode, kView, kInline, kScratch };
    static constexpr size_t kInlineRoom = 16;

    Kind kind;
    bool arg;
    uint8_t inlineSize;
    union {
      const SQLNode* node;
      struct {
        const char* data;
        size_t size;
      } view;
      struct {
        size_t offset;
        size_t size;
      } scratch;
      char inlineText[kInlineRoom];
    };
  };
  class Session;

  void Printf(const FormatString& format, const Arg* args, size_t count);
  // Writes now while nothing is scheduled in the current format, else
  // schedules. `keep` texts outlive the print and are not copied.
  void Emit(std::string_view text, bool keep, bool arg) {
    if (text.empty() && !arg) return;
    if (!deferring_) return Put(text, arg);
    Defer(text, keep, arg);
  }
  void Defer(std::string_view text, bool keep, bool arg);
  void EmitNode(const SQLNode* node);
  void Put(std::string_view text, bool arg) {
    if (arg) bindLocations_.push_back({text_.size(), text.size()});
    text_.append(text);
  }
  void FormatNode(const SQLNode& node);
  void Drain();

  std::string text_;
  std::vector<BindLocation> bindLocations_;
  NodeFormatter nodeFormatter_;

  // Print state: how many nodes are being printed at once on the machine
  // stack, whether the work list is in use, the work list (top at the
  // back), where the current node's own items begin, whether it has
  // scheduled a child yet, and the copies of texts written late that did not
  // fit into their item. Outside the work list nothing is ever scheduled.
  int depth_ = 0;
  bool scheduling_ = false;
  std::vector<Item> work_;
  size_t frameStart_ = 0;
  bool deferring_ = false;
  bool printing_ = false;
  std::string scratch_;
};

}  // namespace moonquill::agent::graph::sqlparser
