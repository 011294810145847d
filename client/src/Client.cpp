// The client's queue and its transport thread. Callers only take the mutex for a push;
// everything that touches the network runs on the transport thread.
#include "logsys/client.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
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
inline namespace v1 {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class ItemKind {
  kTelemetry,  // "74;2025;" + JSON
  kUpload,     // the upload switch queued by SetUploadAllowed
  kExit,       // the exit announcement; always the last item, outside both bounds
};

struct Item {
  std::string strBody;  // the control text as framed
  size_t nCost = 0;     // JSON bytes + kQueuedItemOverhead; 0 for the exit
  uint64_t nSeq = 0;    // acceptance order, for Flush
  ItemKind kind = ItemKind::kTelemetry;
  bool bResend = false;  // transport thread only: its body went out once already
};

int ClampMs(milliseconds d) {
  return static_cast<int>(std::clamp<long long>(d.count(), 1, std::numeric_limits<int>::max()));
}

// Closes every descriptor from nFirst up. Runs between fork and exec: only system calls.
void CloseFrom(int nFirst, int nLimit) {
#ifdef __NR_close_range
  if (::syscall(__NR_close_range, nFirst, ~0U, 0) == 0) return;
#endif
  for (int fd = nFirst; fd < nLimit; ++fd) ::close(fd);
}

// Starts the service detached from this process: the intermediate child calls setsid and
// forks again, so the service is reparented and never left as a zombie here. The service
// gets nothing of the host but its environment: descriptors 0-2 on /dev/null and no other,
// an empty signal mask and default dispositions (a host that blocks or ignores SIGTERM
// must not make the service deaf to it). Between fork and exec only async-signal-safe
// calls run (this process has threads).
bool StartServiceDetached(const std::string& strPath, const std::string& strArgs) {
  std::string strArg0 = strPath, strArg1 = strArgs;
  char* argv[] = {strArg0.data(), strArg1.data(), nullptr};
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const int nNull = devNull.Get();
  if (nNull < 0) return false;
  rlimit lim{};
  int nFdLimit = 65536;  // for the fallback loop of kernels without close_range
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    nFdLimit = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setsid();
    pid_t pid2 = ::fork();
    if (pid2 != 0) ::_exit(pid2 < 0 ? 1 : 0);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    for (int nSig = 1; nSig < NSIG; ++nSig) ::sigaction(nSig, &sa, nullptr);  // some refuse
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    // dup2 leaves close-on-exec off on the copies; a /dev/null that landed on 0-2 itself
    // (the host had closed them) keeps its flag unless cleared here.
    for (int fd = 0; fd <= 2; ++fd) {
      if (fd == nNull)
        ::fcntl(fd, F_SETFD, 0);
      else
        ::dup2(nNull, fd);
    }
    CloseFrom(3, nFdLimit);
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
  explicit Impl(const ClientOptions& o) : options(o) {}

  void Run();
  void StopThread();
  // Transport thread: waits for the back-off and schedules the next attempt.
  void Backoff(Clock::time_point now);
  // Transport thread: copies the connection's tallies into stats. mutex held.
  void CopyConnectCounts(const Connection& conn);
  // mutex held: takes one item into the queue when both bounds allow it.
  bool PushLocked(Item&& item);

  const ClientOptions options;

  mutable std::mutex mutex;
  std::condition_variable condWork;     // signalled on a push and on stop
  std::condition_variable condSettled;  // signalled whenever an item leaves the queue
  std::deque<Item> queue;               // oldest first; the front is the one in flight
  // Invariant: nQueuedCost is the sum of nCost over queue, at most options.queueBytes, and
  // the queue holds at most options.queueItems items besides the exit announcement.
  size_t nQueuedCost = 0;
  uint64_t nLastSeq = 0;      // sequence number of the last item accepted
  uint64_t nSettledSeq = 0;   // every item up to this one has left the queue
  uint64_t nLost = 0;         // accepted items that left the queue unacknowledged
  bool bClosed = false;       // Exit ran: no more pushes
  bool bStop = false;         // the transport must end
  bool bExitSettled = false;  // the exit announcement was answered or lost
  bool bExitOk = false;
  // The transport sleeps on condWork: only then, and only when the queue was empty, does a
  // push need to wake it. With items queued it sleeps only for the back-off, which a push
  // does not shorten; a notify per push would cost the caller a system call and a
  // contended mutex while the service is down.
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

void Client::Impl::CopyConnectCounts(const Connection& conn) {
  stats.reconnects = conn.ConnectCount() > 1 ? uint64_t(conn.ConnectCount() - 1) : 0;
  stats.connectFailures = uint64_t(conn.ConnectFailureCount());
}

bool Client::Impl::PushLocked(Item&& item) {
  size_t nItems = queue.size();
  if (nItems > 0 && queue.back().kind == ItemKind::kExit) --nItems;
  if (nItems >= options.queueItems || item.nCost > options.queueBytes ||
      nQueuedCost > options.queueBytes - item.nCost) {
    ++stats.dropped;
    return false;
  }
  item.nSeq = ++nLastSeq;
  nQueuedCost += item.nCost;
  queue.push_back(std::move(item));
  return true;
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
    // at the back of a deque (or a collapsed switch there) leaves the other elements be.
    Item* pItem = nullptr;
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
      {
        std::lock_guard<std::mutex> lock(mutex);
        CopyConnectCounts(conn);
      }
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
      std::lock_guard<std::mutex> lock(mutex);
      CopyConnectCounts(conn);
      if (!r.Ok()) {
        // A heartbeat that may have arrived twice does no harm: the credit is capped.
        Backoff(Clock::now());
        continue;
      }
      nextHeartbeat = Clock::now() + options.heartbeat;
      ++stats.heartbeats;
      continue;
    }

    int nAckMs = ClampMs(options.ackTimeout);
    Item& item = *pItem;
    if (item.kind == ItemKind::kExit) {
      // The last exit makes the service drain and close before its "ACK": give it
      // whatever is left of the caller's time-out.
      std::lock_guard<std::mutex> lock(mutex);
      nAckMs = ClampMs(std::chrono::duration_cast<milliseconds>(exitDeadline - Clock::now()));
    }
    const bool bWasResend = item.bResend;
    SendResult r = conn.Send(item.strBody, nAckMs);
    if (r.status == SendStatus::kCancelled && !r.bBodyWritten) continue;
    // Settled: acknowledged, or its body went out and it is not to be sent again, or it
    // can never travel. Anything else (refused, reset, a header closed without its "ACK":
    // the connection cap, the in-flight budget, a restart) keeps it at the front for the
    // next connection after the back-off. The exit is never sent again: the last one ends
    // the service, which closes before its final "ACK".
    const bool bResend = r.bBodyWritten && !r.Ok() && options.resendUnconfirmed &&
                         item.kind != ItemKind::kExit && r.status != SendStatus::kCancelled;
    const bool bSettled =
        !bResend && (r.Ok() || r.bBodyWritten || r.status == SendStatus::kBadArgument);
    std::unique_lock<std::mutex> lock(mutex);
    CopyConnectCounts(conn);
    if (bWasResend && r.bBodyWritten) ++stats.resent;
    if (!bSettled) {
      if (bResend) item.bResend = true;
      lock.unlock();
      Backoff(Clock::now());
      continue;
    }
    if (!r.Ok()) Backoff(Clock::now());  // the service went away mid-message
    const ItemKind kind = item.kind;
    nQueuedCost -= item.nCost;
    nSettledSeq = item.nSeq;
    queue.pop_front();  // item is gone from here on
    condSettled.notify_all();
    if (kind == ItemKind::kExit) {
      // The last exit ends the service, which may close before the final "ACK".
      const bool bAcked = r.Ok() || r.status == SendStatus::kClosedAfterBody;
      bExitOk = bAcked && stats.unconfirmed == 0;
      if (bAcked) ++stats.sent;
      bExitSettled = true;
      return;
    }
    if (r.Ok()) {
      ++stats.sent;
      continue;
    }
    ++nLost;
    if (r.bBodyWritten)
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
    if (i.kind != ItemKind::kExit) {
      ++stats.dropped;
      ++nLost;
    }
  }
  if (!queue.empty()) nSettledSeq = queue.back().nSeq;
  queue.clear();
  nQueuedCost = 0;
  condSettled.notify_all();
}

Client::Client() : Client(ClientOptions()) {}

Client::Client(const ClientOptions& options) : m_pImpl(std::make_unique<Impl>(options)) {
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
  // The service closes the connection on a longer text, and would store only what comes
  // before a NUL: neither can ever be delivered as it stands.
  if (json.size() > kMaxJsonBytes || json.find('\0') != std::string_view::npos) {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.bClosed) return false;
    ++d.stats.dropped;
    return false;
  }
  Item item;
  item.strBody = TelemetryControlText(json);  // built outside the lock
  item.nCost = json.size() + kQueuedItemOverhead;
  bool bWake = false;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.bClosed) return false;
    const bool bWasEmpty = d.queue.empty();
    if (!d.PushLocked(std::move(item))) return false;
    bWake = d.bTransportWaiting && bWasEmpty;
  }
  if (bWake) d.condWork.notify_one();
  return true;
}

bool Client::SetUploadAllowed(bool allowed) {
  Impl& d = *m_pImpl;
  bool bWake = false;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.bClosed) return false;
    // A switch right behind another one that is not yet in flight replaces it: only the
    // last of a run of switches matters to the service.
    if (d.queue.size() > 1 && d.queue.back().kind == ItemKind::kUpload) {
      d.queue.back().strBody = UploadControlText(allowed);
      return true;
    }
    const std::string strBody = UploadControlText(allowed);
    const bool bWasEmpty = d.queue.empty();
    if (!d.PushLocked(Item{strBody, strBody.size() + kQueuedItemOverhead, 0, ItemKind::kUpload}))
      return false;
    bWake = d.bTransportWaiting && bWasEmpty;
  }
  if (bWake) d.condWork.notify_one();
  return true;
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  Impl& d = *m_pImpl;
  std::unique_lock<std::mutex> lock(d.mutex);
  const uint64_t nTarget = d.nLastSeq;
  d.condSettled.wait_for(lock, timeout, [&] { return d.nSettledSeq >= nTarget || d.nLost > 0; });
  return d.nSettledSeq >= nTarget && d.nLost == 0;
}

bool Client::Exit(std::string_view app, std::chrono::milliseconds timeout) {
  Impl& d = *m_pImpl;
  bool bOk = false;
  {
    std::unique_lock<std::mutex> lock(d.mutex);
    if (d.bClosed) return false;
    d.bClosed = true;
    d.exitDeadline = Clock::now() + timeout;
    Item exitItem{ExitControlText(app), 0, ++d.nLastSeq, ItemKind::kExit};
    d.queue.push_back(std::move(exitItem));
    d.condWork.notify_one();
    d.condSettled.wait_until(lock, d.exitDeadline, [&] { return d.bExitSettled; });
    bOk = d.bExitSettled && d.bExitOk;
  }
  d.StopThread();
  return bOk;
}

ClientStats Client::Stats() const {
  const Impl& d = *m_pImpl;
  std::lock_guard<std::mutex> lock(d.mutex);
  ClientStats s = d.stats;
  s.queued = d.queue.size();
  if (!d.queue.empty() && d.queue.back().kind == ItemKind::kExit) --s.queued;
  s.queuedBytes = d.nQueuedCost;
  return s;
}

const char* ClientVersion() { return LOGSYS_CLIENT_VERSION; }

}  // namespace v1
}  // namespace logsys
