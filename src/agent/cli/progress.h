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

// The width in columns to draw a line within; 0: no limit.
using ColumnsFunc = std::function<int()>;

// One console line that every draw overwrites: the text padded with blanks
// to the longest text drawn so far, then a carriage return, in one write.
// On a terminal the line is cut to one column less than the terminal's
// width (asked at every draw), so that it never wraps: a carriage return
// goes back to the start of the last row only.
class ConsoleLine {
 public:
  explicit ConsoleLine(std::ostream& out);
  ConsoleLine(std::ostream& out, ColumnsFunc columns) : out_(out), columns_(std::move(columns)) {}
  void Draw(std::string_view text);
  // Leaves the line: writes a line feed.
  void End();
  // Whether a drawn line has not been left yet.
  bool Open() const { return open_; }

 private:
  std::ostream& out_;
  ColumnsFunc columns_;
  size_t longest_ = 0;
  bool open_ = false;
};

// A renderer bound to a console line; (-1, -1) ends the line.
class ProgressDrawer {
 public:
  ProgressDrawer(ProgressRenderer render, std::ostream& out) : render_(std::move(render)), line_(out) {}
  ProgressDrawer(ProgressRenderer render, std::ostream& out, ColumnsFunc columns)
      : render_(std::move(render)), line_(out, std::move(columns)) {}
  void operator()(int64_t progress, int64_t total);
  // Ends the line when a draw left it open (after an interrupt, so that
  // what the shell prints next starts on a line of its own).
  void EndOpenLine();

 private:
  ProgressRenderer render_;
  ConsoleLine line_;
};

}  // namespace moonquill::agent::cli
