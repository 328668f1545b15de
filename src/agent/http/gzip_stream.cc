#include "agent/http/gzip_stream.h"

#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

namespace moonquill::agent::http {

namespace {

// zlib counts in uInt; feed it at most this much at a time.
constexpr size_t kStep = size_t{1} << 30;
// How far the output grows per step: small enough that only pages deflate
// really wrote become resident.
constexpr size_t kGrow = size_t{256} << 10;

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

}  // namespace

Error GzipAppend(std::string_view data, int level, std::string* out, size_t* written) {
  z_stream zs{};
  // 15 window bits plus 16 asks zlib for the gzip wrapper.
  int rc = deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return ZlibError("init", rc, zs);

  const size_t start = out->size();
  // Reserve the worst case once so that the buffer never moves while it
  // grows; untouched reserved pages cost no memory.
  const uLong bound = deflateBound(&zs, static_cast<uLong>(std::min(data.size(), kStep)));
  const size_t steps = data.size() / kStep + 1;
  const size_t need = start + static_cast<size_t>(bound) * steps + 64;
  if (out->capacity() < need) out->reserve(need);

  const auto* next = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  size_t used = start;  // bytes of *out holding real data
  for (;;) {
    Feed(zs, next, left);
    if (out->size() - used < kGrow / 2) {
      // Stay inside the reservation; past it (never for a correct bound)
      // the string may move, which costs a copy but stays correct.
      out->resize(std::max(std::min(used + kGrow, out->capacity()), used + kGrow / 2));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out->data() + used);
    zs.avail_out = static_cast<uInt>(out->size() - used);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    rc = deflate(&zs, flush);
    used = out->size() - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      Error err = ZlibError("compress", rc, zs);
      deflateEnd(&zs);
      out->resize(start);
      return err;
    }
  }
  deflateEnd(&zs);
  out->resize(used);
  if (written != nullptr) *written += used - start;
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
