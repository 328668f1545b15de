#include "agent/probe/agent.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>
#include <malloc.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <unordered_set>

#include <asio/experimental/as_tuple.hpp>
#include <asio/basic_socket_acceptor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/posix/basic_stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/probe/event_loop.h"
#include "agent/probe/read_writer.h"
#include "agent/probe/stream.h"
#include "agent/sign/sign.h"

namespace moonquill::agent::probe {

namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// Connections held at once from which a return to few gives memory back.
constexpr int kTrimAfterConnections = 1024;
// Bytes of unchecked header blocks, or of untaken refusals, held at once from
// which their going gives memory back (large blocks freed in the middle of
// the allocator's arenas are kept there otherwise).
constexpr size_t kTrimAfterHeaderBytes = size_t{16} << 20;
// Poller records made ahead of a loop's connections (see Agent::Impl::
// records): this many from the start, then as many as the loop holds
// whenever it comes within half of that of the records made.
constexpr int kRecordsAhead = 256;
int RecordsAhead(int on_loop) { return std::max(kRecordsAhead, on_loop); }

// What a task that ended by an exception logs.
std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string FormatDeadline(SystemTime t) {
  return log::lib::FormatTime(t, log::lib::TimeLayout::kRFC3339Nano);
}

// Waits for the profile's lock without holding a thread: the lock is
// handed over by the Unlock of the previous holder, which resumes this
// driver on its own loop.
asio::awaitable<void> AcquireLock(Profile& profile) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&profile](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        profile.LockThen([h] {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, std::move(*h));
        });
      },
      asio::use_awaitable);
}

}  // namespace

// One connection: its stream, where its driver is, and what the driver's
// end steps need, so that they also run when the driver ends by an
// exception. Everything here is read and written on the connection's loop
// only, and the connection is destroyed there: other threads hold it only
// weakly.
struct Agent::Live {
  Live(Stream::Socket socket, size_t loop) : stream(std::move(socket)), loop(loop) {}
  Stream stream;
  const size_t loop;  // the event loop it lives on
  // Until the header block is read the connection holds no profile.
  bool in_header = true;
  // The agent is closing: what fails now fails because of that, and no
  // deadline lies beyond `bound`.
  bool closing = false;
  std::chrono::steady_clock::time_point bound;

  std::string id = "unknown";
  std::string signature;
  // Set once the driver holds the profile's lock; the only reference the
  // driver keeps (see Slots::RemoveIfUnused).
  ProfilePtr profile;
  // The request delivers the profile's last sample: its slot goes as the
  // driver ends, whether the sample arrived or not.
  bool remove_at_end = false;
  bool ended = false;
};

struct Agent::Impl {
  using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol, Stream::Executor>;

  // One per event loop, on that loop, all on the same listening socket:
  // under a burst the loops accept side by side.
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  bool tcp = false;
  std::mutex mu;
  bool closing = false;  // guarded by mu
  std::unordered_set<std::shared_ptr<Live>> live;  // guarded by mu
  // The header blocks held of requests not checked yet, all connections
  // together.
  std::shared_ptr<ByteBudget> headers = std::make_shared<ByteBudget>(kMaxHeaderBytesHeld);
  // The refusals their peers have not taken yet, all connections together.
  std::shared_ptr<ByteBudget> refusals = std::make_shared<ByteBudget>(kMaxRefusalBytesHeld);
  std::atomic<int> held{0};
  // Connections per event loop.
  std::unique_ptr<std::atomic<int>[]> on_loop = std::make_unique<std::atomic<int>[]>(EventLoopCount());

  // The loop a new connection goes to: the one that accepts it, unless
  // another holds fewer.
  size_t PickLoop(size_t accepting) const {
    size_t best = accepting;
    int fewest = on_loop[accepting].load(std::memory_order_relaxed);
    for (size_t i = 0; i < EventLoopCount() && fewest > 0; ++i) {
      int n = on_loop[i].load(std::memory_order_relaxed);
      if (n < fewest) {
        best = i;
        fewest = n;
      }
    }
    return best;
  }
  // The most connections held since memory was last given back.
  std::atomic<int> crowd{0};

  void Held() {
    int now = held.fetch_add(1) + 1;
    int most = crowd.load();
    while (now > most && !crowd.compare_exchange_weak(most, now)) {
    }
  }
  // A crowd of connections leaves many small freed blocks in the
  // allocator's arenas; once most of it is gone they go back to the system.
  void Released() {
    int now = held.fetch_sub(1) - 1;
    int most = crowd.load();
    if (most < kTrimAfterConnections || now > 0) return;
    if (crowd.compare_exchange_strong(most, now)) Workers().Post([] { ::malloc_trim(0); });
  }
  // A connection counted at its accept is gone from `loop`.
  void Gone(Agent& agent, size_t loop) noexcept {
    on_loop[loop].fetch_sub(1, std::memory_order_relaxed);
    try {
      Released();
    } catch (...) {
      // Memory not given back now is given back after the next crowd.
    }
    // Last: Close may return, and the agent go, once this is done.
    agent.wg_.Done();
  }

  // The poller keeps a record for each descriptor it watches and, once the
  // descriptor goes, keeps the record for the next one: it never frees it.
  // A record made while a loop accepts lands among that loop's connection
  // memory, so after a crowd has left, one record in a page keeps the
  // whole page from going back to the system. The records of a loop are
  // therefore made ahead of need by threads that hold no connection
  // memory (Listen's, then Accept's while it waits): they register
  // placeholder descriptors on the loop and close them, and the loop's
  // next connections take the records they leave. Should the loop outrun
  // them, it makes its own records, as it would without.
  //
  // Records known to exist per loop, and whether more are being made.
  std::unique_ptr<std::atomic<int>[]> records = std::make_unique<std::atomic<int>[]>(EventLoopCount());
  std::unique_ptr<std::atomic<bool>[]> reserving = std::make_unique<std::atomic<bool>[]>(EventLoopCount());
  std::mutex reserve_mu;
  std::condition_variable reserve_cv;
  std::deque<size_t> to_reserve;  // guarded by reserve_mu
  int accept_loops = 0;           // guarded by reserve_mu

  // On `loop`, which now holds `on_this_loop` connections.
  void WantRecords(size_t loop, int on_this_loop) {
    if (on_this_loop + RecordsAhead(on_this_loop) / 2 <= records[loop].load(std::memory_order_relaxed)) return;
    if (reserving[loop].exchange(true)) return;
    std::lock_guard<std::mutex> lock(reserve_mu);
    to_reserve.push_back(loop);
    reserve_cv.notify_one();
  }
  void Reserve(size_t loop);
  // Makes the records asked for, on Accept's thread, until every accept
  // loop has ended.
  void ServeReserves();

  asio::awaitable<void> acceptLoop(Agent& agent, size_t accepting);
  void Start(Agent& agent, Stream::Socket socket, size_t loop, std::chrono::steady_clock::time_point now);
  asio::awaitable<void> handleConn(Agent& agent, std::shared_ptr<Live> live);
  // The driver's end steps, once: the slot removal it arranged, the
  // profile's lock, the error offered to Errors, the connection closed and
  // no longer counted.
  void End(Agent& agent, const std::shared_ptr<Live>& live, const Error& conn_err) noexcept;
  // One end step: one that throws (a log line, the offer to Errors) is
  // skipped, and the next still runs. The steps the fault hook may fail
  // are the named ones.
  template <typename F>
  static void Step(Agent& agent, std::string_view name, F&& f) noexcept {
    try {
      if (agent.end_fault_ && !name.empty()) agent.end_fault_(name);
      f();
    } catch (...) {
    }
  }
  // The profile's lock handed on and the driver's reference dropped.
  static void ReleaseProfile(Agent& agent, Live& live) noexcept;
  // Writes a refusal once its fate is decided: the request and the profile
  // are let go first, so that a peer that does not read holds neither the
  // profile's lock nor more than its refusal, and that for a bounded time.
  asio::awaitable<void> Refuse(Agent& agent, Live& live, ReadWriter& rw, std::string answer);
  // A driver that ended by an exception: logged, the profile it held left
  // as a failed request leaves it, then the end steps.
  void Failed(Agent& agent, const std::shared_ptr<Live>& live, std::exception_ptr e);
  // After a final error answer, the aborted answer or a request that
  // failed. A first request that was refused has changed nothing: the
  // profile stays as it was, so that a request of the same signature
  // waiting behind it runs the first-request steps again, and its slot goes
  // only when nobody else holds it (a stream of unverifiable signatures
  // leaves no slots behind). Any other request cancels the profile.
  static void EndFailedRequest(Slots& slots, const Live& live) {
    if (live.profile->Requests() == 0) {
      slots.RemoveIfUnused(live.signature, live.profile);
    } else {
      live.profile->Cancel();
    }
  }
};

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
  impl_ = std::make_unique<Impl>();
  // Every thread the connections will use exists from the start: the
  // first probe pays for none, and an idle agent shows its full count.
  (void)Workers();
  (void)QueueWaiter();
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
  // An empty path would bind an abstract socket without a name.
  if (source.IsUnixSocketAddr() && address.empty()) {
    return Error(fmt::format("Error while trying to listen for connections on '{}://{}': {}\n", network, address,
                             "the socket path is empty"));
  }
  logger_.Debugf("Listening for connections on '{}://{}'", network, address);
  auto l = probe::Listen(network, address);
  if (!l.ok()) {
    return Error(fmt::format("Error while trying to listen for connections on '{}://{}': {}\n", network, address,
                             l.error().message()),
                 l.error());
  }
  // Each loop accepts on a descriptor of its own; the Listener keeps the
  // address and removes the socket file when it closes.
  std::error_code ec;
  for (size_t i = 0; i < EventLoopCount() && !ec; ++i) {
    int fd = ::fcntl((*l)->fd(), F_DUPFD_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      ec = std::error_code(errno, std::system_category());
      if (fd >= 0) ::close(fd);
      break;
    }
    auto acceptor = std::make_unique<Impl::Acceptor>(EventLoop(i).get_executor());
    acceptor->assign(asio::generic::stream_protocol(ss.ss_family, 0), fd, ec);
    if (ec) {
      ::close(fd);
      break;
    }
    impl_->acceptors.push_back(std::move(acceptor));
  }
  if (ec) {
    impl_->acceptors.clear();
    (*l)->Close();
    return Error(fmt::format("Error while trying to listen for connections on '{}://{}': {}\n", network, address,
                             ec.message()));
  }
  impl_->tcp = network != "unix";
  // Each loop's first records, before any connection.
  for (size_t i = 0; i < impl_->acceptors.size(); ++i) impl_->Reserve(i);
  l_ = std::move(*l);
  return {};
}

std::string Agent::Addr() const { return l_ ? l_->Addr() : ""; }

void Agent::UpdatePublicKeys(KeySet keys) {
  auto fresh = std::make_shared<const KeySet>(std::move(keys));
  std::lock_guard lock(keys_mu_);
  keys_.swap(fresh);
}

bool Agent::validate(const std::string& signature, const std::string& signedPart) const {
  auto keys = CurrentKeys();
  logger_.DebugFn([&] {
    return fmt::format("starting data verification with {} keys and data= {}", keys->Keys.size(),
                       log::Visible(signedPart));
  });
  if (signature.empty()) {
    logger_.Debugf("Signature empty, skipping");
    return false;
  }
  for (const auto& key : keys->Keys) {
    logger_.DebugFn([&] {
      return fmt::format("Verifying signature key= {} signature= {}", log::Visible(key.Key), log::Visible(signature));
    });
    if (sign::VerifyWithPublicKeyBase64(key.Key, signature, signedPart)) return true;
  }
  return false;
}

void Agent::Accept() {
  if (!l_ || !accept_.load()) return;
  {
    std::lock_guard<std::mutex> lock(impl_->reserve_mu);
    impl_->accept_loops = static_cast<int>(impl_->acceptors.size());
  }
  accepting_.Add(1);
  // Logged here for the first wait, so that it precedes a Close that
  // follows at once.
  logger_.Debugf("Waiting for new connection");
  for (size_t i = 0; i < impl_->acceptors.size(); ++i) {
    asio::co_spawn(impl_->acceptors[i]->get_executor(), impl_->acceptLoop(*this, i),
                   [this](std::exception_ptr e) {
                     // The other loops go on accepting on the same socket.
                     try {
                       if (e) logger_.Errorf("Error while accepting new connection: {}", ExceptionText(e));
                     } catch (...) {
                       // Not logged; the count below must still go down.
                     }
                     // Notified under the lock: once the last loop is gone,
                     // Accept may return and the agent go.
                     std::lock_guard<std::mutex> lock(impl_->reserve_mu);
                     --impl_->accept_loops;
                     impl_->reserve_cv.notify_all();
                   });
  }
  impl_->ServeReserves();
  accepting_.Done();
}

void Agent::Impl::ServeReserves() {
  std::unique_lock<std::mutex> lock(reserve_mu);
  while (true) {
    reserve_cv.wait(lock, [this] { return accept_loops == 0 || !to_reserve.empty(); });
    if (accept_loops == 0) break;
    size_t loop = to_reserve.front();
    to_reserve.pop_front();
    lock.unlock();
    Reserve(loop);
    lock.lock();
  }
  to_reserve.clear();
}

void Agent::Impl::Reserve(size_t loop) {
  const int held_now = on_loop[loop].load(std::memory_order_relaxed);
  const int ahead = RecordsAhead(held_now);
  int want = ahead;
  // The placeholders are descriptors too: they never take the last ones.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    long room = static_cast<long>(rl.rlim_cur) - held.load() - 2 * kRecordsAhead;
    want = static_cast<int>(std::min<long>(want, std::max(0L, room)));
  }
  using Placeholder = asio::posix::basic_stream_descriptor<Stream::Executor>;
  std::vector<Placeholder> placeholders;
  placeholders.reserve(static_cast<size_t>(want));
  // Copies of /dev/null: the poller cannot watch them, so it never hears
  // of them, yet it makes a record for each all the same.
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (int i = 0; i < want && null_fd >= 0; ++i) {
    int fd = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    std::error_code ec;
    Placeholder p(EventLoop(loop).get_executor());
    p.assign(fd, ec);
    if (ec) {
      ::close(fd);
      break;
    }
    placeholders.push_back(std::move(p));
  }
  placeholders.clear();
  if (null_fd >= 0) ::close(null_fd);
  // At least this many now exist (the connections held and the
  // placeholders were registered at once), unless descriptors ran short:
  // the loop then makes its own, and asks again once it holds as many more.
  int known = records[loop].load(std::memory_order_relaxed);
  records[loop].store(std::max(known, held_now + ahead), std::memory_order_relaxed);
  reserving[loop].store(false);
}

asio::awaitable<void> Agent::Impl::acceptLoop(Agent& agent, size_t accepting) {
  log::Logger& logger = agent.logger_;
  Acceptor& acceptor = *acceptors[accepting];
  auto backoff = std::chrono::milliseconds(5);
  for (bool first = true; agent.accept_.load(); first = false) {
    if (!first) logger.Debugf("Waiting for new connection");
    // The loop is chosen before the connection arrives: the accept puts it
    // there at once.
    const size_t loop = PickLoop(accepting);
    auto [ec, socket] = co_await acceptor.async_accept(EventLoop(loop).get_executor(), kAwait);
    if (ec) {
      if (!agent.accept_.load()) break;
      logger.Errorf("Error while accepting new connection: accept: {}", ec.message());
      // Out of descriptors or memory: wait before trying again.
      asio::steady_timer pause(acceptor.get_executor(), backoff);
      co_await pause.async_wait(kAwait);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    int fd = socket.native_handle();
    bool refused = false;
    int on_this_loop = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closing) break;
      refused = held.load() >= agent.max_connections_;
      if (!refused) {
        on_this_loop = on_loop[loop].fetch_add(1, std::memory_order_relaxed) + 1;
        Held();
        agent.wg_.Add(1);
      }
    }
    if (refused) {
      logger.Errorf("Closing a new connection: {} connections are held already", held.load());
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    WantRecords(loop, on_this_loop);
    if (tcp) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    logger.DebugFn([&] {
      return fmt::format("Accepted new connection (local address: {}, remote address: {})", LocalAddrOf(fd),
                         RemoteAddrOf(fd));
    });
    auto now = std::chrono::steady_clock::now();
    logger.DebugFn([&] {
      return fmt::format("Setting connection write deadline to {}",
                         FormatDeadline(std::chrono::system_clock::now() + kConnectionDeadline));
    });
    logger.DebugFn([&] {
      return fmt::format("Setting connection read deadline to {}",
                         FormatDeadline(std::chrono::system_clock::now() + kConnectionDeadline));
    });
    if (loop == accepting) {
      Start(agent, std::move(socket), loop, now);
    } else {
      asio::post(EventLoop(loop), [this, &agent, socket = std::move(socket), loop, now]() mutable {
        Start(agent, std::move(socket), loop, now);
      });
    }
  }
}

// On the connection's own loop.
void Agent::Impl::Start(Agent& agent, Stream::Socket socket, size_t loop, std::chrono::steady_clock::time_point now) {
  auto live_conn = std::make_shared<Live>(std::move(socket), loop);
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    dropped = closing;
    if (!dropped) live.insert(live_conn);
  }
  if (dropped) {
    // The agent began closing meanwhile: the connection never starts.
    live_conn.reset();
    Gone(agent, loop);
    return;
  }
  // The deadlines are the loop's to set; the header block's comes first.
  // A driver that ends by an exception still runs its end steps: otherwise
  // its profile stays locked and Close waits for it for ever.
  try {
    asio::co_spawn(live_conn->stream.executor(),
                   [this, &agent, live_conn, now]() -> asio::awaitable<void> {
                     live_conn->stream.SetWriteDeadline(now + kConnectionDeadline);
                     live_conn->stream.SetReadDeadline(now + kConnectionDeadline);
                     co_await handleConn(agent, live_conn);
                   },
                   [this, &agent, live_conn](std::exception_ptr e) {
                     if (e) Failed(agent, live_conn, e);
                   });
  } catch (...) {
    // No driver started (its frame could not be made).
    Failed(agent, live_conn, std::current_exception());
  }
}

void Agent::Impl::Failed(Agent& agent, const std::shared_ptr<Live>& live_conn, std::exception_ptr e) {
  Error err;
  // Whatever fails here, the end steps still run.
  try {
    err = Error(fmt::format("The connection's handling failed: {}", ExceptionText(e)));
    agent.logger_.Errorf("[{}] {}", live_conn->id, log::Visible(err.message()));
  } catch (...) {
  }
  // A profile whose accepted request will not deliver its sample is
  // cancelled, as after a failed sample read; one whose sample was handed
  // over stays as it is.
  try {
    if (!live_conn->ended && live_conn->profile && !live_conn->profile->IsClean()) {
      EndFailedRequest(agent.slots_, *live_conn);
    }
  } catch (...) {
    // The profile could not be left as a failed request leaves it: what
    // else holds it must not wait on it for ever.
    if (live_conn->profile) live_conn->profile->Cancel();
  }
  End(agent, live_conn, err);
}

void Agent::Impl::ReleaseProfile(Agent& agent, Live& live) noexcept {
  ProfilePtr profile = std::move(live.profile);
  if (!profile) return;
  Step(agent, "Releasing lock on profile", [&] { agent.logger_.Debugf("[{}] Releasing lock on profile", live.id); });
  // Unlock hands the lock on even when a waiter cannot be woken.
  Step(agent, {}, [&] { profile->Unlock(); });
}

asio::awaitable<void> Agent::Impl::Refuse(Agent& agent, Live& live, ReadWriter& rw, std::string answer) {
  const auto by = std::chrono::steady_clock::now() + agent.refusal_bound_;
  // Counted before the profile goes, so that a request served behind it
  // finds it counted already.
  (void)rw.ChargeRefusal(answer.size());
  ReleaseProfile(agent, live);
  (void)co_await rw.WriteRefusal(std::move(answer), by);
}

void Agent::Impl::End(Agent& agent, const std::shared_ptr<Live>& live_conn, const Error& conn_err) noexcept {
  if (live_conn->ended) return;
  live_conn->ended = true;
  log::Logger& logger = agent.logger_;
  const std::string& id = live_conn->id;
  // Each step runs whatever the one before it did, and the connection
  // still ends.
  auto step = [&](std::string_view name, auto&& f) noexcept { Step(agent, name, f); };
  if (live_conn->profile && live_conn->remove_at_end) {
    step({}, [&] { agent.slots_.RemoveIf(live_conn->signature, live_conn->profile.get(), false); });
  }
  ReleaseProfile(agent, *live_conn);
  if (conn_err) {
    step("Notifying error to listeners",
         [&] { logger.Debugf("[{}] Notifying error to listeners: {}", id, log::Visible(conn_err.message())); });
    step("Errors", [&] { agent.sink_->Errors.TrySend(conn_err); });
  }
  step("Closing connection", [&] { logger.Debugf("[{}] Closing connection", id); });
  step({}, [&] { live_conn->stream.Close(); });
  step({}, [&] {
    std::lock_guard<std::mutex> lock(mu);
    live.erase(live_conn);
  });
  // Both are asked: each keeps its own peak.
  const bool headers_drained = headers->Drained(kTrimAfterHeaderBytes);
  const bool refusals_drained = refusals->Drained(kTrimAfterHeaderBytes);
  if (headers_drained || refusals_drained) step({}, [] { Workers().Post([] { ::malloc_trim(0); }); });
  Gone(agent, live_conn->loop);
}

void Agent::SetHeaderBytesBound(size_t bytes) { impl_->headers->SetLimit(bytes); }
size_t Agent::headerBytesHeld() const { return impl_->headers->held(); }
void Agent::SetRefusalBytesBound(size_t bytes) { impl_->refusals->SetLimit(bytes); }
size_t Agent::refusalBytesHeld() const { return impl_->refusals->held(); }

Error Agent::Close() {
  if (!accept_.exchange(false)) return {};
  Error err;
  if (l_) {
    // No new connection from here on: the loops' descriptors and the
    // listening one (with its socket file) all go first.
    for (auto& acceptor : impl_->acceptors) {
      std::promise<void> stopped;
      asio::post(acceptor->get_executor(), [&acceptor, &stopped] {
        std::error_code ignored;
        acceptor->close(ignored);
        stopped.set_value();
      });
      stopped.get_future().wait();
    }
    err = l_->Close();
  }
  // Held weakly: a connection is destroyed on its own loop, never here.
  std::vector<std::pair<std::weak_ptr<Live>, size_t>> open;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closing = true;
    for (const auto& c : impl_->live) open.emplace_back(c, c->loop);
  }
  // A connection still in its header block holds no profile: closed now.
  // One that is sending its sample gets the drain bound, then is cut.
  auto bound = std::chrono::steady_clock::now() + drain_bound_;
  for (auto& [weak, loop] : open) {
    asio::post(EventLoop(loop), [weak = std::move(weak), bound] {
      auto c = weak.lock();
      if (!c || c->ended) return;
      c->closing = true;
      c->bound = bound;
      if (c->in_header) {
        c->stream.Close();
      } else {
        c->stream.BoundDeadlines(bound);
      }
    });
  }
  accepting_.Wait();
  wg_.Wait();
  // What the last connections handed over is merged (or dropped) before
  // the agent is gone.
  sink_->Jobs.Wait();
  return err;
}

asio::awaitable<void> Agent::Impl::handleConn(Agent& agent, std::shared_ptr<Live> live_conn) {
  log::Logger& logger_ = agent.logger_;
  Slots& slots_ = agent.slots_;
  Live& live = *live_conn;
  Stream& stream = live.stream;
  const std::string& id = live.id;
  Error conn_err;
  auto keys = agent.CurrentKeys();
  auto until = keys->FetchedAt + keys->MaxAge - std::chrono::system_clock::now();
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(until).count();
  if (seconds < 0) seconds = 0;
  std::vector<std::string> key_texts;
  key_texts.reserve(keys->Keys.size());
  for (const auto& k : keys->Keys) key_texts.push_back(k.Key);

  ReadWriter rw(stream, logger_, headers, refusals);
  auto finish = [&] { End(agent, live_conn, conn_err); };

  // The header block gets a deadline of its own, so that a silent peer does
  // not hold a connection for the whole hour.
  stream.SetReadDeadline(std::chrono::steady_clock::now() + kHeaderBlockDeadline);
  auto req = co_await rw.ReadRequest();
  if (!req.ok()) {
    if (live.closing) {
      // Closed by the agent's Close before it said anything: nothing of it
      // is kept and nothing is answered.
      logger_.Debugf("[{}] Closed before its header block: the agent is closing", id);
      finish();
      co_return;
    }
    conn_err = req.error();
    logger_.Errorf("Error while reading headers: {}", log::Visible(conn_err.message()));
    co_await Refuse(agent, live, rw,
                    rw.Answer(ResponseError(203, fmt::format("Error while reading headers: {}", conn_err.message())),
                              key_texts, seconds));
    finish();
    co_return;
  }
  live.in_header = false;
  stream.SetReadDeadline(std::chrono::steady_clock::now() + kConnectionDeadline);
  if (live.closing) stream.BoundDeadlines(live.bound);
  Request& request = **req;
  live.id = request.ID();
  live.signature = request.Signature();
  auto lookup = slots_.Get(agent.serverIDs_, live.signature, request.Expires());
  if (!lookup.ok()) {
    conn_err = lookup.error();
    logger_.Errorf("[{}] Error while acquiring profile: {}", id, log::Visible(conn_err.message()));
    co_await Refuse(agent, live, rw, rw.Answer(ResponseError(204, "Impossible to acquire profile"), key_texts, seconds));
    finish();
    co_return;
  }
  {
    ProfilePtr held = std::move(lookup->profile);
    if (lookup->created) {
      logger_.Debugf("[{}] Lock already acquired on our behalf profile", id);
    } else {
      logger_.Debugf("[{}] Acquiring lock on profile", id);
      co_await AcquireLock(*held);
      logger_.Debugf("[{}] Acquired lock on profile", id);
    }
    live.profile = std::move(held);
  }
  Profile& profile = *live.profile;
  profile.SetAgent(agent.sink_);
  if (agent.driver_fault_) agent.driver_fault_(request);

  logger_.Debugf("[{}] Handling request", id);
  // The signature check (the costly part, some tens of microseconds) is
  // made here, on the loop: handing it to another thread and back costs
  // as much in wake-ups, and makes the probe wait in two more queues.
  auto [answer, final] = profile.Handle(request, true);
  logger_.Debugf("[{}] Request handled. Error: {}. MoonquillYml: {}. Timespan: {}. Upload: {}. Final: {}", id,
                 answer->IsError(), request.ExpectYaml, request.SendTimespan, request.Upload, final);
  if (answer->IsError() || answer->IsAborted()) {
    // What a refusal does to the slot is done before the probe reads it: a
    // probe that asks again at once must find the signature marked or the
    // profile cancelled, never a fresh profile.
    if (answer->IsError() && !final) {
      slots_.Blacklist(live.signature, request.Expires());
    } else {
      EndFailedRequest(slots_, live);
    }
    const bool error = answer->IsError();
    const std::string text = error ? std::string() : answer->String();
    std::string out = rw.Answer(*answer, key_texts, seconds);
    answer.reset();
    co_await Refuse(agent, live, rw, std::move(out));
    if (error) {
      logger_.Debugf("[{}] Aborting as request errored", id);
    } else {
      logger_.Debugf("[{}] Aborting the request as requested: {}", id, text);
    }
    finish();
    co_return;
  }
  rw.ReleaseHeaderBlock();
  // When nothing is to be read between them, the answer goes out with
  // the header section, in one write: the probe waits for both, and wakes
  // once.
  std::string held_answer;
  if (!request.ExpectYaml) {
    held_answer = rw.Answer(*answer, key_texts, seconds);
  } else {
    co_await rw.WriteResponse(*answer, key_texts, seconds);
  }

  if (final) live.remove_at_end = true;
  // Only the request that configures the profile brings its project YAML:
  // the aggregation reads it once the first sample is in.
  if (!profile.Configuration()) {
    if (request.HasConfigYml()) {
      (void)request.ReadConfigYml(profile.mutable_yaml(), logger_);
    } else if (request.ExpectYaml) {
      (void)co_await rw.ReadMoonquillYaml(profile.mutable_yaml());
    }
  } else if (request.ExpectYaml) {
    std::string ignored;
    (void)co_await rw.ReadMoonquillYaml(&ignored);
  }

  if (Error err = profile.ParseConfiguration(*agent.specs_, request)) {
    if (request.HasConfigYml()) {
      logger_.Errorf("[{}] Error while parsing config_yml from probe headers, ignoring. {}", id,
                     log::Visible(err.message()));
    } else if (request.ExpectYaml && request.hasFeature("moonquill_yml")) {
      logger_.Errorf("[{}] Error while parsing .moonquill.yml from probe, ignoring. {}", id,
                     log::Visible(err.message()));
    }
  } else {
    logger_.TraceFn([&] {
      const auto* c = profile.Configuration();
      return fmt::format("[{}] Parsed .moonquill.yml from probe: {}", id, log::Visible(c ? c->String() : std::string()));
    });
  }
  const configuration::Configuration* conf = profile.Configuration();
  std::map<std::string, int> funcs;
  std::vector<std::string> spans;
  if (conf) {
    for (const auto& [fn, n] : conf->InstrumentedFunctions) funcs[fn] = static_cast<int>(n);
    spans.assign(conf->TimespanSelectors.begin(), conf->TimespanSelectors.end());
  }
  logger_.Debugf("[{}] Reading graph data", id);
  conn_err = co_await rw.WriteHeaderSectionReadProfile(funcs, spans, std::move(held_answer));
  if (!conn_err) {
    profile.AggregateGraph(rw.TakeBuffer(), id, request.Upload);
    finish();
    co_return;
  }
  logger_.Errorf("[{}] Error while reading graph from probe. {}", id, log::Visible(conn_err.message()));
  if (live.closing) logger_.Errorf("[{}] The agent is closing: the profile is dropped", id);
  // The slot of a last sample still goes: a retry of the query gets a
  // fresh profile.
  EndFailedRequest(slots_, live);
  finish();
}

}  // namespace moonquill::agent::probe
