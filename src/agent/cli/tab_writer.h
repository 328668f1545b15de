// A column writer with elastic tab stops: the text is cut into cells, each
// ended by a TAB; the cells of one column in consecutive lines form a block
// and are padded to the block's widest cell (plus padding, at least the
// minimum width). A line's last cell, which no TAB ends, is not part of a
// column. With TAB as the padding character a column's width is rounded up
// to a multiple of the tab width and filled with TABs, so the output lines
// up wherever tab stops fall every `tab_width` columns. Widths count code
// points.
//
// Everything is held until Flush, which writes the lines and forgets them.
//
// Thread safety: none; one writer per task.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace moonquill::agent::cli {

class TabWriter {
 public:
  struct Options {
    size_t min_width = 0;
    size_t tab_width = 8;
    size_t padding = 0;
    char pad_char = '\t';
    // A column whose cells in a block are all empty takes no width.
    bool discard_empty_columns = true;
  };

  explicit TabWriter(std::ostream& out) : TabWriter(out, Options{}) {}
  TabWriter(std::ostream& out, Options options) : out_(out), options_(options) {}
  TabWriter(const TabWriter&) = delete;
  TabWriter& operator=(const TabWriter&) = delete;

  TabWriter& Write(std::string_view text) {
    buf_.append(text);
    return *this;
  }
  TabWriter& operator<<(std::string_view text) { return Write(text); }

  // Writes the aligned lines held so far (a last line without line feed is
  // written as it is) and flushes the stream.
  void Flush();

 private:
  std::ostream& out_;
  Options options_;
  std::string buf_;
};

}  // namespace moonquill::agent::cli
