#include "agent/cli/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "agent/cli/colour.h"
#include "base/text.h"

namespace moonquill::agent::cli {

namespace {

constexpr size_t kCells = 40;

size_t FilledCells(int64_t progress, int64_t total, size_t of) {
  if (total <= 0 || progress > total) return of;
  double q = static_cast<double>(progress) / (static_cast<double>(total) / 100);
  double cells = std::floor(static_cast<double>(of) * q / 100);
  if (!(cells >= 0)) return 0;  // NaN too
  return cells > static_cast<double>(of) ? of : static_cast<size_t>(cells);
}

// The cells of a bar that leaves room for the prefix, the brackets, the
// blank and the count (as wide as it is, or as it is at the end, whichever
// is wider, so that the bar keeps its length through the run).
size_t BarCells(size_t room, size_t prefix, size_t count) {
  const size_t fixed = prefix + 3 + count;
  if (room == 0 || fixed + kCells <= room) return kCells;
  return room > fixed ? room - fixed : 0;
}

// Whether the terminal takes control sequences: not when TERM is dumb.
bool TerminalTakesControls() {
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

}  // namespace

std::string WholeWordsWithin(std::string_view text, size_t room) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  size_t end = text.size();
  while (RuneCount(text.substr(0, end)) > room) {
    size_t blank = text.rfind(' ', end - 1);
    if (blank == std::string_view::npos) return std::string(FirstRunes(text, room));
    end = blank;
    while (end > 0 && text[end - 1] == ' ') --end;
  }
  return std::string(text.substr(0, end));
}

std::string HumanBytes(int64_t n) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (n < 10) return fmt::format("{} B", n);
  double v = static_cast<double>(n);
  int unit = 0;
  while (unit < 6 && v >= 1024) {
    v /= 1024;
    ++unit;
  }
  double rounded = std::round(v * 10) / 10;
  if (rounded < 10) return fmt::format("{:.1f} {}", rounded, kUnits[unit]);
  return fmt::format("{:.0f} {}", rounded, kUnits[unit]);
}

ProgressRenderer drawProgressFunc(std::string prefix, bool human) {
  return [prefix = std::move(prefix), human](int64_t progress, int64_t total, size_t room) {
    auto count = [human](int64_t p, int64_t t) {
      return human ? fmt::format("{}/{}", HumanBytes(p), HumanBytes(t)) : fmt::format("{}/{}", p, t);
    };
    const std::string counted = count(progress, total);
    const size_t cells =
        BarCells(room, RuneCount(prefix), std::max(RuneCount(counted), RuneCount(count(total, total))));
    if (cells == 0) {
      // A count is shown whole or not at all: a cut one reads as another.
      if (room == 0 || RuneCount(prefix) + RuneCount(counted) <= room) return prefix + counted;
      return WholeWordsWithin(prefix, room);
    }
    const size_t filled = FilledCells(progress, total, cells);
    std::string bar(filled, '#');
    bar.append(cells - filled, '-');
    return fmt::format("{}[{}] {}", prefix, bar, counted);
  };
}

ConsoleLine::ConsoleLine(std::ostream& out)
    : out_(out), columns_([&out] { return TerminalColumns(out); }), may_erase_(TerminalTakesControls()) {}

void ConsoleLine::Draw(std::string_view text, int columns) {
  size_t width = RuneCount(text);
  if (width > longest_) longest_ = width;
  std::string line = PadRight(text, longest_);
  if (columns > 0) line = std::string(FirstRunes(line, Room(columns)));
  const bool wrapped = open_ && columns > 0 && drawn_columns_ > 0 && columns != drawn_columns_ &&
                       drawn_ >= static_cast<size_t>(columns);
  if (wrapped && may_erase_) line.insert(0, "\x1b[J");
  drawn_columns_ = columns;
  drawn_ = columns > 0 ? std::min(longest_, Room(columns)) : longest_;
  line += '\r';
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
  open_ = true;
}

void ConsoleLine::End() {
  out_.write("\n", 1);
  out_.flush();
  open_ = false;
  drawn_columns_ = 0;
  drawn_ = 0;
}

void ProgressDrawer::operator()(int64_t progress, int64_t total) {
  if (progress == -1 && total == -1) {
    line_.End();
    return;
  }
  const int columns = line_.Columns();
  line_.Draw(render_(progress, total, ConsoleLine::Room(columns)), columns);
}

void ProgressDrawer::EndOpenLine() {
  if (line_.Open()) line_.End();
}

}  // namespace moonquill::agent::cli
