// The agent's side of one probe connection: reads the header block, writes
// the answer and the header section, reads the project YAML and the sample.
//
// Every operation is awaited on the connection's loop (see stream.h).
// Thread safety: a ReadWriter belongs to the connection's driver. The one
// overlap is ReadProfile, awaited together with the header section's
// writes; the driver touches the sample buffer only after ReadProfile has
// given its single result.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/log/log.h"
#include "agent/probe/protocol.h"
#include "agent/probe/stream.h"
#include "base/error.h"

namespace moonquill::agent::probe {

class ReadWriter {
 public:
  // The header block's bytes are charged to `headers` (when given) from
  // their arrival until ReleaseHeaderBlock; a refusal the peer has not
  // taken, to `refusals` (when given).
  ReadWriter(Stream& stream, log::Logger& logger, std::shared_ptr<ByteBudget> headers = nullptr,
             std::shared_ptr<ByteBudget> refusals = nullptr)
      : br_(stream, 4096),
        stream_(stream),
        logger_(logger),
        header_charge_(std::move(headers), kHeaderBytesFree),
        refusal_charge_(std::move(refusals), kHeaderBytesFree) {}

  // Reads the header block and keeps the request.
  asio::awaitable<Result<Request*>> ReadRequest();
  // The request has been checked (or answered): its header block no longer
  // counts against the budget.
  void ReleaseHeaderBlock() { header_charge_.Release(); }
  Request* request() { return request_ ? &*request_ : nullptr; }

  // Charges a refusal of `bytes` to the refusals' budget in place of the
  // header block, before the caller lets the request's profile go: what
  // the connection holds stays counted all along. False when the budget
  // has no room for it.
  bool ChargeRefusal(size_t bytes);
  // A refusal (an error answer or the aborted answer, as Answer made it),
  // charged as by ChargeRefusal when it was not yet: the request goes,
  // the refusal is written, and until the peer has taken it (at most
  // until `by`) it stays charged. One the budget had no room for is cut
  // unless the socket takes it at once. All of it is let go before this
  // returns.
  asio::awaitable<Error> WriteRefusal(std::string answer, Deadline by);

  // The answer line, then the keys line (not for errors) or the empty line
  // (errors and aborted answers), in one write.
  asio::awaitable<Error> WriteResponse(const Response& response, const std::vector<std::string>& keys,
                                       int64_t seconds);
  // What WriteResponse writes, for a caller that sends it with what follows.
  std::string Answer(const Response& response, const std::vector<std::string>& keys, int64_t seconds);
  // The project YAML exchange: "Moonquill-Yaml-Size: n" and n bytes.
  asio::awaitable<Error> ReadMoonquillYaml(std::string* yaml);
  // Reads the sample to the end of the stream; the one result (empty for
  // success).
  asio::awaitable<Error> ReadProfile();
  // The sample read by ReadProfile; only after its result was taken.
  SampleBuffer TakeBuffer() { return std::move(buf_); }

  asio::awaitable<Error> WriteHeaderSection(const std::map<std::string, int>& instrumented,
                                            const std::vector<std::string>& timespans);
  // The header section (after `answer`, when the answer waited for it),
  // then the sample to the end of the stream; the read's result. The
  // section goes at once when the socket takes it whole; otherwise the
  // rest is written while the sample is read, so that a probe that sends
  // early never waits on a full socket.
  asio::awaitable<Error> WriteHeaderSectionReadProfile(const std::map<std::string, int>& instrumented,
                                                       const std::vector<std::string>& timespans,
                                                       std::string answer = "");

 private:
  asio::awaitable<Error> Write(std::string data);
  std::string HeaderSection(const std::map<std::string, int>& instrumented,
                            const std::vector<std::string>& timespans) const;

  StreamReader br_;
  Stream& stream_;
  log::Logger& logger_;
  std::optional<Request> request_;
  SampleBuffer buf_;
  ByteCharge header_charge_;
  ByteCharge refusal_charge_;
  std::optional<bool> refusal_charged_;  // by ChargeRefusal
};

// What a peer is told whose header bytes find the budget taken.
Error BudgetSpentError(const ByteCharge& charge, const Error& cause);
// Why a refusal that finds the refusals' budget taken is cut.
Error RefusalBudgetSpentError(const ByteCharge& charge, const Error& cause);

// A header line as it may be logged: the probe's secret is masked.
std::string MaskHeaderLine(std::string_view line);

}  // namespace moonquill::agent::probe
