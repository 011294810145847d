// The client's queue and its transport thread. Callers only take the mutex for a push;
// everything that touches the network runs on the transport thread.
#include "logsys/client.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "logsys/connection.h"

#ifndef LOGSYS_CLIENT_VERSION
#define LOGSYS_CLIENT_VERSION "0.0.0"
#endif

namespace logsys {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The largest JSON text one frame can carry after the "74;2025;" prefix.
constexpr size_t kMaxJsonBytes = std::numeric_limits<uint32_t>::max() - 8;

enum class ItemKind {
  kTelemetry,  // "74;2025;" + JSON; its JSON bytes count against the bound
  kControl,    // a short control text queued by the client itself (upload switch)
  kExit,       // the exit announcement; always the last item
};

struct Item {
  std::string strBody;  // the control text as framed
  size_t nJsonBytes = 0;
  ItemKind kind = ItemKind::kTelemetry;
};

int ClampMs(milliseconds d) {
  return static_cast<int>(std::clamp<long long>(d.count(), 1, std::numeric_limits<int>::max()));
}

// Starts the service detached from this process: the intermediate child calls setsid and
// forks again, so the service is reparented and never left as a zombie here. Between
// fork and exec only async-signal-safe calls run (this process has threads).
bool StartServiceDetached(const std::string& strPath, const std::string& strArgs) {
  std::string strArg0 = strPath, strArg1 = strArgs;
  char* argv[] = {strArg0.data(), strArg1.data(), nullptr};
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const int nNull = devNull.Get();
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setsid();
    pid_t pid2 = ::fork();
    if (pid2 != 0) ::_exit(pid2 < 0 ? 1 : 0);
    if (nNull >= 0) {  // dup2 leaves close-on-exec off on the copies
      ::dup2(nNull, 0);
      ::dup2(nNull, 1);
      ::dup2(nNull, 2);
    }
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int nStatus = 0;
  while (::waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

}  // namespace

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)) {}

  void Run();
  void StopThread();
  // Transport thread: waits for the back-off and schedules the next attempt.
  void Backoff(Clock::time_point now);

  const ClientOptions options;

  mutable std::mutex mutex;
  std::condition_variable condWork;  // signalled on a push and on stop
  std::condition_variable condExit;  // signalled when the exit announcement is settled
  std::deque<Item> queue;            // oldest first; the front is the one in flight
  size_t nQueuedBytes = 0;           // JSON bytes of the telemetry items in queue
  bool bClosed = false;              // Exit ran: no more pushes
  bool bStop = false;                // the transport must end
  bool bExitSettled = false;         // the exit announcement was answered or lost
  bool bExitOk = false;
  // The transport sleeps on condWork: only then does a push need to wake it (a notify
  // per push costs the caller a system call while the transport is busy anyway).
  bool bTransportWaiting = false;
  Clock::time_point exitDeadline;
  ClientStats stats;  // counters; queued and queuedBytes are filled in by Stats()

  UniqueFd cancelRead, cancelWrite;  // a byte in the pipe ends every network wait
  std::mutex joinMutex;              // one stopper at a time
  std::thread thread;                // the transport; joined by StopThread

  // Transport thread only.
  milliseconds backoff{0};
  Clock::time_point nextAttempt{};
  std::mt19937 rng{std::random_device{}()};
};

void Client::Impl::Backoff(Clock::time_point now) {
  // At least 1 ms, so that a zero option can never turn into a busy reconnect loop.
  const milliseconds minStep = std::max(options.reconnectMin, milliseconds(1));
  if (backoff < minStep) backoff = minStep;
  // Jitter in [half, whole] of the current step, so many clients do not retry in step.
  std::uniform_int_distribution<long long> dist(backoff.count() / 2, backoff.count());
  nextAttempt = now + milliseconds(dist(rng));
  backoff = std::min(backoff * 2, std::max(options.reconnectMax, minStep));
}

void Client::Impl::Run() {
  Connection::Options co;
  co.strHost = options.host;
  co.nPort = options.port;
  co.nConnectTimeoutMs = ClampMs(options.connectTimeout);
  co.nAckTimeoutMs = ClampMs(options.ackTimeout);
  co.nCancelFd = cancelRead.Get();
  Connection conn(co);

  const bool bHeartbeats = options.heartbeat.count() > 0;
  Clock::time_point nextHeartbeat = Clock::now() + options.heartbeat;
  Clock::time_point lastServiceStart{};
  bool bServiceStarted = false;

  for (;;) {
    // The front item, read outside the lock: only this thread removes items, and a push
    // at the back of a deque leaves references to the other elements valid.
    const Item* pItem = nullptr;
    bool bHeartbeat = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        if (bStop) return;
        const Clock::time_point now = Clock::now();
        const bool bHeartbeatDue = bHeartbeats && now >= nextHeartbeat;
        if ((!queue.empty() || bHeartbeatDue) && now >= nextAttempt) {
          bHeartbeat = bHeartbeatDue;
          break;
        }
        Clock::time_point wake = Clock::time_point::max();
        if (!queue.empty()) wake = nextAttempt;
        if (bHeartbeats) wake = std::min(wake, std::max(nextHeartbeat, nextAttempt));
        bTransportWaiting = true;
        if (wake == Clock::time_point::max())
          condWork.wait(lock);
        else
          condWork.wait_until(lock, wake);
        bTransportWaiting = false;
      }
      if (!bHeartbeat) pItem = &queue.front();  // stays queued until it is settled
    }

    if (!conn.IsConnected()) {
      SendResult r = conn.Connect();
      if (r.status == SendStatus::kCancelled) continue;
      if (!r.Ok()) {
        const Clock::time_point now = Clock::now();
        if (r.status == SendStatus::kRefused && !options.servicePath.empty() &&
            (!bServiceStarted || now - lastServiceStart >= options.serviceRestartGap)) {
          bServiceStarted = true;
          lastServiceStart = now;
          if (StartServiceDetached(options.servicePath, options.serviceArgs)) {
            std::lock_guard<std::mutex> lock(mutex);
            ++stats.serviceStarts;
          }
        }
        Backoff(now);
        continue;
      }
      backoff = milliseconds(0);
    }

    if (bHeartbeat) {
      SendResult r = conn.Send(HeartbeatControlText());
      if (r.status == SendStatus::kCancelled) continue;
      if (!r.Ok()) {
        // A heartbeat that may have arrived twice does no harm: the credit is capped.
        Backoff(Clock::now());
        continue;
      }
      nextHeartbeat = Clock::now() + options.heartbeat;
      std::lock_guard<std::mutex> lock(mutex);
      stats.reconnects = conn.ConnectCount() > 1 ? conn.ConnectCount() - 1 : 0;
      ++stats.heartbeats;
      continue;
    }

    int nAckMs = ClampMs(options.ackTimeout);
    const Item& item = *pItem;
    if (item.kind == ItemKind::kExit) {
      // The last exit makes the service drain and close before its "ACK": give it
      // whatever is left of the caller's time-out.
      std::lock_guard<std::mutex> lock(mutex);
      nAckMs = ClampMs(std::chrono::duration_cast<milliseconds>(exitDeadline - Clock::now()));
    }
    SendResult r = conn.Send(item.strBody, nAckMs);
    if (r.status == SendStatus::kCancelled && !r.bBodyWritten) continue;
    // Settled: acknowledged, or its body went out (never sent again, so never twice), or
    // it can never travel. Anything else keeps it at the front for the next connection.
    const bool bSettled = r.Ok() || r.bBodyWritten || r.status == SendStatus::kBadArgument;
    if (!bSettled) {
      Backoff(Clock::now());
      continue;
    }
    if (!r.Ok()) Backoff(Clock::now());  // the service went away mid-message
    std::lock_guard<std::mutex> lock(mutex);
    // Connection::Send may have reconnected once by itself: count from its own tally.
    stats.reconnects = conn.ConnectCount() > 1 ? conn.ConnectCount() - 1 : 0;
    const ItemKind kind = item.kind;
    nQueuedBytes -= item.nJsonBytes;
    queue.pop_front();  // item is gone from here on
    if (kind == ItemKind::kExit) {
      // The last exit ends the service, which may close before the final "ACK".
      const bool bAcked = r.Ok() || r.status == SendStatus::kClosedAfterBody;
      bExitOk = bAcked && stats.unconfirmed == 0;
      if (bAcked) ++stats.sent;
      bExitSettled = true;
      condExit.notify_all();
      return;
    }
    if (r.Ok())
      ++stats.sent;
    else if (r.bBodyWritten)
      ++stats.unconfirmed;
    else
      ++stats.dropped;
  }
}

void Client::Impl::StopThread() {
  std::lock_guard<std::mutex> joinLock(joinMutex);
  {
    std::lock_guard<std::mutex> lock(mutex);
    bStop = true;
  }
  condWork.notify_all();
  if (cancelWrite.Get() >= 0) {
    const char c = 'x';
    ssize_t n = ::write(cancelWrite.Get(), &c, 1);
    (void)n;  // a full pipe already wakes every wait
  }
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> lock(mutex);
  for (const Item& i : queue) {
    if (i.kind == ItemKind::kTelemetry) ++stats.dropped;
  }
  queue.clear();
  nQueuedBytes = 0;
}

Client::Client(ClientOptions options) : m_pImpl(std::make_unique<Impl>(std::move(options))) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    m_pImpl->cancelRead.Reset(fds[0]);
    m_pImpl->cancelWrite.Reset(fds[1]);
  }
  // Without the pipe, waits still end at their own time-outs.
  m_pImpl->thread = std::thread([impl = m_pImpl.get()] { impl->Run(); });
}

Client::~Client() { m_pImpl->StopThread(); }

bool Client::Send(std::string_view json) {
  Impl& d = *m_pImpl;
  if (json.size() > d.options.queueBytes || json.size() > kMaxJsonBytes) {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.bClosed) return false;
    ++d.stats.dropped;
    return false;
  }
  Item item;
  item.strBody = TelemetryControlText(json);  // built outside the lock
  item.nJsonBytes = json.size();
  bool bWake = false;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.bClosed) return false;
    if (d.nQueuedBytes + item.nJsonBytes > d.options.queueBytes) {
      ++d.stats.dropped;
      return false;
    }
    d.nQueuedBytes += item.nJsonBytes;
    d.queue.push_back(std::move(item));
    bWake = d.bTransportWaiting;
  }
  if (bWake) d.condWork.notify_one();
  return true;
}

bool Client::SetUploadAllowed(bool allowed) {
  Impl& d = *m_pImpl;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.bClosed) return false;
    d.queue.push_back(Item{UploadControlText(allowed), 0, ItemKind::kControl});
  }
  d.condWork.notify_one();
  return true;
}

bool Client::Exit(std::string_view app, std::chrono::milliseconds timeout) {
  Impl& d = *m_pImpl;
  bool bOk = false;
  {
    std::unique_lock<std::mutex> lock(d.mutex);
    if (d.bClosed) return false;
    d.bClosed = true;
    d.exitDeadline = Clock::now() + timeout;
    d.queue.push_back(Item{ExitControlText(app), 0, ItemKind::kExit});
    d.condWork.notify_one();
    d.condExit.wait_until(lock, d.exitDeadline, [&] { return d.bExitSettled; });
    bOk = d.bExitSettled && d.bExitOk;
  }
  d.StopThread();
  return bOk;
}

ClientStats Client::Stats() const {
  const Impl& d = *m_pImpl;
  std::lock_guard<std::mutex> lock(d.mutex);
  ClientStats s = d.stats;
  s.queued = 0;
  for (const Item& i : d.queue) s.queued += i.kind == ItemKind::kTelemetry;
  s.queuedBytes = d.nQueuedBytes;
  return s;
}

const char* ClientVersion() { return LOGSYS_CLIENT_VERSION; }

}  // namespace logsys
