// The agent's side of one probe connection: reads the header block, writes
// the answer and the header section, reads the project YAML and the sample.
//
// Thread safety: a ReadWriter belongs to the connection's driver task. The
// one exception is ReadProfile, run by the sample reader task while the
// driver writes the header section; the driver touches the sample buffer
// only after it has taken the reader's single result.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/log/log.h"
#include "agent/probe/conn.h"
#include "agent/probe/protocol.h"
#include "base/chan.h"
#include "base/error.h"

namespace moonquill::agent::probe {

class ReadWriter {
 public:
  ReadWriter(Conn& conn, log::Logger& logger) : br_(conn, 4096), conn_(conn), logger_(logger) {}

  // Reads the header block and keeps the request.
  Result<Request*> ReadRequest();
  Request* request() { return request_ ? &*request_ : nullptr; }

  // The answer line, then the keys line (not for errors) or the empty line
  // (errors and aborted answers), in one write.
  Error WriteResponse(const Response& response, const std::vector<std::string>& keys, int64_t seconds);
  // The project YAML exchange: "Moonquill-Yaml-Size: n" and n bytes.
  Error ReadMoonquillYaml(std::string* yaml);
  // Reads the sample to the end of the stream, then posts exactly one
  // result (empty for success) on `result`.
  void ReadProfile(Chan<Error>& result);
  // The sample read by ReadProfile; only after its result was taken.
  std::string TakeBuffer() { return std::move(buf_); }

  Error WriteHeaderSection(const std::map<std::string, int>& instrumented,
                           const std::vector<std::string>& timespans);
  Error WriteInstrumentedFuncs(const std::map<std::string, int>& instrumented);
  Error WriteTimespanSelectors(const std::vector<std::string>& timespans);
  Error EndHeaderSection();

 private:
  Error Write(const std::string& data);

  BufReader br_;
  Conn& conn_;
  log::Logger& logger_;
  std::optional<Request> request_;
  std::string buf_;
};

// A header line as it may be logged: the probe's secret is masked.
std::string MaskHeaderLine(std::string_view line);

}  // namespace moonquill::agent::probe
