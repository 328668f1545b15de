#include "agent/probe/proxy.h"

#include <fmt/format.h>

#include <utility>

#include "agent/probe/protocol.h"
#include "base/error_format.h"
#include "base/text.h"

namespace moonquill::agent::probe {

const Error kAgentClosedConnection("The Agent closed the connection unexpectedly");

namespace {

constexpr size_t kRelayBufferSize = 4096;
// A longer probe line is logged in pieces; a longer answer line is refused.
constexpr size_t kMaxLoggedLine = 64 * 1024;

// Reads one connection and writes every chunk to the other connection
// before the caller sees it, so the bytes pass unchanged and as they arrive;
// lines are cut out only for watching.
class CopyingReader {
 public:
  CopyingReader(Conn& from, Conn& to) : from_(from), to_(to) { buf_.resize(kRelayBufferSize); }

  // The next chunk, already copied; kEOF at the end of the stream. A failure
  // to copy is an error of the read.
  Result<std::string_view> ReadChunk() {
    auto n = from_.Read(buf_.data(), buf_.size());
    if (!n.ok()) return n.error();
    std::string_view chunk(buf_.data(), *n);
    if (Error e = to_.WriteAll(chunk)) return e;
    return chunk;
  }

  // One line up to and including "\n", or a piece of `max` bytes when the
  // line is longer (*cut is then true). A last line without "\n" comes
  // before kEOF.
  Result<std::string> ReadLine(size_t max, bool* cut) {
    *cut = false;
    while (true) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos && nl < max) {
        std::string line = pending_.substr(0, nl + 1);
        pending_.erase(0, nl + 1);
        return line;
      }
      if (pending_.size() >= max) {
        *cut = true;
        std::string piece = pending_.substr(0, max);
        pending_.erase(0, max);
        return piece;
      }
      auto chunk = ReadChunk();
      if (!chunk.ok()) {
        if (Is(chunk.error(), kEOF) && !pending_.empty()) return std::exchange(pending_, std::string());
        return chunk.error();
      }
      pending_.append(*chunk);
    }
  }

 private:
  Conn& from_;
  Conn& to_;
  std::string buf_;
  std::string pending_;
};

// The relay task's one report: an error, then the closing of the queue.
void Report(Chan<Error>& queue, Error err) {
  if (err) queue.TrySend(std::move(err));
  queue.Close();
}

}  // namespace

Proxy::Proxy(Source src, std::string addr, std::string signature, int64_t expectedConnections, log::Logger& logger,
             SyncedWaiting& sw)
    : src_(std::move(src)),
      addr_(std::move(addr)),
      signature_(std::move(signature)),
      expectedConnections_(expectedConnections),
      logger_(logger),
      sw_(sw) {}

std::unique_ptr<Proxy> NewProxy(Source src, std::string addr, std::string signature, int64_t expectedConnections,
                                log::Logger& logger, SyncedWaiting& sw) {
  return std::make_unique<Proxy>(std::move(src), std::move(addr), std::move(signature), expectedConnections, logger,
                                 sw);
}

Error Proxy::Listen() {
  auto l = probe::Listen(src_.Protocol(), src_.Addr());
  if (!l.ok()) return l.error();
  l_ = std::move(*l);
  Addr_ = l_->Addr();
  return {};
}

void Proxy::Start() {
  logger_.Debugln("[proxy] listening on", Addr_);
  if (!l_) return;
  int64_t count = 0;
  while (count < expectedConnections_) {
    logger_.Debug("[proxy] Waiting for a connection from the probe.");
    auto conn = l_->Accept();
    if (!conn.ok()) {
      if (Is(conn.error(), kClosed)) return;
      logger_.Errorf("[proxy] Error accepting a new connection: {}\n", conn.error());
      continue;
    }
    if (Error err = handleConn(std::move(*conn))) {
      logger_.Errorf("[proxy] Error processing connection: {}\n", log::Visible(err.message()));
      continue;
    }
    ++count;
  }
}

Error Proxy::Close() {
  if (!l_) return {};
  return l_->Close();
}

Result<std::unique_ptr<Conn>> Proxy::dialAgent() { return Dial(src_.Protocol(), addr_, kProxyDialTimeout); }

Error Proxy::handleConn(std::unique_ptr<Conn> probe) {
  auto dialed = dialAgent();
  if (!dialed.ok()) return dialed.error();
  std::unique_ptr<Conn> agent = std::move(*dialed);
  sw_.Start();

  std::thread probe_task;
  std::thread agent_task;
  auto probe_side = proxifyProbe(*probe, *agent, &probe_task);
  auto agent_side = proxifyAgent(*agent, *probe, &agent_task);

  Error result;
  bool probe_done = false;
  auto agent_failed = [&](std::optional<Error> err) {
    result = err ? *err : kAgentClosedConnection;
    logger_.Errorln("[proxy]", log::Visible(result.message()));
  };
  Select(OnRecv<Error>(*probe_side,
                       [&](std::optional<Error> err) {
                         if (err) {
                           logger_.Errorf("[proxy] Error forwarding data from Probe to Agent: {}\n", log::Visible(err->message()));
                           result = *err;
                         } else {
                           logger_.Trace("[proxy] Forwarding data from Probe to Agent is done");
                           probe_done = true;
                         }
                       }),
         OnRecv<Error>(*agent_side, agent_failed));
  if (probe_done) {
    // The end of the probe's stream is the end of the sample for the agent.
    // The agent's side is then heard out: a probe that hangs up right after
    // an error answer must not count, whichever side's end came first.
    (void)agent->CloseWrite();
    if (auto err = agent_side->Recv()) agent_failed(std::move(err));
  }

  if (result) {
    logger_.Debug("[proxy] Error detected during Agent/Probe communication, unblocking main routine\n");
    sw_.Error(result);
  }
  // Both relay tasks are woken and joined before the connections go.
  probe->Shutdown();
  agent->Shutdown();
  probe_task.join();
  agent_task.join();
  return result;
}

std::shared_ptr<Chan<Error>> Proxy::proxifyProbe(Conn& probe, Conn& agent, std::thread* task) {
  auto queue = std::make_shared<Chan<Error>>(1);
  *task = std::thread([this, &probe, &agent, queue] {
    CopyingReader reader(probe, agent);
    while (true) {
      if (!logger_.IsTrace()) {
        auto chunk = reader.ReadChunk();
        if (!chunk.ok()) return Report(*queue, Is(chunk.error(), kEOF) ? Error() : chunk.error());
        continue;
      }
      bool cut = false;
      auto line = reader.ReadLine(kMaxLoggedLine, &cut);
      if (!line.ok()) return Report(*queue, Is(line.error(), kEOF) ? Error() : line.error());
      logger_.TraceFn([&] { return "[proxy] -> " + log::Visible(*line) + "\n"; });
    }
  });
  return queue;
}

std::shared_ptr<Chan<Error>> Proxy::proxifyAgent(Conn& agent, Conn& probe, std::thread* task) {
  auto queue = std::make_shared<Chan<Error>>(1);
  *task = std::thread([this, &agent, &probe, queue] {
    auto read_error = [](const Error& err) {
      return Error(fmt::format("[proxy] Error while reading response from Moonquill Agent: {}", err), err);
    };
    CopyingReader reader(agent, probe);
    bool cut = false;
    auto first = reader.ReadLine(kMaxHeaderLineSize, &cut);
    if (!first.ok()) return Report(*queue, Is(first.error(), kEOF) ? Error() : read_error(first.error()));
    if (cut) return Report(*queue, read_error(kLineTooLong));
    logger_.TraceFn([&] { return "[proxy] <- " + log::Visible(*first) + "\n"; });
    auto response = NewResponse(*first);
    if (!response.ok()) {
      return Report(*queue, Error(fmt::format("[proxy] Error while parsing response from Moonquill Agent: {}\n{}",
                                              response.error(), *first),
                                  response.error()));
    }
    if ((*response)->IsError()) {
      return Report(*queue, Error(fmt::format("[proxy] Received an error response from the agent: {}", *first)));
    }
    while (true) {
      auto line = reader.ReadLine(kMaxLoggedLine, &cut);
      if (!line.ok()) return Report(*queue, Is(line.error(), kEOF) ? Error() : read_error(line.error()));
      logger_.TraceFn([&] { return "[proxy] <- " + log::Visible(*line) + "\n"; });
    }
  });
  return queue;
}

Error Proxy::Stop() {
  logger_.Debug("[proxy] Dialing agent\n");
  auto conn = dialAgent();
  if (!conn.ok()) return conn.error();
  logger_.Debug("[proxy] Sending stop query to agent\n");
  std::string query = ReplaceAll(signature_, "%3D", "=");
  Error err = (*conn)->WriteAll(fmt::format("Moonquill-Query: {}&aggreg_samples=0\n\n", query));
  logger_.Debug("[proxy] Sent stop query to agent\n");
  return err;
}

}  // namespace moonquill::agent::probe
