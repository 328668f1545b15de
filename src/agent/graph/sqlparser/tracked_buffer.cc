/*
 * Turns format texts, names, string literals and child nodes into the output text, and records
 * where bind variables land. Each public entry opens a Session, and only the outermost one resets
 * the print state and drains the work list on return. EmitNode formats a child by plain recursion
 * while depth_ stays under kMaxDirectDepth. Past that depth it pushes the child and runs Drain,
 * which pops items from the back of work_ and formats each node with frameStart_ marking where
 * that node's own items begin. Once such a node has scheduled a child, deferring_ sends every
 * later write of that node into work_, so the text keeps the order of the calls.
 */
#include "agent/graph/sqlparser/tracked_buffer.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/graph/sqlparser/string_literal.h"
#include "agent/graph/sqlparser/tokenizer.h"

namespace moonquill::agent::graph::sqlparser {

namespace {

// Reports a misuse of the verbs or argument types on standard error and ends the process; it never
// returns, so callers need no value after it.
[[noreturn]] void Unexpected(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Encodes `r` in UTF-8 into `out`; returns the length.
size_t EncodeRune(char32_t r, char* out) noexcept {
  // Values past U+10FFFF and surrogate halves have no UTF-8 form and become U+FFFD, so the result
  // is always 1 to 4 bytes; `out` needs room for 4.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  // Two bytes carry 11 bits: U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

// Nodes printed at once, one inside the other, before the rest of a subtree
// goes through the work list: deeper than most statements nest, shallow
// enough for any thread's stack (each level is a handful of frames).
constexpr int kMaxDirectDepth = 32;

// Starting capacities of work_ and scratch_, reserved only on their first use, so shallow prints
// never allocate them.
constexpr size_t kWorkRoom = 64;
constexpr size_t kScratchRoom = 256;

}  // namespace

// Marks the outermost call: it owns the work list and prints it before it
// returns.
class TrackedBuffer::Session {
 public:
  // A Session is outermost when no print is running on this buffer; only that one resets depth,
  // flags and frameStart_, so WriteString or Myprintf called from a formatter joins the print in
  // progress.
  explicit Session(TrackedBuffer& buf) : buf_(buf), outermost_(!buf.printing_) {
    if (!outermost_) return;
    buf_.printing_ = true;
    buf_.depth_ = 0;
    buf_.scheduling_ = false;
    buf_.frameStart_ = 0;
    buf_.deferring_ = false;
  }
  ~Session() {
    if (!outermost_) return;
    // Only reached early when a formatter threw; the output is then
    // incomplete but the buffer stays usable.
    buf_.work_.clear();
    buf_.scratch_.clear();
    buf_.printing_ = false;
    buf_.depth_ = 0;
    buf_.scheduling_ = false;
    buf_.deferring_ = false;
  }
  void Finish() {
    if (!outermost_) return;
    // Applies to the outermost call's own items the ordering step Drain applies after each node,
    // then prints them.
    std::reverse(buf_.work_.begin() + static_cast<ptrdiff_t>(buf_.frameStart_), buf_.work_.end());
    buf_.Drain();
  }

 private:
  TrackedBuffer& buf_;
  bool outermost_;
};

// `room` and `bindLocations` only pre-size text_ and bindLocations_; zero leaves both to grow on
// demand.
TrackedBuffer::TrackedBuffer(NodeFormatter formatter, size_t room, size_t bindLocations)
    : nodeFormatter_(std::move(formatter)) {
  text_.reserve(room);
  bindLocations_.reserve(bindLocations);
}

// Leaves printing_, depth_ and scheduling_ alone; the Session that owns a print restores those on
// exit.
void TrackedBuffer::Reset() noexcept {
  text_.clear();
  bindLocations_.clear();
  work_.clear();
  scratch_.clear();
  frameStart_ = 0;
  deferring_ = false;
}

// Stores one late write in the cheapest form that stays valid until Drain prints it: by reference
// when `keep` says the text outlives the print, copied into the item when it fits 16 bytes, else
// copied to scratch_.
void TrackedBuffer::Defer(std::string_view text, bool keep, bool arg) {
  Item& item = work_.emplace_back();
  item.arg = arg;
  if (keep) {
    item.kind = Item::Kind::kView;
    item.view = {text.data(), text.size()};
  } else if (text.size() <= Item::kInlineRoom) {
    item.kind = Item::Kind::kInline;
    item.inlineSize = static_cast<uint8_t>(text.size());
    if (!text.empty()) std::memcpy(item.inlineText, text.data(), text.size());
  } else {
    item.kind = Item::Kind::kScratch;
    if (scratch_.capacity() < kScratchRoom) scratch_.reserve(kScratchRoom);
    // An offset rather than a pointer, because a later append may reallocate scratch_ while
    // earlier items still refer to their bytes.
    item.scratch = {scratch_.size(), text.size()};
    scratch_.append(text);
  }
}

// When a formatter is set it replaces Format() for every node, and a node's own Format runs only
// if the formatter calls it.
void TrackedBuffer::FormatNode(const SQLNode& node) {
  if (nodeFormatter_) {
    nodeFormatter_(*this, node);
  } else {
    node.Format(*this);
  }
}

void TrackedBuffer::EmitNode(const SQLNode* node) {
  // A null child writes nothing and schedules nothing.
  if (node == nullptr) return;
  if (!scheduling_) {
    // While fewer than kMaxDirectDepth nodes are being formatted on the stack, the child is
    // formatted in place, so its text lands exactly here.
    if (depth_ < kMaxDirectDepth) {
      ++depth_;
      FormatNode(*node);
      --depth_;
      return;
    }
    // Too deep for the stack: this subtree goes through the work list, which
    // is empty outside of it, and is finished before the parent goes on.
    if (work_.capacity() == 0) work_.reserve(kWorkRoom);
    // With scheduling_ set, every EmitNode inside this subtree pushes instead of recursing. Drain
    // returns only when the whole subtree is printed, so the parent's later text still follows it.
    scheduling_ = true;
    Item& item = work_.emplace_back();
    item.kind = Item::Kind::kNode;
    item.arg = false;
    item.node = node;
    Drain();
    // Every item has been printed, so the copied texts can go; clearing here keeps scratch_ from
    // growing across sibling subtrees.
    scratch_.clear();
    scheduling_ = false;
    return;
  }
  // Inside the work list the child is only pushed; deferring_ then sends this node's later writes
  // into work_ behind the child instead of ahead of it.
  deferring_ = true;
  Item& item = work_.emplace_back();
  item.kind = Item::Kind::kNode;
  item.arg = false;
  item.node = node;
}

// Pops items from the back until work_ is empty; whatever a popped node pushes is handled before
// anything that lay below it.
void TrackedBuffer::Drain() {
  while (!work_.empty()) {
    Item item = work_.back();
    work_.pop_back();
    switch (item.kind) {
      case Item::Kind::kNode:
        // Everything this node schedules goes above frameStart_. deferring_ starts false because
        // all output ahead of the node is already written, so its leading text can go straight to
        // text_.
        frameStart_ = work_.size();
        deferring_ = false;
        FormatNode(*item.node);
        // Items were pushed in writing order and are reversed so the first pops first. A node
        // writing "(", child A, ")" writes "(" at once and pushes [A, ")"], so A prints before
        // ")".
        std::reverse(work_.begin() + static_cast<ptrdiff_t>(frameStart_), work_.end());
        break;
      case Item::Kind::kView:
        Put({item.view.data, item.view.size}, item.arg);
        break;
      case Item::Kind::kInline:
        Put({item.inlineText, item.inlineSize}, item.arg);
        break;
      case Item::Kind::kScratch:
        Put(std::string_view(scratch_).substr(item.scratch.offset, item.scratch.size), item.arg);
        break;
    }
  }
  deferring_ = false;
}

void TrackedBuffer::Printf(const FormatString& formatString, const Arg* args, size_t count) {
  Session session(*this);
  const std::string_view format = formatString.text();
  // `next` indexes args; Myprintf adds one Arg past `count`, which is never read because `next` is
  // checked against `count`.
  size_t next = 0;
  size_t run = 0;  // start of the format text not yet written
  // Each pass clears the lowest set bit, visiting '%' positions left to right; for "%v = %v" they
  // are 0 and 5. Text between verbs is kept by reference because a FormatString comes only from a
  // string literal.
  for (uint64_t verbs = formatString.verbs(); verbs != 0; verbs &= verbs - 1) {
    const auto i = static_cast<size_t>(std::countr_zero(verbs));
    // Verbs often follow each other with no text between them.
    if (i != run) Emit(format.substr(run, i - run), true, false);
    // FormatString's constructor ensures a letter follows every '%', and `run` skips both
    // characters.
    char verb = format[i + 1];
    run = i + 2;
    if (next >= count) Unexpected("unexpected");
    const Arg& a = args[next++];
    switch (verb) {
      case 'c':
        if (a.type_ == Arg::Type::kByte) {
          // The byte and the encoded rune live only in args or this frame, so keep is false and a
          // deferred copy is made.
          Emit({&a.byte_, 1}, false, false);
        } else if (a.type_ == Arg::Type::kRune) {
          char utf8[4];
          Emit({utf8, EncodeRune(a.rune_, utf8)}, false, false);
        } else {
          Unexpected("unexpected type for %c");
        }
        break;
      case 's':
        // A name under %s is written as it is, with no keyword quoting.
        if (a.type_ != Arg::Type::kText && a.type_ != Arg::Type::kName) Unexpected("unexpected type for %s");
        Emit(a.text_, false, false);
        break;
      case 'v':
        if (a.type_ == Arg::Type::kNode) {
          EmitNode(a.node_);
        } else if (a.type_ == Arg::Type::kName) {
          WriteName(SQLName{a.text_});
        } else {
          Unexpected("unexpected type for %v");
        }
        break;
      case 'a':
        if (a.type_ != Arg::Type::kText) Unexpected("unexpected type for %a");
        // arg = true records a bind location spanning exactly this text.
        Emit(a.text_, false, true);
        break;
      default:
        Unexpected("unexpected");
    }
  }
  // The text after the last verb, such as "]" in "%s]", is kept by reference like the pieces
  // between verbs.
  if (run != format.size()) Emit(format.substr(run), true, false);
  session.Finish();
}

void TrackedBuffer::WriteString(std::string_view text) {
  Session session(*this);
  Emit(text, false, false);
  session.Finish();
}

void TrackedBuffer::WriteByte(char c) { WriteString({&c, 1}); }

void TrackedBuffer::WriteRune(char32_t r) {
  char utf8[4];
  WriteString({utf8, EncodeRune(r, utf8)});
}

void TrackedBuffer::WriteArg(std::string_view text) {
  Session session(*this);
  Emit(text, false, true);
  session.Finish();
}

// With nothing deferred, the name and its backquotes go straight to text_. Otherwise they are
// joined into one string first, which WriteString copies into the work list.
void TrackedBuffer::WriteName(SQLName name) {
  bool quote = IsKeyword(name.text);
  if (!deferring_) {
    // Nothing is scheduled ahead of it: the name goes straight out.
    if (quote) text_ += '`';
    text_.append(name.text);
    if (quote) text_ += '`';
    return;
  }
  if (!quote) {
    WriteString(name.text);
    return;
  }
  std::string quoted;
  quoted.reserve(name.text.size() + 2);
  quoted += '`';
  quoted += name.text;
  quoted += '`';
  WriteString(quoted);
}

// The encoding is written straight into text_ when nothing is deferred, else into a temporary that
// WriteString copies.
void TrackedBuffer::WriteSQLString(std::string_view bytes) {
  if (!deferring_) {
    AppendSQLString(text_, bytes);
    return;
  }
  std::string encoded;
  AppendSQLString(encoded, bytes);
  WriteString(encoded);
}

void TrackedBuffer::WriteNode(const SQLNode* node) {
  Session session(*this);
  EmitNode(node);
  session.Finish();
}

}  // namespace moonquill::agent::graph::sqlparser
