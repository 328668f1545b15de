#include "agent/cli/progress.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "agent/cli/colour.h"
#include "base/text.h"

namespace moonquill::agent::cli {

namespace {

constexpr int kCells = 40;

int FilledCells(int64_t progress, int64_t total) {
  if (total <= 0 || progress > total) return kCells;
  double q = static_cast<double>(progress) / (static_cast<double>(total) / 100);
  double cells = std::floor(40 * q / 100);
  if (!(cells >= 0)) return 0;  // NaN too
  return cells > kCells ? kCells : static_cast<int>(cells);
}

}  // namespace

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
  return [prefix = std::move(prefix), human](int64_t progress, int64_t total) {
    int filled = FilledCells(progress, total);
    std::string bar(filled, '#');
    bar.append(kCells - filled, '-');
    if (human) return fmt::format("{}[{}] {}/{}", prefix, bar, HumanBytes(progress), HumanBytes(total));
    return fmt::format("{}[{}] {}/{}", prefix, bar, progress, total);
  };
}

ConsoleLine::ConsoleLine(std::ostream& out)
    : out_(out), columns_([&out] { return TerminalColumns(out); }) {}

void ConsoleLine::Draw(std::string_view text) {
  size_t width = RuneCount(text);
  if (width > longest_) longest_ = width;
  std::string line = PadRight(text, longest_);
  const int columns = columns_ ? columns_() : 0;
  if (columns > 0) line = std::string(FirstRunes(line, static_cast<size_t>(columns - 1)));
  line += '\r';
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
  open_ = true;
}

void ConsoleLine::End() {
  out_.write("\n", 1);
  out_.flush();
  open_ = false;
}

void ProgressDrawer::operator()(int64_t progress, int64_t total) {
  if (progress == -1 && total == -1) {
    line_.End();
    return;
  }
  line_.Draw(render_(progress, total));
}

void ProgressDrawer::EndOpenLine() {
  if (line_.Open()) line_.End();
}

}  // namespace moonquill::agent::cli
