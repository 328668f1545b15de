// The client's progress bar: the renderer that turns a progress and a total
// into the bar's text, byte sizes in powers of 1024 for it, the fitting of
// a text's words to a narrow terminal, and the console line that each new
// text overwrites.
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

// (progress, total, room) -> text of at most `room` columns where it can;
// a room of 0: no limit.
using ProgressRenderer = std::function<std::string(int64_t progress, int64_t total, size_t room)>;

// "<prefix>[<40 cells of # and ->] p/t"; with `human` p and t are byte
// sizes. A total of 0 or less, or a progress past the total, fills every
// cell; a negative progress fills none. In a room too small for that the
// bar has fewer cells, so that the prefix and the count stay whole; where
// not even one cell fits, the text is "<prefix>p/t", and where that does
// not fit either, the prefix alone (its whole words that fit): a count is
// never cut.
ProgressRenderer drawProgressFunc(std::string prefix, bool human);

// The words of `text` that fit in `room` columns, whole, so that a number
// among them is never cut (blanks at the end dropped); where not even the
// first word fits, that word's first characters (the callers' texts begin
// with a word of letters).
std::string WholeWordsWithin(std::string_view text, size_t room);

// "%d B" below 10 bytes, else the value in the largest unit of B, KiB, ...,
// EiB that leaves at least 1, rounded to one decimal: "1.5 KiB", "10 MiB".
std::string HumanBytes(int64_t n);

// The width in columns to draw a line within; 0: no limit.
using ColumnsFunc = std::function<int()>;

// One console line that every draw overwrites: the text padded with blanks
// to the longest text drawn so far, then a carriage return, in one write.
// On a terminal the line is cut to one column less than the terminal's
// width (asked at every draw), so that it never wraps: a carriage return
// goes back to the start of the last row only. A terminal that narrowed
// since the last draw has wrapped that line onto the rows below, with the
// cursor on its first row: unless told not to (TERM=dumb), the draw first
// clears from there to the end of the screen ("\x1b[J"), so that no part
// of the old line stays.
class ConsoleLine {
 public:
  explicit ConsoleLine(std::ostream& out);
  ConsoleLine(std::ostream& out, ColumnsFunc columns, bool may_erase = true)
      : out_(out), columns_(std::move(columns)), may_erase_(may_erase) {}
  // The terminal's width now; 0: no limit.
  int Columns() const { return columns_ ? columns_() : 0; }
  // The columns a text drawn at that width may take; 0: no limit.
  static size_t Room(int columns) { return columns > 0 ? static_cast<size_t>(columns - 1) : 0; }
  void Draw(std::string_view text) { Draw(text, Columns()); }
  // A draw at a width just asked with Columns().
  void Draw(std::string_view text, int columns);
  // Leaves the line: writes a line feed.
  void End();
  // Whether a drawn line has not been left yet.
  bool Open() const { return open_; }

 private:
  std::ostream& out_;
  ColumnsFunc columns_;
  bool may_erase_ = true;
  size_t longest_ = 0;
  bool open_ = false;
  int drawn_columns_ = 0;  // the width at the last draw of the open line
  size_t drawn_ = 0;       // columns that draw took
};

// A renderer bound to a console line; (-1, -1) ends the line.
class ProgressDrawer {
 public:
  ProgressDrawer(ProgressRenderer render, std::ostream& out) : render_(std::move(render)), line_(out) {}
  ProgressDrawer(ProgressRenderer render, std::ostream& out, ColumnsFunc columns, bool may_erase = true)
      : render_(std::move(render)), line_(out, std::move(columns), may_erase) {}
  void operator()(int64_t progress, int64_t total);
  // Ends the line when a draw left it open (after an interrupt, so that
  // what the shell prints next starts on a line of its own).
  void EndOpenLine();

 private:
  ProgressRenderer render_;
  ConsoleLine line_;
};

}  // namespace moonquill::agent::cli
