/*
 * Serves the agent's side of one probe connection as coroutines on its stream. It reads the header
 * block under per-line, per-block and line-count limits, then the project YAML and the sample. It
 * formats and writes the answer, the header section and refusals. Header bytes stay charged to
 * header_charge_ until a refusal's charge replaces them, so the bytes a connection holds remain
 * counted. Header lines are logged with the Moonquill-Auth secret masked.
 */
#include "agent/probe/read_writer.h"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace moonquill::agent::probe {

using namespace asio::experimental::awaitable_operators;

// "Moonquill-Auth: id42:secret" becomes "Moonquill-Auth: id42:*****"; lines without that prefix
// come back unchanged.
std::string MaskHeaderLine(std::string_view line) {
  constexpr std::string_view kAuth = "Moonquill-Auth: ";
  if (!line.starts_with(kAuth)) return std::string(line);
  std::string_view value = line.substr(kAuth.size());
  size_t colon = value.find(':');
  std::string id(colon == std::string_view::npos ? value : value.substr(0, colon));
  return std::string(kAuth) + id + ":*****";
}

Error BudgetSpentError(const ByteCharge& charge, const Error& cause) {
  return Error(
      fmt::format("the agent holds as many bytes of unchecked header blocks as it takes ({})", charge.limit()), cause);
}

Error RefusalBudgetSpentError(const ByteCharge& charge, const Error& cause) {
  return Error(fmt::format("the agent holds as many bytes of unread refusals as it takes ({})", charge.limit()), cause);
}

asio::awaitable<Result<Request*>> ReadWriter::ReadRequest() {
  std::vector<std::string> lines;
  // Each line has its own limit, and so has the whole block: many lines just
  // below the line limit would otherwise be kept by the gigabyte.
  size_t total = 0;
  while (true) {
    // The cap is the smaller of the line limit and what remains of the block limit: if these were
    // 4096 and 8192 with 6000 bytes read, the cap would be 2192.
    auto line = co_await br_.ReadLine(std::min(kMaxHeaderLineSize, kMaxHeaderBlockSize - total), &header_charge_);
    if (!line.ok()) {
      if (Is(line.error(), kBudgetSpent)) co_return BudgetSpentError(header_charge_, line.error());
      if (Is(line.error(), kLineTooLong)) {
        // A too-long line counts as overflowing the block when a full-length line would have
        // crossed the block limit, since the cap then came from the block.
        if (total + kMaxHeaderLineSize > kMaxHeaderBlockSize) {
          co_return Error(fmt::format("header block longer than {} bytes", kMaxHeaderBlockSize), line.error());
        }
        co_return Error(fmt::format("header line longer than {} bytes", kMaxHeaderLineSize), line.error());
      }
      co_return line.error();
    }
    // The raw line counts, newline and spaces included, so the blank line ending the block counts
    // too.
    total += line->size();
    std::string_view trimmed = TrimSpace(*line);
    if (trimmed.empty()) break;
    // Checked after the blank-line test, so exactly kMaxHeaderLines lines followed by the blank
    // line still pass.
    if (lines.size() >= kMaxHeaderLines) co_return kTooManyHeaderLines;
    logger_.DebugFn([&] { return log::Visible(MaskHeaderLine(trimmed)); });
    lines.emplace_back(trimmed);
  }
  auto req = NewRequest(lines);
  if (!req.ok()) co_return req.error();
  // The returned pointer stays valid until request_ is replaced or reset, as WriteRefusal does.
  request_ = std::move(*req);
  co_return &*request_;
}

asio::awaitable<Error> ReadWriter::Write(std::string data) {
  Error err = co_await stream_.WriteAll(data);
  if (err) logger_.Errorf("Error while writing to probe: {}", log::Visible(err.message()));
  co_return err;
}

bool ReadWriter::ChargeRefusal(size_t bytes) {
  // Resized before the header charge is released, so the connection's bytes stay counted
  // throughout. The header charge goes whether or not the refusal fit, and the outcome is kept so
  // WriteRefusal does not charge twice.
  refusal_charged_ = refusal_charge_.Resize(bytes);
  header_charge_.Release();
  return *refusal_charged_;
}

asio::awaitable<Error> ReadWriter::WriteRefusal(std::string answer, Deadline by) {
  const bool charged = refusal_charged_ ? *refusal_charged_ : ChargeRefusal(answer.size());
  request_.reset();
  Error err;
  // TryWrite takes what the socket accepts without waiting; when it takes everything, no deadline
  // is needed.
  auto put = stream_.TryWrite(answer);
  if (!put.ok()) {
    err = put.error();
  } else if (*put < answer.size()) {
    // The peer has not taken it yet: the answer is what the connection
    // holds now, and it holds it for a bounded time.
    if (!charged) {
      // A refusal that could not be charged is not held waiting for the peer: its rest is dropped
      // with this error.
      err = RefusalBudgetSpentError(refusal_charge_, kBudgetSpent);
    } else {
      // Bounding the deadlines means a peer that never reads keeps the refusal charged only until
      // `by`.
      stream_.BoundDeadlines(by);
      err = co_await stream_.WriteAll(std::string_view(answer).substr(*put));
    }
  }
  if (err) logger_.Errorf("Error while writing to probe: {}", log::Visible(err.message()));
  // The answer's memory is freed before its charge is released, so it is never held uncounted.
  std::string().swap(answer);
  refusal_charge_.Release();
  co_return err;
}

asio::awaitable<Error> ReadWriter::WriteResponse(const Response& response, const std::vector<std::string>& keys,
                                                 int64_t seconds) {
  co_return co_await Write(Answer(response, keys, seconds));
}

std::string ReadWriter::Answer(const Response& response, const std::vector<std::string>& keys, int64_t seconds) {
  // The response's type only selects the debug line; the bytes come from Line below.
  if (auto* e = dynamic_cast<const ResponseError*>(&response)) {
    logger_.DebugFn([&] { return fmt::format("Sending error to probe: {} {}", e->Code, log::Visible(e->Message)); });
  } else if (auto* c = dynamic_cast<const ResponseContinue*>(&response)) {
    logger_.Debugf("Sending to probe response: Continue: {} Progress: {} MoonquillYml: {} FirstSample: {}",
                   c->Continue, c->Progress, c->FeatureYml, c->FirstSample);
  }
  std::string out = response.Line();
  if (!response.IsError()) {
    // With keys {"a","b"} and 30 seconds this gives "Moonquill-Keys: 30;a,b\n"; a negative seconds
    // value is written as 0, and no keys leaves "Moonquill-Keys: 30;\n".
    out += fmt::format("Moonquill-Keys: {};", seconds < 0 ? 0 : seconds);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) out += ',';
      out += keys[i];
    }
    out += '\n';
  }
  // An aborted answer gets an empty line that closes its block.
  if (response.IsAborted()) out += '\n';
  return out;
}

asio::awaitable<Error> ReadWriter::ReadMoonquillYaml(std::string* yaml) {
  constexpr std::string_view kSize = "Moonquill-Yaml-Size: ";
  logger_.Debugf("[.moonquill.yml] Reading from probe");
  // Peek looks at the prefix without consuming it, so a mismatch leaves the bytes in the reader.
  auto head = co_await br_.Peek(kSize.size());
  if (!head.ok()) {
    logger_.Errorf("[.moonquill.yml] Error while reading from probe: {}", log::Visible(head.error().message()));
    co_return head.error();
  }
  if (*head != kSize) {
    logger_.Errorf("[.moonquill.yml] Invalid header {} (\"Moonquill-Yaml-Size\" expected)", log::Visible(*head));
    co_return kYamlSizeMissing;
  }
  auto line = co_await br_.ReadLine(kMaxHeaderLineSize);
  Error size_err;
  int64_t n = 0;
  if (!line.ok()) {
    size_err = line.error();
  } else {
    std::string_view trimmed = TrimSpace(*line);
    size_t sep = trimmed.find(": ");
    // The value is what follows the first ": ", cut at any further ": "; "Moonquill-Yaml-Size:
    // 120" yields 120.
    std::string_view piece = trimmed.substr(sep + 2);
    size_t next = piece.find(": ");
    if (next != std::string_view::npos) piece = piece.substr(0, next);
    // Negative sizes and sizes above kMaxYamlSize are rejected before ReadFull, which therefore
    // never reads past the limit.
    auto parsed = ParseInt(piece, 10, 64);
    if (!parsed.ok()) {
      size_err = parsed.error();
    } else if (*parsed < 0) {
      size_err = Error(fmt::format("negative size {}", *parsed));
    } else if (static_cast<uint64_t>(*parsed) > kMaxYamlSize) {
      size_err = Error(fmt::format("size {} is above the limit of {} bytes", *parsed, kMaxYamlSize));
    } else {
      n = *parsed;
    }
  }
  if (size_err) {
    logger_.Errorf("[.moonquill.yml] Error while extracting size: {}", log::Visible(size_err.message()));
    co_return size_err;
  }
  // Size 0 means no file was sent, and `yaml` is left as it was.
  if (n == 0) {
    logger_.Debugf("[.moonquill.yml] No file provided, continuing");
    co_return Error();
  }
  yaml->clear();
  if (Error err = co_await br_.ReadFull(yaml, static_cast<size_t>(n))) {
    logger_.Errorf("[.moonquill.yml] Error while reading data: {}", log::Visible(err.message()));
    co_return err;
  }
  logger_.Debugf("[.moonquill.yml] Successfully read {} bytes", yaml->size());
  co_return Error();
}

asio::awaitable<Error> ReadWriter::ReadProfile() {
  Error err = co_await br_.ReadAll(&buf_, kMaxSampleSize);
  // The rewrapped error keeps kTooLarge as its cause, so Is(err, kTooLarge) still holds for
  // callers.
  if (Is(err, kTooLarge)) err = Error(fmt::format("sample larger than {} bytes", kMaxSampleSize), kTooLarge);
  co_return err;
}

std::string ReadWriter::HeaderSection(const std::map<std::string, int>& instrumented,
                                      const std::vector<std::string>& timespans) const {
  std::string out;
  // With no request held, as after a refusal, only the closing empty line is written; timespans go
  // only when the request asked for them.
  if (request_) {
    for (const auto& [fn, args] : instrumented) out += fmt::format("Moonquill-Fn-Args: {} {}\n", fn, args);
    if (request_->SendTimespan) {
      for (const auto& t : timespans) out += fmt::format("Moonquill-Timespan: {}\n", t);
    }
  }
  out += '\n';
  return out;
}

asio::awaitable<Error> ReadWriter::WriteHeaderSection(const std::map<std::string, int>& instrumented,
                                                      const std::vector<std::string>& timespans) {
  co_return co_await Write(HeaderSection(instrumented, timespans));
}

asio::awaitable<Error> ReadWriter::WriteHeaderSectionReadProfile(const std::map<std::string, int>& instrumented,
                                                                 const std::vector<std::string>& timespans,
                                                                 std::string answer) {
  // The answer and the section share one buffer so they can go out in a single write.
  std::string section = std::move(answer) + HeaderSection(instrumented, timespans);
  auto put = stream_.TryWrite(section);
  if (!put.ok()) {
    logger_.Errorf("Error while writing to probe: {}", log::Visible(put.error().message()));
  } else if (*put < section.size()) {
    section.erase(0, *put);
    // The remaining write and the sample read run together and both are awaited. A probe that
    // sends its sample before reading the section therefore never leaves both sides blocked on
    // full socket buffers.
    auto [read_err, write_err] = co_await (ReadProfile() && Write(std::move(section)));
    (void)write_err;  // logged by Write; what counts is the sample
    co_return read_err;
  }
  // When TryWrite failed, the error is only logged, and the result is still the sample read's.
  co_return co_await ReadProfile();
}

}  // namespace moonquill::agent::probe
