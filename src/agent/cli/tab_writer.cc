/*
 * Lays out buffered text in elastic tab columns. Flush splits the buffer into lines of cells
 * measured in code points. Formatter then walks the lines column by column, recursively sizing
 * each run of consecutive lines that share a column. It writes lines once no deeper column applies
 * to them.
 */
#include "agent/cli/tab_writer.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace moonquill::agent::cli {

namespace {

struct Cell {
  std::string_view text;
  size_t width = 0;
};

using Line = std::vector<Cell>;

class Formatter {
 public:
  Formatter(std::ostream& out, const TabWriter::Options& options, std::vector<Line> lines, bool last_open)
      : out_(out), options_(options), lines_(std::move(lines)), last_open_(last_open) {}

  void Run() { Format(0, lines_.size()); }

 private:
  // The block structure: for the next column, every run of consecutive
  // lines that have a cell there is sized on its own.
  void Format(size_t line0, size_t line1) {
    // The recursion depth is the column being sized, because widths_ holds one width for each
    // enclosing block.
    size_t column = widths_.size();
    for (size_t i = line0; i < line1; ++i) {
      // A cell belongs to a column only if another cell follows it, since a line's last cell has
      // no closing TAB; lines that are too short are written with the widths found so far.
      if (column + 1 >= lines_[i].size()) continue;
      WriteLines(line0, i);
      line0 = i;
      size_t width = options_.min_width;
      bool discardable = true;
      for (; i < line1 && column + 1 < lines_[i].size(); ++i) {
        const Cell& c = lines_[i][column];
        width = std::max(width, c.width + options_.padding);
        if (c.width > 0) discardable = false;
      }
      if (discardable && options_.discard_empty_columns) width = 0;
      widths_.push_back(width);
      Format(line0, i);
      widths_.pop_back();
      line0 = i;
    }
    WriteLines(line0, line1);
  }

  void WriteLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_ << line[j].text;
        if (j < widths_.size()) WritePadding(line[j].width, widths_[j]);
      }
      // Only a final line that had no '\n' in the buffer is written without one.
      if (i + 1 < lines_.size() || !last_open_) out_ << '\n';
    }
  }

  void WritePadding(size_t text_width, size_t cell_width) {
    if (options_.pad_char == '\t') {
      size_t tab = options_.tab_width;
      if (tab == 0) return;
      // The width rounds up to a tab stop, then one TAB is written for each started tab of the
      // gap: text 3 and width 10 with tab 8 give 16, a gap of 13, and two TABs.
      cell_width = (cell_width + tab - 1) / tab * tab;
      size_t n = cell_width - text_width;
      out_ << std::string((n + tab - 1) / tab, '\t');
      return;
    }
    out_ << std::string(cell_width - text_width, options_.pad_char);
  }

  std::ostream& out_;
  const TabWriter::Options& options_;
  std::vector<Line> lines_;
  bool last_open_;
  std::vector<size_t> widths_;
};

}  // namespace

void TabWriter::Flush() {
  std::vector<Line> lines;
  std::string_view rest(buf_);
  bool last_open = false;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view text = rest.substr(0, end);
    Line line;
    for (;;) {
      size_t tab = text.find('\t');
      std::string_view cell = text.substr(0, tab);
      line.push_back({cell, RuneCount(cell)});
      if (tab == std::string_view::npos) break;
      text.remove_prefix(tab + 1);
    }
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) {
      last_open = true;
      break;
    }
    rest.remove_prefix(end + 1);
  }
  Formatter(out_, options_, std::move(lines), last_open).Run();
  buf_.clear();
  out_.flush();
}

}  // namespace moonquill::agent::cli
