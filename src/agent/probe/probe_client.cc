/*
 * Drives one client exchange with an agent. Send dials with a ten-second timeout, writes the query
 * as a one-line header block, parses the agent's answer line, skips the agent's header section,
 * writes the payload and closes. Every failing step closes before returning, so a Probe holds no
 * connection once Send returns. dial sets conn_ and cr_; the reads go through cr_, Write goes
 * through conn_, and Close drops both.
 */
#include "agent/probe/probe_client.h"

#include <fmt/format.h>

#include "base/text.h"

namespace moonquill::agent::probe {

namespace {
constexpr auto kDialTimeout = std::chrono::seconds(10);
}

Probe::Probe(std::string network, std::string address) : network_(std::move(network)), address_(std::move(address)) {
  // Only the first "[::]" is replaced, so an address such as "[::]:9000" is dialled as the
  // loopback "[::1]:9000".
  size_t at = address_.find("[::]");
  if (at != std::string::npos) address_.replace(at, 4, "[::1]");
}

Probe NewProbe(std::string network, std::string address) { return Probe(std::move(network), std::move(address)); }

Error Probe::dial() {
  auto conn = Dial(network_, address_, kDialTimeout);
  if (!conn.ok()) return conn.error();
  conn_ = std::move(*conn);
  cr_ = std::make_unique<BufReader>(*conn_, 4096);
  return {};
}

Error Probe::writeQuery(std::string_view query) {
  // The blank line ends the header block, so the query and its end go out in one write, e.g.
  // "Moonquill-Query: a=1\n\n".
  return conn_->WriteAll(fmt::format("Moonquill-Query: {}\n\n", query));
}

Result<ResponsePtr> Probe::ReadResponse() {
  if (!cr_) return kClosed;
  auto line = cr_->ReadLine(kMaxHeaderLineSize);
  if (!line.ok()) return line.error();
  return NewResponse(*line);
}

Error Probe::ReadHeaders() {
  if (!cr_) return kClosed;
  while (true) {
    auto line = cr_->ReadLine(kMaxHeaderLineSize);
    if (!line.ok()) {
      // An agent that closes right after its answer line has no header section, so EOF counts as
      // the section's end.
      if (Is(line.error(), kEOF) || Is(line.error(), kUnexpectedEOF)) return {};
      return line.error();
    }
    if (*line == "\n") return {};
  }
}

Result<ResponsePtr> Probe::SendSignature(std::string_view query) {
  if (Error e = dial()) return e;
  if (Error e = writeQuery(query)) return e;
  return ReadResponse();
}

Result<size_t> Probe::Write(std::string_view data) {
  if (!conn_) return kClosed;
  if (Error e = conn_->WriteAll(data)) return e;
  return data.size();
}

Error Probe::Close() {
  // The reader, built over *conn_, is dropped before the connection.
  cr_.reset();
  conn_.reset();
  return {};
}

Error Probe::Send(std::string_view payload, std::string_view query) {
  auto resp = SendSignature(query);
  if (!resp.ok()) {
    Close();
    return resp.error();
  }
  // Only ResponseError stops here; an answer of continue=false still goes on to the payload.
  if ((*resp)->IsError()) {
    Close();
    return Error(fmt::format("Agent refused the profile: {}", std::string(TrimSpace((*resp)->String()))));
  }
  if (Error e = ReadHeaders()) {
    Close();
    return e;
  }
  auto w = Write(payload);
  Close();
  return w.ok() ? Error() : w.error();
}

}  // namespace moonquill::agent::probe
