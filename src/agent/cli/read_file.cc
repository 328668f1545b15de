/*
 * Reads one profile file by guessing its format from its content and handing the guessed reader to
 * that format's decoder. Callgrind files alone are read through a progress stream: ProgressReader
 * is an istream that owns a ProgressBuf, which refills a fixed buffer from the wrapped stream,
 * counts the bytes and draws "done/total" through a ProgressDrawer in human byte sizes.
 * ReadCallgrind takes the total and the "request-start" header from a stat of the file before
 * wrapping the reader.
 */
#include "agent/cli/read_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <streambuf>
#include <vector>

#include "agent/cli/progress.h"
#include "agent/graph/callgrind_reader.h"
#include "agent/graph/chrome_cpu_reader.h"
#include "agent/graph/file_format.h"
#include "agent/graph/native_format.h"
#include "agent/graph/xhprof_reader.h"
#include "agent/log/log.h"
#include "base/file.h"
#include "base/text.h"

namespace moonquill::agent::cli {

namespace {

// Bytes asked for per refill. Progress can be redrawn at most once per refill, so 600 KiB takes
// reads of 256, 256 and 88 KiB, then an empty one.
constexpr size_t kProgressChunk = 256 * 1024;

class ProgressBuf final : public std::streambuf {
 public:
  ProgressBuf(std::istream& in, int64_t total, std::string prefix, std::ostream& out,
              std::chrono::steady_clock::duration interval)
      : in_(in), total_(total), draw_(drawProgressFunc(std::move(prefix), true), out), interval_(interval) {
    buf_.resize(kProgressChunk);
  }

 protected:
  // Runs only when the get area is used up, so each call does at most one read of the wrapped
  // stream.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // After the end is seen, later calls return EOF without drawing, so the closing line is drawn
    // only once.
    if (ended_) return traits_type::eof();
    // The first call draws "0 B/total" before any read, so the line shows while a slow first read
    // blocks.
    if (reads_ == 0) Draw();
    ++reads_;
    in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    std::streamsize n = in_.gcount();
    // A read that yields nothing ends the stream: a last draw with the full count, then (-1, -1),
    // which makes the drawer end its open line.
    if (n <= 0) {
      ended_ = true;
      Draw();
      draw_(-1, -1);
      return traits_type::eof();
    }
    read_ += n;
    // The first read with data always draws; later ones only once `interval_` has passed since the
    // last draw. With an interval of one hour, 600 KiB draws at 0 B, 256 KiB and 600 KiB.
    if (!had_data_ || std::chrono::steady_clock::now() - last_draw_ >= interval_) Draw();
    had_data_ = true;
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  // Stamps the time after every draw, the start draw included, so the throttle counts from the
  // latest one.
  void Draw() {
    draw_(read_, total_);
    last_draw_ = std::chrono::steady_clock::now();
  }

  // Not owned: the wrapped stream must outlive this buffer.
  std::istream& in_;
  int64_t total_;
  ProgressDrawer draw_;
  std::chrono::steady_clock::duration interval_;
  std::vector<char> buf_;
  int64_t read_ = 0;
  // Used only to tell the very first refill from the rest.
  int64_t reads_ = 0;
  bool had_data_ = false;
  bool ended_ = false;
  std::chrono::steady_clock::time_point last_draw_;
};

// The base is built with no buffer because bases are built before `buf_`; the constructor attaches
// `buf_` once it exists.
class ProgressReader final : public std::istream {
 public:
  ProgressReader(std::istream& in, int64_t total, std::string prefix, std::ostream& out,
                 std::chrono::steady_clock::duration interval)
      : std::istream(nullptr), buf_(in, total, std::move(prefix), out, interval) {
    rdbuf(&buf_);
  }

 private:
  ProgressBuf buf_;
};

// The stat of `name` gives the progress total as the file's size and "request-start" as its
// modification time in whole seconds.
Error ReadCallgrind(std::istream& reader, const std::string& name, graph::Profile& profile, int index, int count,
                    std::ostream& progress) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return Error(ForTerminal(PathErrorText("stat", name, errno)));
  profile.header["request-start"] = std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec));
  auto counted = NewProgressReader(reader, static_cast<int64_t>(st.st_size),
                                   fmt::format("Processing {}/{}: ", index, count), progress);
  return graph::DecodeValgrindReader(*counted, profile);
}

}  // namespace

// The returned stream refers to `in` and `out`, which the caller keeps alive while it is read.
std::unique_ptr<std::istream> NewProgressReader(std::istream& in, int64_t total, std::string prefix,
                                                std::ostream& out, std::chrono::steady_clock::duration interval) {
  return std::make_unique<ProgressReader>(in, total, std::move(prefix), out, interval);
}

// The name in an error is the file's text, shown with its control
// characters visible: the caller keeps the readers' own line ends.
Error ReadFile(log::Logger& logger, std::ostream& progress, const std::string& name, graph::Profile& profile,
               int index, int count) {
  std::ifstream file(name, std::ios::binary);
  if (!file) return Error(ForTerminal(PathErrorText("open", name, errno)));
  // From here on the decoders read through `guessed.reader` rather than `file`.
  graph::GuessedFormat guessed = graph::GuessFormat(file);
  if (guessed.error) return guessed.error;
  std::istream& reader = *guessed.reader;
  switch (guessed.format) {
    case graph::FileFormatMoonquill: {
      Error err = graph::UnmarshallReader(reader, profile, &logger);
      // For the native format, reaching end of file counts as success.
      if (err && !Is(err, kEOF)) return err;
      return {};
    }
    case graph::FileFormatCallgrind:
      return ReadCallgrind(reader, name, profile, index, count, progress);
    case graph::FileFormatXHProf: {
      // XHProf data is read whole into memory before it is decoded.
      auto bytes = graph::ReadWhole(reader);
      if (!bytes.ok()) return bytes.error();
      return graph::DecodeXHProf(*bytes, profile);
    }
    case graph::FileFormatChromeCPUProfile:
      return graph::DecodeChromeCPU(reader, profile, name);
    default:
      return Error(fmt::format("Cannot guess the file format of {}", ForTerminal(name)));
  }
}

}  // namespace moonquill::agent::cli
