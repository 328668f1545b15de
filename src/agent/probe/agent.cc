#include "agent/probe/agent.h"

#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agent/probe/read_writer.h"
#include "agent/sign/sign.h"

namespace moonquill::agent::probe {

namespace {

std::string FormatDeadline(SystemTime t) {
  return log::lib::FormatTime(t, log::lib::TimeLayout::kRFC3339Nano);
}

}  // namespace

Agent::Agent(std::vector<std::string> serverIDs, std::shared_ptr<const app::SpecConfig> spec, KeySet keys,
             log::Logger& logger)
    : Profiles(sink_->Profiles),
      Errors(sink_->Errors),
      ProfilesWG(sink_->ProfilesWG),
      Upload(sink_->Upload),
      serverIDs_(std::move(serverIDs)),
      logger_(logger),
      slots_([this](const std::string& sig, const std::string& part) { return validate(sig, part); }, logger),
      keys_(std::make_shared<const KeySet>(std::move(keys))),
      specs_(std::move(spec)) {
  sink_->Collector = std::string(kDefaultCollector);
}

Agent::~Agent() { Close(); }

std::unique_ptr<Agent> NewAgent(std::vector<std::string> serverIDs, std::shared_ptr<const app::SpecConfig> spec,
                                KeySet keys, log::Logger& logger) {
  if (!spec) return nullptr;
  return std::make_unique<Agent>(std::move(serverIDs), std::move(spec), std::move(keys), logger);
}

Error Agent::Listen(const Source& source) {
  std::string network = source.Protocol();
  std::string address = source.Addr();
  if (source.IsUnixSocketAddr()) {
    struct stat st {};
    if (::lstat(address.c_str(), &st) == 0) {
      logger_.Debugf("Socket '{}' already exists. Determining if it's a zombie", address);
      auto probe = Dial("unix", address, std::chrono::milliseconds(200));
      if (probe.ok()) {
        return Error(fmt::format("Socket '{}' already exists and a process is already listening on it. Aborting.\n",
                                 address));
      }
      // Only a socket is ours to delete: a regular file (or a link to one)
      // at that path is someone else's.
      if (!S_ISSOCK(st.st_mode)) {
        return Error(fmt::format("Error while trying to remove existing socket '{}': {}\n", source.String(),
                                 "the path exists and is not a socket"));
      }
      logger_.Debugf("Socket '{}' looks like a zombie. Deleting the file", address);
      if (::unlink(address.c_str()) != 0) {
        return Error(fmt::format("Error while trying to remove existing socket '{}': {}\n", source.String(),
                                 std::strerror(errno)));
      }
    }
  }
  logger_.Debugf("Listening for connections on '{}://{}'", network, address);
  auto l = probe::Listen(network, address);
  if (!l.ok()) {
    return Error(fmt::format("Error while trying to listen for connections on '{}://{}': {}\n", network, address,
                             l.error().message()),
                 l.error());
  }
  l_ = std::move(*l);
  return {};
}

std::string Agent::Addr() const { return l_ ? l_->Addr() : ""; }

void Agent::UpdatePublicKeys(KeySet keys) {
  keys_.store(std::make_shared<const KeySet>(std::move(keys)));
}

bool Agent::validate(const std::string& signature, const std::string& signedPart) const {
  auto keys = keys_.load();
  logger_.Debugf("starting data verification with {} keys and data= {}", keys->Keys.size(), signedPart);
  if (signature.empty()) {
    logger_.Debugf("Signature empty, skipping");
    return false;
  }
  for (const auto& key : keys->Keys) {
    logger_.Debugf("Verifying signature key= {} signature= {}", key.Key, signature);
    if (sign::VerifyWithPublicKeyBase64(key.Key, signature, signedPart)) return true;
  }
  return false;
}

void Agent::Accept() {
  if (!l_) return;
  accepting_.Add(1);
  auto backoff = std::chrono::milliseconds(5);
  while (accept_.load()) {
    logger_.Debugf("Waiting for new connection");
    auto conn = l_->Accept();
    if (!conn.ok()) {
      if (!accept_.load()) break;
      logger_.Errorf("Error while accepting new connection: {}", conn.error().message());
      // Out of descriptors or memory: wait before trying again.
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    Conn& c = **conn;
    logger_.DebugFn([&] {
      return fmt::format("Accepted new connection (local address: {}, remote address: {})", c.LocalAddr(),
                         c.RemoteAddr());
    });
    auto now = std::chrono::steady_clock::now();
    logger_.DebugFn([&] {
      return fmt::format("Setting connection write deadline to {}",
                         FormatDeadline(std::chrono::system_clock::now() + kConnectionDeadline));
    });
    c.SetWriteDeadline(now + kConnectionDeadline);
    logger_.DebugFn([&] {
      return fmt::format("Setting connection read deadline to {}",
                         FormatDeadline(std::chrono::system_clock::now() + kConnectionDeadline));
    });
    c.SetReadDeadline(now + kConnectionDeadline);
    {
      std::unique_lock<std::mutex> lock(cap_mu_);
      cap_cv_.wait(lock, [&] { return open_ < max_connections_ || !accept_.load(); });
      ++open_;
    }
    wg_.Add(1);
    std::thread([this, c = std::move(*conn)]() mutable {
      handleConn(std::move(c));
      {
        std::lock_guard<std::mutex> lock(cap_mu_);
        --open_;
      }
      cap_cv_.notify_one();
      wg_.Done();
    }).detach();
  }
  accepting_.Done();
}

Error Agent::Close() {
  if (!accept_.exchange(false)) return {};
  cap_cv_.notify_all();
  Error err;
  if (l_) err = l_->Close();
  accepting_.Wait();
  wg_.Wait();
  return err;
}

void Agent::handleConn(std::unique_ptr<Conn> conn) {
  std::string id = "unknown";
  Error conn_err;
  auto keys = keys_.load();
  auto until = keys->FetchedAt + keys->MaxAge - std::chrono::system_clock::now();
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(until).count();
  if (seconds < 0) seconds = 0;
  std::vector<std::string> key_texts;
  key_texts.reserve(keys->Keys.size());
  for (const auto& k : keys->Keys) key_texts.push_back(k.Key);

  ReadWriter rw(*conn, logger_);
  ProfilePtr profile;
  bool remove_at_end = false;
  std::string signature;

  auto finish = [&] {
    if (profile) {
      if (remove_at_end) slots_.RemoveIf(signature, profile.get(), false);
      logger_.Debugf("[{}] Releasing lock on profile", id);
      profile->Unlock();
    }
    if (conn_err) {
      logger_.Debugf("[{}] Notifying error to listeners: {}", id, conn_err.message());
      sink_->Errors.TrySend(conn_err);
    }
    logger_.Debugf("[{}] Closing connection", id);
    conn.reset();
  };

  // The header block gets a deadline of its own, so that a silent peer does
  // not hold a connection for the whole hour.
  conn->SetReadDeadline(std::chrono::steady_clock::now() + kHeaderBlockDeadline);
  auto req = rw.ReadRequest();
  if (!req.ok()) {
    conn_err = req.error();
    logger_.Errorf("Error while reading headers: {}", conn_err.message());
    rw.WriteResponse(ResponseError(203, fmt::format("Error while reading headers: {}", conn_err.message())),
                     key_texts, seconds);
    finish();
    return;
  }
  conn->SetReadDeadline(std::chrono::steady_clock::now() + kConnectionDeadline);
  Request& request = **req;
  id = request.ID();
  signature = request.Signature();
  auto lookup = slots_.Get(serverIDs_, signature, request.Expires());
  if (!lookup.ok()) {
    conn_err = lookup.error();
    logger_.Errorf("[{}] Error while acquiring profile: {}", id, conn_err.message());
    rw.WriteResponse(ResponseError(204, "Impossible to acquire profile"), key_texts, seconds);
    finish();
    return;
  }
  profile = lookup->profile;
  if (lookup->created) {
    logger_.Debugf("[{}] Lock already acquired on our behalf profile", id);
  } else {
    logger_.Debugf("[{}] Acquiring lock on profile", id);
    profile->Lock();
    logger_.Debugf("[{}] Acquired lock on profile", id);
  }
  profile->SetAgent(sink_);

  logger_.Debugf("[{}] Handling request", id);
  auto [answer, final] = profile->Handle(request, true);
  logger_.Debugf("[{}] Request handled. Error: {}. MoonquillYml: {}. Timespan: {}. Upload: {}. Final: {}", id,
                 answer->IsError(), request.ExpectYaml, request.SendTimespan, request.Upload, final);
  rw.WriteResponse(*answer, key_texts, seconds);

  auto cancel = [&] {
    profile->Cancel();
    // A first request that was refused leaves nothing behind: no slot, no
    // timer, whatever the peer sends without a valid signature.
    if (profile->Requests() == 0) slots_.RemoveIf(signature, profile.get(), true);
  };

  if (answer->IsError()) {
    logger_.Debugf("[{}] Aborting as request errored", id);
    if (!final) {
      slots_.Blacklist(signature, request.Expires());
      finish();
      return;
    }
    cancel();
    finish();
    return;
  }
  if (answer->IsAborted()) {
    logger_.Debugf("[{}] Aborting the request as requested: {}", id, answer->String());
    cancel();
    finish();
    return;
  }

  if (final) remove_at_end = true;
  // Only the request that configures the profile brings its project YAML:
  // the aggregation task reads it once the first sample is in.
  if (!profile->Configuration()) {
    if (request.HasConfigYml()) {
      (void)request.ReadConfigYml(profile->mutable_yaml(), logger_);
    } else if (request.ExpectYaml) {
      (void)rw.ReadMoonquillYaml(profile->mutable_yaml());
    }
  } else if (request.ExpectYaml) {
    std::string ignored;
    (void)rw.ReadMoonquillYaml(&ignored);
  }

  Chan<Error> result(0);
  std::thread reader([&] {
    logger_.Debugf("[{}] Reading graph data", id);
    rw.ReadProfile(result);
  });

  if (Error err = profile->ParseConfiguration(*specs_, request)) {
    if (request.HasConfigYml()) {
      logger_.Errorf("[{}] Error while parsing config_yml from probe headers, ignoring. {}", id, err.message());
    } else if (request.ExpectYaml && request.hasFeature("moonquill_yml")) {
      logger_.Errorf("[{}] Error while parsing .moonquill.yml from probe, ignoring. {}", id, err.message());
    }
  } else {
    logger_.TraceFn([&] {
      const auto* c = profile->Configuration();
      return fmt::format("[{}] Parsed .moonquill.yml from probe: {}", id, c ? c->String() : std::string());
    });
  }
  const configuration::Configuration* conf = profile->Configuration();
  std::map<std::string, int> funcs;
  std::vector<std::string> spans;
  if (conf) {
    for (const auto& [fn, n] : conf->InstrumentedFunctions) funcs[fn] = static_cast<int>(n);
    spans.assign(conf->TimespanSelectors.begin(), conf->TimespanSelectors.end());
  }
  (void)rw.WriteHeaderSection(funcs, spans);

  auto read_err = result.Recv();
  reader.join();
  conn_err = read_err.value_or(Error());
  if (!conn_err) {
    profile->AggregateGraph(rw.TakeBuffer(), id, request.Upload);
    finish();
    return;
  }
  logger_.Errorf("[{}] Error while reading graph from probe. {}", id, conn_err.message());
  remove_at_end = false;
  cancel();
  finish();
}

}  // namespace moonquill::agent::probe
