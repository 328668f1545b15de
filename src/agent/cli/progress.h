// The client's progress bar: the renderer that turns a progress and a total
// into the bar's text, byte sizes in powers of 1024 for it, and the console
// line that each new text overwrites.
//
// Thread safety: renderers are pure. A ConsoleLine belongs to the task that
// draws on it.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace moonquill::agent::cli {

// (progress, total) -> text.
using ProgressRenderer = std::function<std::string(int64_t progress, int64_t total)>;

// "<prefix>[<40 cells of # and ->] p/t"; with `human` p and t are byte
// sizes. A total of 0 or less, or a progress past the total, fills every
// cell; a negative progress fills none.
ProgressRenderer drawProgressFunc(std::string prefix, bool human);

// "%d B" below 10 bytes, else the value in the largest unit of B, KiB, ...,
// EiB that leaves at least 1, rounded to one decimal: "1.5 KiB", "10 MiB".
std::string HumanBytes(int64_t n);

// One console line that every draw overwrites: the text padded with blanks
// to the longest text drawn so far, then a carriage return, in one write.
class ConsoleLine {
 public:
  explicit ConsoleLine(std::ostream& out) : out_(out) {}
  void Draw(std::string_view text);
  // Leaves the line: writes a line feed.
  void End();

 private:
  std::ostream& out_;
  size_t longest_ = 0;
};

// A renderer bound to a console line; (-1, -1) ends the line.
class ProgressDrawer {
 public:
  ProgressDrawer(ProgressRenderer render, std::ostream& out) : render_(std::move(render)), line_(out) {}
  void operator()(int64_t progress, int64_t total);

 private:
  ProgressRenderer render_;
  ConsoleLine line_;
};

}  // namespace moonquill::agent::cli
