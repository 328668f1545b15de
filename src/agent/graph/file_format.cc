#include "agent/graph/file_format.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <streambuf>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/graph/native_format.h"

namespace moonquill::agent::graph {

namespace {

// The bytes already read, then the rest of the stream they came from.
class ReplayBuf : public std::streambuf {
 public:
  ReplayBuf(std::string head, std::streambuf* rest) : head_(std::move(head)), rest_(rest) {
    char* p = head_.data();
    setg(p, p, p + head_.size());
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (rest_ == nullptr) return traits_type::eof();
    buf_.resize(kChunk);
    std::streamsize n = rest_->sgetn(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    if (n <= 0) return traits_type::eof();
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

  // Once the head is used up, what the stream under still holds, so that a
  // reader of the whole stream can make room for it at once.
  std::streamsize showmanyc() override { return rest_ == nullptr ? -1 : rest_->in_avail(); }

  // Large reads go straight to the stream under once the head is used up.
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    std::streamsize done = 0;
    std::streamsize avail = egptr() - gptr();
    if (avail > 0) {
      done = std::min(avail, n);
      std::copy(gptr(), gptr() + done, s);
      gbump(static_cast<int>(done));
    }
    if (done < n && rest_ != nullptr) {
      std::streamsize got = rest_->sgetn(s + done, n - done);
      if (got > 0) done += got;
    }
    return done;
  }

 private:
  static constexpr size_t kChunk = size_t{1} << 16;
  std::string head_;
  std::streambuf* rest_;
  std::vector<char> buf_;
};

class ReplayStream : public std::istream {
 public:
  ReplayStream(std::string head, std::streambuf* rest) : std::istream(nullptr), buf_(std::move(head), rest) {
    rdbuf(&buf_);
  }

 private:
  ReplayBuf buf_;
};

// "a:N:{s:M:\"" with N and M without leading zeros.
bool StartsLikeXHProf(std::string_view s) {
  auto number = [&](size_t& i) {
    if (i >= s.size() || s[i] < '1' || s[i] > '9') return false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return true;
  };
  size_t i = 0;
  if (s.substr(0, 2) != "a:") return false;
  i = 2;
  if (!number(i) || s.substr(i, 4) != ":{s:") return false;
  i += 4;
  if (!number(i)) return false;
  return s.substr(i, 2) == ":\"";
}

FileFormat Classify(std::string_view head) {
  if (head.starts_with("file-format: MoonquillProbe\n")) return FileFormatMoonquill;
  // valgrind's first line, before a "cmd:" line that may fill the bytes
  // looked at.
  if (head.starts_with("# callgrind format\n") || head.starts_with("# callgrind format\r\n")) {
    return FileFormatCallgrind;
  }
  if (StartsLikeXHProf(head)) return FileFormatXHProf;
  if (head.find("\"callUID\":") != std::string_view::npos) return FileFormatChromeCPUProfile;
  if (head.find("events: ") != std::string_view::npos) return FileFormatCallgrind;
  return FileFormatUnknown;
}

}  // namespace

std::string String(FileFormat format) {
  switch (format) {
    case FileFormatUnknown:
      return "FileFormatUnknown";
    case FileFormatMoonquill:
      return "FileFormatMoonquill";
    case FileFormatCallgrind:
      return "FileFormatCallgrind";
    case FileFormatXHProf:
      return "FileFormatXHProf";
    case FileFormatChromeCPUProfile:
      return "FileFormatChromeCPUProfile";
  }
  return fmt::format("FileFormat({})", static_cast<int>(format));
}

GuessedFormat GuessFormat(std::istream& in) {
  GuessedFormat out;
  std::string head(kGuessBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  const bool failed = in.bad();
  if (failed) {
    out.error = kErrRead;
  } else if (head.empty()) {
    out.error = kEOF;
  } else {
    out.format = Classify(head);
  }
  out.reader = std::make_unique<ReplayStream>(std::move(head), in.rdbuf());
  return out;
}

Result<std::string> ReadWhole(std::istream& in, size_t limit) {
  std::string data;
  std::vector<char> buf(size_t{1} << 16);
  for (bool first = true;; first = false) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    size_t n = static_cast<size_t>(in.gcount());
    if (n > limit - data.size()) {
      return Error(fmt::format("Profile larger than {} bytes", limit));
    }
    if (first && n == buf.size()) {
      // Files say how much they hold: one allocation of the final size
      // instead of a doubling series, each new block copied and touched.
      const std::streamsize more = in.rdbuf() == nullptr ? 0 : in.rdbuf()->in_avail();
      if (more > 0 && static_cast<size_t>(more) <= limit - n) data.reserve(n + static_cast<size_t>(more));
    }
    data.append(buf.data(), n);
    if (in.bad()) return kErrRead;
    if (n < buf.size()) return data;
  }
}

WholeText::WholeText(WholeText&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

WholeText& WholeText::operator=(WholeText&& other) noexcept {
  if (this != &other) {
    Reset();
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void WholeText::Reset() {
  if (map_ != nullptr) munmap(map_, map_size_);
  map_ = nullptr;
  map_size_ = 0;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool WholeText::Reserve(size_t n) {
  if (n <= capacity_) return true;
  constexpr size_t kPage = size_t{4} << 10;
  constexpr size_t kHugePage = size_t{2} << 20;
  size_t want = std::max(n, capacity_ * 2);
  want = (want + kPage - 1) & ~(kPage - 1);
  void* map = nullptr;
  size_t map_size = 0;
  size_t offset = 0;
  if (map_ == nullptr) {
    // Large texts start on a huge-page boundary, so that every page of them
    // can be a huge one.
    const size_t slack = want >= kHugePage ? kHugePage : 0;
    map_size = want + slack;
    map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return false;
    const auto at = reinterpret_cast<uintptr_t>(map);
    offset = slack == 0 ? 0 : ((at + kHugePage - 1) & ~(kHugePage - 1)) - at;
  } else {
    // Moved by the page tables, not copied.
    offset = static_cast<size_t>(data_ - static_cast<char*>(map_));
    map_size = offset + want;
    map = mremap(map_, map_size_, map_size, MREMAP_MAYMOVE);
    if (map == MAP_FAILED) return false;
  }
  // Only a hint: without huge pages the text is read all the same.
  madvise(map, map_size, MADV_HUGEPAGE);
  map_ = map;
  map_size_ = map_size;
  data_ = static_cast<char*>(map) + offset;
  capacity_ = want;
  return true;
}

Result<WholeText> ReadWholeText(std::istream& in, size_t limit) {
  constexpr size_t kFirst = size_t{1} << 16;
  WholeText text;
  size_t chunk = kFirst;
  for (bool first = true;; first = false) {
    if (!text.Reserve(text.size_ + chunk)) throw std::bad_alloc();
    in.read(text.data_ + text.size_, static_cast<std::streamsize>(chunk));
    const size_t n = static_cast<size_t>(in.gcount());
    if (n > limit - text.size_) {
      return Error(fmt::format("Profile larger than {} bytes", limit));
    }
    text.size_ += n;
    if (in.bad()) return kErrRead;
    if (n < chunk) return text;
    chunk = std::max(kFirst, text.size_);
    if (first) {
      // Files say how much they hold: the rest in one read, one byte more
      // to see the end without another round.
      const std::streamsize more = in.rdbuf() == nullptr ? 0 : in.rdbuf()->in_avail();
      if (more > 0 && static_cast<size_t>(more) <= limit - text.size_) chunk = static_cast<size_t>(more) + 1;
    }
  }
}

}  // namespace moonquill::agent::graph
