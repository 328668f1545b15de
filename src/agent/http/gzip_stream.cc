#include "agent/http/gzip_stream.h"

#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

namespace moonquill::agent::http {

namespace {

// zlib counts in uInt; feed it at most this much at a time.
constexpr size_t kStep = size_t{1} << 30;
// Compressed bytes are written here, then appended to the output, which
// thus holds only bytes deflate produced: growing a string to let deflate
// write into it would first fill it with zeros.
constexpr size_t kChunk = size_t{32} << 10;

Error ZlibError(const char* what, int code, const z_stream& zs) {
  return Error(fmt::format("gzip: {}: {}", what,
                           zs.msg != nullptr ? zs.msg : zError(code)));
}

// Hands zlib the next slice of the input once it has used up the last one.
void Feed(z_stream& zs, const Bytef*& next, size_t& left) {
  if (zs.avail_in != 0 || left == 0) return;
  const size_t n = std::min(left, kStep);
  zs.next_in = const_cast<Bytef*>(next);
  zs.avail_in = static_cast<uInt>(n);
  next += n;
  left -= n;
}

// A compressor kept by each thread and reset between streams: its state
// (some 256 KiB, part of it cleared on every start) costs more to allocate
// and give back than a small profile costs to compress. A reset stream
// writes exactly what a new one would.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() { Drop(); }

  // The stream, ready for a new gzip stream at `level`.
  Result<z_stream*> Start(int level) {
    if (ready_ && level_ == level) {
      if (deflateReset(&zs_) == Z_OK) return &zs_;
      Drop();
    }
    Drop();
    zs_ = z_stream{};
    // 15 window bits plus 16 asks zlib for the gzip wrapper.
    int rc = deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      Error err = ZlibError("init", rc, zs_);
      deflateEnd(&zs_);
      return err;
    }
    ready_ = true;
    level_ = level;
    return &zs_;
  }

  // After a failure the state is not used again.
  void Drop() {
    if (!ready_) return;
    deflateEnd(&zs_);
    ready_ = false;
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
  int level_ = 0;
};

}  // namespace

Error GzipAppend(std::string_view data, int level, std::string* out, size_t* written) {
  thread_local Deflater deflater;
  auto started = deflater.Start(level);
  if (!started.ok()) return started.error();
  z_stream& zs = **started;

  const size_t start = out->size();
  // Reserve the worst case once so that the buffer never moves while it
  // grows; untouched reserved pages cost no memory.
  const uLong bound = deflateBound(&zs, static_cast<uLong>(std::min(data.size(), kStep)));
  const size_t steps = data.size() / kStep + 1;
  const size_t need = start + static_cast<size_t>(bound) * steps + 64;
  if (out->capacity() < need) out->reserve(need);

  const auto* next = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  Bytef chunk[kChunk];
  for (;;) {
    Feed(zs, next, left);
    zs.next_out = chunk;
    zs.avail_out = static_cast<uInt>(kChunk);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    const int rc = deflate(&zs, flush);
    out->append(reinterpret_cast<const char*>(chunk), kChunk - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      Error err = ZlibError("compress", rc, zs);
      deflater.Drop();
      out->resize(start);
      return err;
    }
  }
  if (written != nullptr) *written += out->size() - start;
  return {};
}

Result<std::string> Gunzip(std::string_view data, size_t limit) {
  z_stream zs{};
  int rc = inflateInit2(&zs, 15 + 16);
  if (rc != Z_OK) return ZlibError("init", rc, zs);
  std::string out;
  const auto* next = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  char buf[64 << 10];
  for (;;) {
    Feed(zs, next, left);
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = sizeof buf - zs.avail_out;
    if (out.size() + got > limit) {
      inflateEnd(&zs);
      return Error(fmt::format("gzip: decompressed data larger than {} bytes", limit));
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && left == 0) {
      inflateEnd(&zs);
      return kUnexpectedEOF;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      Error err = ZlibError("decompress", rc, zs);
      inflateEnd(&zs);
      return err;
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace moonquill::agent::http
