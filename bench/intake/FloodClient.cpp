// Intake flood client: drives any server that speaks the intake framing (logsysd or the
// bare framing server) with command records over loopback and prints one line of figures.
//
//   intake_flood --port P [--connections C] [--messages N | --seconds S] [--pipeline]
//                [--db-folder DIR] [--drain-timeout S] [--heartbeats] [--pace R]
//
// Each connection runs on its own thread. Normal mode follows the host's protocol: header,
// wait for "ACK", body, wait for "ACK". --pipeline writes frames back to back and counts the
// "ACK"s on a second thread, which is how a backlog larger than the store's pace is built.
// --messages is the total over all connections. With --db-folder the client also counts
// Operations rows in every "Logs*.db" file of that folder (read-only connections) and
// reports how long after the last "ACK" every acknowledged record was a row. --heartbeats
// sends heartbeats instead, which the service answers without queueing anything: the cost
// of the intake alone. --pace R sends R messages per second on each connection, on a
// fixed schedule, and times each full exchange (header written to the body's "ACK" read):
// the wait a host feels, not the rate the server can take.
//
// Output: one line of key=value pairs (acked, seconds, rate; with --db-folder also rows,
// expected, drain_ms). drain_ms is the time from the last "ACK" until every acknowledged
// record was a row, to within the counter's quiet period (5 ms) and its 1 ms polling. With
// --pace also p50_us, p90_us, p99_us, p999_us and max_us over every exchange (nearest rank).
// An exchange that overruns its slot makes the next one start late, not skipped: the figures
// are per exchange as sent.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/client/TelemetryText.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int nPort = 6868;
  int nConnections = 1;
  long long nMessages = 20000;  // total; ignored when nSeconds > 0
  double dSeconds = 0;
  bool blnPipeline = false;
  bool blnHeartbeats = false;  // send "2027;0" instead of command records (nothing queued)
  std::string strDbFolder;
  double dDrainTimeout = 120;
  double dPace = 0;  // messages per second per connection; 0: as fast as the server answers
};

struct SqliteClose {
  void operator()(sqlite3* p) const { sqlite3_close_v2(p); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* p) const { sqlite3_finalize(p); }
};

// Operations rows of one file through a read-only connection; -1 when it cannot be read
// (renamed away between listing and opening, or not yet a database). A rotated file never
// changes again, so it is opened immutable: no lock, no "-shm" left beside it, and counted.
// The live file is asked for its largest id instead (ids start at 1 and have no gaps: rows
// are never deleted and a rolled-back insert gives its id back), one b-tree descent, so the
// read's snapshot is held for microseconds.
long long CountOperations(const std::string& strPath, bool blnFinal) {
  sqlite3* pRaw = nullptr;
  const std::string strUri = "file:" + strPath + (blnFinal ? "?immutable=1" : "");
  const int nOpen =
      sqlite3_open_v2(strUri.c_str(), &pRaw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, SqliteClose> pDb(pRaw);
  if (nOpen != SQLITE_OK) return -1;
  sqlite3_busy_timeout(pDb.get(), 1000);
  sqlite3_stmt* pStmtRaw = nullptr;
  const char* szSql =
      blnFinal ? "SELECT COUNT(*) FROM Operations" : "SELECT IFNULL(MAX(id), 0) FROM Operations";
  if (sqlite3_prepare_v2(pDb.get(), szSql, -1, &pStmtRaw, nullptr) != SQLITE_OK) {
    return -1;
  }
  std::unique_ptr<sqlite3_stmt, StmtFinalize> pStmt(pStmtRaw);
  if (sqlite3_step(pStmt.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(pStmt.get(), 0);
}

// Milliseconds since the file was last written; -1 when it does not exist.
double IdleMs(const std::string& strPath) {
  struct stat st {};
  if (stat(strPath.c_str(), &st) != 0) return -1;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (now.tv_sec - st.st_mtim.tv_sec) * 1e3 + (now.tv_nsec - st.st_mtim.tv_nsec) / 1e6;
}

// Counts rows over the live file and every rotated file of a folder. A rotated file is
// closed before it is renamed, so its count is final and read once.
//
// A reader whose snapshot is older than the writer's last commit keeps the service's
// rotation from folding the write-ahead log into the file, and the rows still in the log
// are then lost (see tests/fault/RotationReaderTest.cpp). So the live file is read only
// while its log has been idle for kQuietMs, and then only for one quick descent: a close
// and rotation take longer than that read, so no snapshot of this counter outlives a
// commit that the rotation needs. While the log is busy the count is unknown (-1), which
// is all the drain measurement needs.
class RowCounter {
 public:
  static constexpr double kQuietMs = 5;

  explicit RowCounter(std::string strFolder) : m_strFolder(std::move(strFolder)) {}

  long long Count() {
    long long nTotal = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> pDir(opendir(m_strFolder.c_str()), closedir);
    if (!pDir) return -1;
    while (dirent* pEntry = readdir(pDir.get())) {
      const std::string strName = pEntry->d_name;
      if (strName.size() < 3 || strName.compare(strName.size() - 3, 3, ".db") != 0) continue;
      const std::string strPath = m_strFolder + "/" + strName;
      if (strName == "Logsdb.db") {
        const double dIdle = IdleMs(strPath + "-wal");
        if (dIdle >= 0 && dIdle < kQuietMs) return -1;
        const long long n = CountOperations(strPath, false);
        if (n > 0) nTotal += n;
        continue;
      }
      if (strName.compare(0, 9, "LogsBakdb") != 0) continue;
      auto it = m_mapFinal.find(strName);
      if (it == m_mapFinal.end()) {
        const long long n = CountOperations(strPath, true);
        if (n < 0) continue;
        it = m_mapFinal.emplace(strName, n).first;
      }
      nTotal += it->second;
    }
    return nTotal;
  }

 private:
  std::string m_strFolder;
  std::map<std::string, long long> m_mapFinal;  // rotated file -> its rows
};

int Connect(int nPort) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(nPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  const int nOne = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t nDone = send(fd, p, n, MSG_NOSIGNAL);
    if (nDone < 0 && errno == EINTR) continue;
    if (nDone <= 0) return false;
    p += nDone;
    n -= static_cast<size_t>(nDone);
  }
  return true;
}

bool ReadExactly(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t nDone = recv(fd, p, n, 0);
    if (nDone < 0 && errno == EINTR) continue;
    if (nDone <= 0) return false;
    p += nDone;
    n -= static_cast<size_t>(nDone);
  }
  return true;
}

std::string Frame(const std::string& strBody) {
  const uint32_t nLen = static_cast<uint32_t>(strBody.size());
  std::string strFrame(4, '\0');
  strFrame[0] = static_cast<char>(nLen >> 24);
  strFrame[1] = static_cast<char>(nLen >> 16);
  strFrame[2] = static_cast<char>(nLen >> 8);
  strFrame[3] = static_cast<char>(nLen);
  return strFrame + strBody;
}

struct Shared {
  std::atomic<bool> blnGo{false};
  std::atomic<bool> blnFailed{false};
  Clock::time_point tDeadline;
  bool blnTimed = false;
};

// One message by the host's protocol: header, "ACK", body, "ACK".
bool Exchange(int fd, const std::string& strFrame) {
  char ack[3];
  return WriteAll(fd, strFrame.data(), 4) && ReadExactly(fd, ack, 3) &&
         std::memcmp(ack, "ACK", 3) == 0 &&
         WriteAll(fd, strFrame.data() + 4, strFrame.size() - 4) && ReadExactly(fd, ack, 3) &&
         std::memcmp(ack, "ACK", 3) == 0;
}

// Lockstep at a fixed pace: message i starts at tStart + i / dPace (or at once when the
// previous one overran). Appends each exchange's duration in microseconds; answers the
// messages acknowledged twice.
long long RunPaced(int fd, const std::string& strFrame, long long nQuota, double dPace,
                   Shared& shared, std::vector<double>& vecMicros) {
  while (!shared.blnGo.load()) std::this_thread::yield();
  const Clock::time_point tStart = Clock::now();
  const auto period = std::chrono::duration<double>(1.0 / dPace);
  long long nAcked = 0;
  for (long long i = 0; shared.blnTimed || i < nQuota; ++i) {
    const Clock::time_point tSlot =
        tStart + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(i));
    if (shared.blnTimed && tSlot >= shared.tDeadline) break;
    std::this_thread::sleep_until(tSlot);
    const Clock::time_point tBegin = Clock::now();
    if (!Exchange(fd, strFrame)) {
      shared.blnFailed = true;
      break;
    }
    vecMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - tBegin).count());
    ++nAcked;
  }
  return nAcked;
}

// Nearest-rank percentile of sorted values; p in (0, 1].
double Percentile(const std::vector<double>& vecSorted, double p) {
  if (vecSorted.empty()) return -1;
  size_t nRank = static_cast<size_t>(std::ceil(p * static_cast<double>(vecSorted.size())));
  nRank = std::min(std::max<size_t>(nRank, 1), vecSorted.size());
  return vecSorted[nRank - 1];
}

// Follows the protocol: header, "ACK", body, "ACK". Answers the messages acknowledged twice.
long long RunLockstep(int fd, const std::string& strFrame, long long nQuota, Shared& shared) {
  long long nAcked = 0;
  while (!shared.blnGo.load()) std::this_thread::yield();
  for (long long i = 0; shared.blnTimed || i < nQuota; ++i) {
    if (shared.blnTimed && (i & 63) == 0 && Clock::now() >= shared.tDeadline) break;
    if (!Exchange(fd, strFrame)) {
      shared.blnFailed = true;
      break;
    }
    ++nAcked;
  }
  return nAcked;
}

// Frames back to back from this thread, "ACK"s counted on another. Answers the messages
// acknowledged twice.
long long RunPipelined(int fd, const std::string& strFrame, long long nQuota, Shared& shared) {
  constexpr int kFramesPerWrite = 64;
  std::string strChunk;
  for (int i = 0; i < kFramesPerWrite; ++i) strChunk += strFrame;
  std::atomic<long long> nSent{0};
  std::atomic<bool> blnWriterDone{false};
  long long nAckBytes = 0;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const long long nWant = nSent.load() * 6;
      if (blnWriterDone.load() && nAckBytes >= nWant) break;
      // Bounded waits, so the end of writing is noticed even when every "ACK" is in.
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 10) == 0) continue;
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        shared.blnFailed = true;
        break;
      }
      nAckBytes += n;
    }
  });
  while (!shared.blnGo.load()) std::this_thread::yield();
  long long nDone = 0;
  while (shared.blnTimed ? Clock::now() < shared.tDeadline : nDone < nQuota) {
    const long long nFrames =
        shared.blnTimed ? kFramesPerWrite : std::min<long long>(kFramesPerWrite, nQuota - nDone);
    if (!WriteAll(fd, strChunk.data(), strFrame.size() * static_cast<size_t>(nFrames))) {
      shared.blnFailed = true;
      break;
    }
    nDone += nFrames;
    nSent = nDone;
  }
  blnWriterDone = true;
  reader.join();
  return nAckBytes / 6;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--pipeline") {
      o.blnPipeline = true;
    } else if (a == "--heartbeats") {
      o.blnHeartbeats = true;
    } else if (a == "--port" && (v = next())) {
      o.nPort = std::atoi(v);
    } else if (a == "--connections" && (v = next())) {
      o.nConnections = std::atoi(v);
    } else if (a == "--messages" && (v = next())) {
      o.nMessages = std::atoll(v);
    } else if (a == "--seconds" && (v = next())) {
      o.dSeconds = std::atof(v);
    } else if (a == "--db-folder" && (v = next())) {
      o.strDbFolder = v;
    } else if (a == "--pace" && (v = next())) {
      o.dPace = std::atof(v);
    } else if (a == "--drain-timeout" && (v = next())) {
      o.dDrainTimeout = std::atof(v);
    } else {
      std::fprintf(stderr, "intake_flood: bad argument %s\n", a.c_str());
      return false;
    }
  }
  return o.nConnections > 0 && (o.dSeconds > 0 || o.nMessages > 0) && o.dPace >= 0 &&
         !(o.dPace > 0 && o.blnPipeline);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: intake_flood --port P [--connections C] [--messages N | --seconds S] "
                 "[--pipeline | --pace R] [--db-folder DIR] [--drain-timeout S] [--heartbeats]\n");
    return 2;
  }

  CommandFields command;
  command.strName = "LINE";
  command.strFileName = "D:/projects/tower/plan-03.dwg";
  command.nSTime = 1741953600000;
  command.nETime = 1741953601250;
  command.nCpuRatio = 23;
  command.nRamRatio = 41;
  command.nDiskRatio = 67;
  const std::string strFrame = Frame(
      o.blnHeartbeats ? HeartbeatControlText() : TelemetryControlText(BuildCommand("47", command)));

  std::unique_ptr<RowCounter> pCounter;
  long long nRowsBefore = 0;
  if (!o.strDbFolder.empty()) {
    pCounter = std::make_unique<RowCounter>(o.strDbFolder);
    // The service is idle before the flood (an earlier one has drained): the count settles.
    const Clock::time_point tGiveUp = Clock::now() + std::chrono::seconds(30);
    while ((nRowsBefore = pCounter->Count()) < 0 && Clock::now() < tGiveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<int> vecFds;
  for (int i = 0; i < o.nConnections; ++i) {
    const int fd = Connect(o.nPort);
    if (fd < 0) {
      std::fprintf(stderr, "intake_flood: cannot connect to 127.0.0.1:%d: %s\n", o.nPort,
                   std::strerror(errno));
      for (int f : vecFds) close(f);
      return 1;
    }
    vecFds.push_back(fd);
  }
  {
    // One heartbeat first, outside the timed stretch, so a long flood never meets the
    // watchdog's end; it also proves the server answers before the clock starts.
    char ack[6];
    const std::string strBeat = Frame(HeartbeatControlText());
    if (!WriteAll(vecFds[0], strBeat.data(), strBeat.size()) || !ReadExactly(vecFds[0], ack, 6)) {
      std::fprintf(stderr, "intake_flood: no answer to the heartbeat\n");
      for (int f : vecFds) close(f);
      return 1;
    }
  }

  Shared shared;
  shared.blnTimed = o.dSeconds > 0;
  std::vector<long long> vecAcked(static_cast<size_t>(o.nConnections), 0);
  // Exchange times per connection (paced mode), each written by its own thread only.
  std::vector<std::vector<double>> vecMicros(static_cast<size_t>(o.nConnections));
  std::vector<std::thread> vecThreads;
  for (int i = 0; i < o.nConnections; ++i) {
    const long long nQuota = o.nMessages / o.nConnections + (i < o.nMessages % o.nConnections);
    vecThreads.emplace_back([&, i, nQuota] {
      const int fd = vecFds[static_cast<size_t>(i)];
      long long& nAcked = vecAcked[static_cast<size_t>(i)];
      if (o.blnPipeline) {
        nAcked = RunPipelined(fd, strFrame, nQuota, shared);
      } else if (o.dPace > 0) {
        nAcked = RunPaced(fd, strFrame, nQuota, o.dPace, shared, vecMicros[static_cast<size_t>(i)]);
      } else {
        nAcked = RunLockstep(fd, strFrame, nQuota, shared);
      }
    });
  }
  const Clock::time_point tStart = Clock::now();
  shared.tDeadline = tStart + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(o.dSeconds));
  shared.blnGo = true;
  for (std::thread& t : vecThreads) t.join();
  const Clock::time_point tLastAck = Clock::now();
  for (int f : vecFds) close(f);

  long long nAcked = 0;
  for (long long n : vecAcked) nAcked += n;
  const double dSeconds = std::chrono::duration<double>(tLastAck - tStart).count();
  std::printf("connections=%d mode=%s acked=%lld seconds=%.3f rate=%.0f", o.nConnections,
              o.blnPipeline ? "pipeline" : (o.dPace > 0 ? "paced" : "lockstep"), nAcked, dSeconds,
              dSeconds > 0 ? nAcked / dSeconds : 0.0);
  if (o.dPace > 0) {
    std::vector<double> vecAll;
    for (const std::vector<double>& vec : vecMicros)
      vecAll.insert(vecAll.end(), vec.begin(), vec.end());
    std::sort(vecAll.begin(), vecAll.end());
    std::printf(" pace=%.0f p50_us=%.1f p90_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f", o.dPace,
                Percentile(vecAll, 0.50), Percentile(vecAll, 0.90), Percentile(vecAll, 0.99),
                Percentile(vecAll, 0.999), vecAll.empty() ? -1.0 : vecAll.back());
  }

  int nStatus = shared.blnFailed ? 1 : 0;
  if (pCounter) {
    // Polls every millisecond: the figure's resolution, far below the one-second goal.
    const long long nTarget = nRowsBefore + nAcked;
    long long nRows = pCounter->Count();
    while (nRows < nTarget &&
           std::chrono::duration<double>(Clock::now() - tLastAck).count() < o.dDrainTimeout) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      nRows = pCounter->Count();
    }
    const double dDrainMs =
        std::chrono::duration<double, std::milli>(Clock::now() - tLastAck).count();
    std::printf(" rows=%lld expected=%lld drain_ms=%.1f", nRows < 0 ? -1 : nRows - nRowsBefore,
                nAcked, nRows >= nTarget ? dDrainMs : -1.0);
    if (nRows != nTarget) nStatus = 1;
  }
  std::printf("%s\n", shared.blnFailed ? " failed=1" : "");
  return nStatus;
}
