// An I/O fault sweep over the intake journal and the store together. One small scenario
// runs as the service drives it: each loop turn appends its texts to the journal before
// they count as acknowledged, the worker dispatches each batch into the store and commits
// it with the journal's mark, then trims the journal; a run start, commands, a rotation by
// the message limit, a crash record (a second rotation), a second run and its end. Then
// the process is killed (the folder's files copied as they are, nothing closed) and a new
// start on a healthy disk replays the journal above the folder's mark.
//
// The scenario runs once with every I/O call counted (C calls: the journal's and SQLite's
// on one counter, see FaultVfs.h), then for every N in 1..C in four sweeps: call N fails
// once and the kill comes at the end; call N fails once and the kill comes right after
// the worker's commit that followed it; every call from N on fails (a dead disk); every
// SQLite call from N on fails while the journal still appends. Every run must end (no
// crash, no hang; a watchdog names a case that does not), and after the restart:
//  - every text whose journal append succeeded is stored, and no text is stored twice;
//  - a text whose append failed was acknowledged as held in memory: after a transient
//    fault and the retry turns the store has written it before the kill; otherwise it
//    may be lost with the process only while the store says it holds texts (and has
//    logged why), never dropped;
//  - what the restart replayed is committed with its mark: a next start replays nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/MsgDispatcher.h"
#include "store/DbFolderFiles.h"
#include "store/FaultVfs.h"
#include "store/IntakeJournal.h"
#include "store/SqliteSaveMgr.h"
#include "store/StoreTestSupport.h"

using namespace storetest;

namespace {

const char kStoreKey[] = "ZEBRAHOLDSWINTERLAMP";
constexpr int kTexts = 30;
constexpr int kTextsPerTurn = 3;
constexpr int kTurnsPerBatch = 2;
constexpr int kMessageLimit = 12;        // the 12th text rotates the live file
constexpr int kCrashSeq = 20;            // a crash record: the second rotation
constexpr int64_t kSegmentBytes = 1000;  // a turn's append is about 550 bytes

enum class Kind { kRunStart, kUser, kCommand, kCrash, kRunEnd };

struct Text {
  uint64_t nSeq;
  Kind kind;
  std::string strUtf8;
};

// Every text carries a top-level "Tag" that names its sequence; commands are named so no
// tag appears inside the crash record's list of last commands.
std::vector<Text> ScenarioTexts() {
  std::vector<Text> vecTexts;
  for (int n = 1; n <= kTexts; ++n) {
    const int nPid = n < kCrashSeq + 1 ? 100 : 200;
    const std::string strHead = "{\"MsgType\":";
    const std::string strApp =
        ",\"MsgApp\":\"" + std::to_string(nPid) + "\",\"Tag\":\"T" + std::to_string(n) + "\"";
    Text text{static_cast<uint64_t>(n), Kind::kCommand, std::string()};
    if (n == 1 || n == kCrashSeq + 1) {
      text.kind = Kind::kRunStart;
      text.strUtf8 =
          strHead + "1" + strApp + ",\"MsgData\":{\"ProductName\":\"Kx\",\"ProductVer\":\"2.1\"}}";
    } else if (n == 2) {
      text.kind = Kind::kUser;
      text.strUtf8 = strHead + "2" + strApp + ",\"MsgData\":{\"UserId\":7,\"UserName\":\"u\"}}";
    } else if (n == kCrashSeq) {
      text.kind = Kind::kCrash;
      text.strUtf8 = strHead + "4" + strApp +
                     ",\"MsgData\":{\"DwgFileName\":\"a.dwg\",\"DumpFileName\":\"a.dmp\"}}";
    } else if (n == kTexts) {
      text.kind = Kind::kRunEnd;
      text.strUtf8 = strHead + "6" + strApp + "}";
    } else {
      text.strUtf8 = strHead + "3" + strApp + ",\"MsgData\":{\"CommandName\":\"Cmd" +
                     std::to_string(n) + "\",\"STime\":1700000000,\"CpuRatio\":12}}";
    }
    vecTexts.push_back(std::move(text));
  }
  return vecTexts;
}

// The folder's mark as the service reads it at start-up: the live file's, or a rotated
// file's when a kill came between a rotation and the fresh file's first commit.
uint64_t ReadFolderMark(const std::string& strFolder) {
  uint64_t nMark = CSqliteSaveMgr::ReadMark(strFolder + "/" + CDbFolderFiles::kLiveDbName);
  for (const auto& entry : std::filesystem::directory_iterator(strFolder)) {
    const std::string strName = entry.path().filename().string();
    if (CDbFolderFiles::IsRotatedDbName(strName)) {
      nMark = std::max(nMark, CSqliteSaveMgr::ReadMark(entry.path().string()));
    }
  }
  return nMark;
}

// Column 0 of every row of strSql. A file the disk let the store make only in part (no
// tables: the open failed and the file was rotated as it was) holds no rows.
std::vector<std::string> ReadValues(const std::string& strDbPath, const std::string& strSql) {
  std::vector<std::string> vecValues;
  sqlite3* pRaw = nullptr;
  const int nOpen = sqlite3_open_v2(strDbPath.c_str(), &pRaw, SQLITE_OPEN_READONLY, nullptr);
  Db pDb(pRaw);
  if (nOpen != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << strDbPath;
    return vecValues;
  }
  sqlite3_stmt* pStmtRaw = nullptr;
  if (sqlite3_prepare_v2(pDb.get(), strSql.c_str(), -1, &pStmtRaw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(pStmtRaw);
    const std::string strError = sqlite3_errmsg(pDb.get());
    if (strError.rfind("no such table", 0) != 0) ADD_FAILURE() << strDbPath << ": " << strError;
    return vecValues;
  }
  std::unique_ptr<sqlite3_stmt, StmtFinalize> pStmt(pStmtRaw);
  int nStep = SQLITE_ROW;
  while ((nStep = sqlite3_step(pStmt.get())) == SQLITE_ROW) {
    const unsigned char* szText = sqlite3_column_text(pStmt.get(), 0);
    vecValues.emplace_back(szText ? reinterpret_cast<const char*>(szText) : "");
  }
  if (nStep != SQLITE_DONE) ADD_FAILURE() << strDbPath << ": " << sqlite3_errmsg(pDb.get());
  return vecValues;
}

// Rows per tag over the live file and every rotated one, decoded as the store encodes.
// Run starts are counted apart: a rotation and a reopened file begin with a copy of the
// last run start, so only their presence is checked.
struct StoredTags {
  std::map<int, int> mapRows;       // tag -> rows of the text itself
  std::map<int, int> mapRunStarts;  // tag -> run-start rows (copies included)
  int nUntagged = 0;                // rows of the tagged tables without a readable tag
};

StoredTags ReadStoredTags(const IServiceContext& context, const std::string& strFolder) {
  static const std::regex kTag("\"Tag\"\\s*:\\s*\"T([0-9]+)\"");
  StoredTags tags;
  std::vector<std::string> vecFiles;
  for (const auto& entry : std::filesystem::directory_iterator(strFolder)) {
    const std::string strName = entry.path().filename().string();
    if (strName == CDbFolderFiles::kLiveDbName || CDbFolderFiles::IsRotatedDbName(strName)) {
      vecFiles.push_back(entry.path().string());
    }
  }
  struct Query {
    const char* szSql;
    bool blnRunStart;
  };
  static const Query kQueries[] = {
      {"select MsgValue from Users", false},
      {"select MsgValue from Operations", false},
      {"select MsgValue from Fault", false},
      {"select MsgValue from RunPeriod where StartEndFlg = 0", false},
      {"select MsgValue from RunPeriod where StartEndFlg = 1", true},
  };
  for (const std::string& strFile : vecFiles) {
    for (const Query& query : kQueries) {
      for (const std::string& strValue : ReadValues(strFile, query.szSql)) {
        const std::string strText =
            CSqliteSaveMgr::DecodeStoreValue(context, strValue).ToUtf8String();
        std::smatch match;
        if (!std::regex_search(strText, match, kTag)) {
          ++tags.nUntagged;
          continue;
        }
        const int nTag = std::stoi(match[1].str());
        ++(query.blnRunStart ? tags.mapRunStarts : tags.mapRows)[nTag];
      }
    }
  }
  return tags;
}

bool AnyLineContains(const std::vector<std::string>& vecLog, const std::string& strPart) {
  for (const std::string& strLine : vecLog) {
    if (strLine.find(strPart) != std::string::npos) return true;
  }
  return false;
}

// What became of each text before the kill.
enum class Ack {
  kNotSent,    // its turn came after the kill
  kJournaled,  // its turn's append returned true
  kHeld,       // the append failed: acknowledged as held in memory
};

// What the live part of a run left behind at the kill.
struct LiveOutcome {
  std::vector<Ack> vecAcks;  // [seq]
  bool blnHoldingAtKill = false;
  size_t nHeldAtKill = 0;
  uint64_t nDroppedHeld = 0;
  std::vector<std::string> vecLog;
};

// When the process is killed.
enum class Kill {
  kAtEnd,         // after the last batch and the retry turns
  kAfterFailure,  // right after the worker's commit that follows the first failed call
};

// The service's worker batch: each text dispatched, one commit with the journal's mark,
// then the journal trimmed behind it. An empty batch is the retry timer's turn.
void WorkerBatch(CMsgDispatcher& dispatcher, CSqliteSaveMgr& store, CIntakeJournal& journal,
                 const std::vector<const Text*>& vecBatch) {
  if (vecBatch.empty()) dispatcher.Dispatch(0, WideText());
  for (const Text* pText : vecBatch) {
    dispatcher.Dispatch(pText->nSeq, WideText::FromUtf8(pText->strUtf8));
  }
  store.CommitPending();
  journal.TrimUpTo(store.GetCommittedMarkShown());
}

// Runs the live part in strFolder and copies the folder's files to strKilledFolder as a
// kill leaves them. The fault plan in force counts (and fails) its I/O calls.
LiveOutcome RunLive(const std::string& strFolder, const std::string& strKilledFolder, Kill kill) {
  LiveOutcome outcome;
  outcome.vecAcks.assign(kTexts + 1, Ack::kNotSent);
  const std::vector<Text> vecTexts = ScenarioTexts();
  FakeServiceContext context(strFolder);
  context.m_blnLogEnabled = false;  // statement lines: not needed, and slow
  context.m_strStoreKey = WideText::FromUtf8(kStoreKey);
  {
    CIntakeJournal journal(strFolder, kStoreKey, [&context](const std::string& strLine) {
      context.WriteLog(WideText::FromUtf8(strLine));
    });
    journal.TEST_SetFileIo(faultio::JournalFileIo());
    // A new segment every two turns, so the worker's trims delete files while it runs.
    journal.TEST_SetSegmentBytes(kSegmentBytes);
    CSqliteSaveMgr store(context);
    CMsgDispatcher dispatcher(&store, &context);
    dispatcher.SetMaxCommandCount(kMessageLimit);
    // The start of an empty folder: no mark, nothing to replay.
    std::vector<JournalRecord> vecNone;
    journal.Load(ReadFolderMark(strFolder), vecNone);
    store.Open(WideText::FromUtf8(strFolder));
    store.HoldCommits(true);

    std::vector<const Text*> vecBatch;
    bool blnKilled = false;
    for (size_t nFirst = 0; nFirst < vecTexts.size() && !blnKilled; nFirst += kTextsPerTurn) {
      // The loop's turn: one append, then the "ACK"s (journalled, or held in memory), then
      // the texts go to the worker either way.
      std::vector<const std::string*> vecTurn;
      for (size_t i = nFirst; i < nFirst + kTextsPerTurn && i < vecTexts.size(); ++i) {
        vecTurn.push_back(&vecTexts[i].strUtf8);
      }
      const bool blnJournaled = journal.Append(vecTexts[nFirst].nSeq, vecTurn);
      for (size_t i = 0; i < vecTurn.size(); ++i) {
        outcome.vecAcks[vecTexts[nFirst + i].nSeq] = blnJournaled ? Ack::kJournaled : Ack::kHeld;
        vecBatch.push_back(&vecTexts[nFirst + i]);
      }
      if (vecBatch.size() < static_cast<size_t>(kTextsPerTurn * kTurnsPerBatch) &&
          nFirst + kTextsPerTurn < vecTexts.size()) {
        continue;
      }
      WorkerBatch(dispatcher, store, journal, vecBatch);
      vecBatch.clear();
      if (kill == Kill::kAfterFailure && faultio::FailedCount() > 0) {
        blnKilled = true;
      } else if (store.IsHoldingAny()) {
        WorkerBatch(dispatcher, store, journal, {});
      }
    }
    // The retry timer keeps coming while rows are held (a transient fault is over by now).
    for (int nRetry = 0; !blnKilled && nRetry < 3 && store.IsHoldingAny(); ++nRetry) {
      WorkerBatch(dispatcher, store, journal, {});
    }
    outcome.blnHoldingAtKill = store.IsHoldingAny();
    outcome.nHeldAtKill = store.GetHeldCount();
    outcome.nDroppedHeld = store.GetDroppedHeldCount();

    // The kill: the files as they are now, with no close, no commit, no checkpoint.
    for (const auto& entry : std::filesystem::directory_iterator(strFolder)) {
      if (!entry.is_regular_file()) continue;
      std::filesystem::copy_file(entry.path(),
                                 strKilledFolder + "/" + entry.path().filename().string());
    }
    // The abandoned objects end here, under the same plan (a dead disk still refuses).
  }
  outcome.vecLog = context.Log();
  return outcome;
}

// The next start on a healthy disk: the journal above the folder's mark is stored again,
// in order, then the journal is trimmed. Answers what the folder holds afterwards.
struct RestartOutcome {
  StoredTags tags;
  bool blnHolding = false;
  size_t nReplayed = 0;
};

RestartOutcome Restart(const std::string& strFolder) {
  RestartOutcome outcome;
  FakeServiceContext context(strFolder);
  context.m_blnLogEnabled = false;
  context.m_strStoreKey = WideText::FromUtf8(kStoreKey);
  {
    CIntakeJournal journal(strFolder, kStoreKey, [&context](const std::string& strLine) {
      context.WriteLog(WideText::FromUtf8(strLine));
    });
    CSqliteSaveMgr store(context);
    CMsgDispatcher dispatcher(&store, &context);
    dispatcher.SetMaxCommandCount(kMessageLimit);
    const WideText strFolderW = WideText::FromUtf8(strFolder);
    const WideText strOpenRun = CSqliteSaveMgr::ReadUnendedRunStart(context, strFolderW);
    std::vector<JournalRecord> vecRecords;
    const uint64_t nMark = ReadFolderMark(strFolder);
    journal.Load(nMark, vecRecords);
    outcome.nReplayed = vecRecords.size();
    // As the service does: the live file carries the folder's mark, which may lie only in a
    // rotated file.
    store.EndText(nMark);
    store.Open(strFolderW);
    if (!vecRecords.empty()) {
      store.SetCarriedRunStart(strOpenRun);
      dispatcher.SetCarriedRunStart(strOpenRun);
      store.HoldCommits(true);
      for (const JournalRecord& record : vecRecords) {
        dispatcher.Dispatch(record.nSeq, WideText::FromUtf8(record.strText),
                            CMsgDispatcher::Mode::kReplay);
      }
      store.HoldCommits(false);
    }
    journal.TrimUpTo(store.GetCommittedMarkShown());
    outcome.blnHolding = store.IsHoldingAny();
    store.Close();
  }
  outcome.tags = ReadStoredTags(context, strFolder);
  return outcome;
}

// Aborts the process (naming the case) when one case runs past its deadline: a hang is a
// failure, not a test that never ends. Owns its thread; the destructor stops and joins it.
class CaseWatchdog {
 public:
  CaseWatchdog() : m_thread([this] { Watch(); }) {}
  ~CaseWatchdog() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_blnStop = true;
    }
    m_cond.notify_all();
    m_thread.join();
  }
  void Begin(const std::string& strCase) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strCase = strCase;
    m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    m_blnArmed = true;
  }
  void End() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blnArmed = false;
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_blnStop) {
      m_cond.wait_for(lock, std::chrono::milliseconds(500));
      if (m_blnArmed && std::chrono::steady_clock::now() > m_deadline) {
        std::fprintf(stderr, "IoFaultSweep: case %s hangs\n", m_strCase.c_str());
        std::abort();
      }
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_blnStop = false;
  bool m_blnArmed = false;
  std::string m_strCase;
  std::chrono::steady_clock::time_point m_deadline;
  std::thread m_thread;  // last: starts once the members above exist
};

// One sweep: how the disk fails and when the process is killed.
struct Sweep {
  const char* szName;
  faultio::Mode mode;
  Kill kill;
};

// One case: the live part under the plan, the kill, the healthy restart, the checks.
// Answers the problems found (empty: the case passed).
std::vector<std::string> RunCase(const Sweep& sweep, uint64_t nTarget, uint64_t* pnCalls) {
  std::vector<std::string> vecProblems;
  TempDir live("iofault-live");
  TempDir killed("iofault-killed");
  if (!live.Ok() || !killed.Ok()) return {"no temporary folder"};
  faultio::SetPlan(sweep.mode, nTarget);
  const LiveOutcome liveOutcome = RunLive(live.Path(), killed.Path(), sweep.kill);
  if (pnCalls) *pnCalls = faultio::CallCount();
  const uint64_t nFailed = faultio::FailedCount();
  const std::string strFirstFailure = faultio::FirstFailure();
  faultio::SetPlan(faultio::Mode::kOff);
  const RestartOutcome restart = Restart(killed.Path());
  // What a third start would replay: nothing, the replayed texts were committed with
  // their mark.
  std::vector<JournalRecord> vecAgain;
  CIntakeJournal(killed.Path(), kStoreKey, [](const std::string&) {
  }).Load(ReadFolderMark(killed.Path()), vecAgain);

  auto problem = [&vecProblems](const std::string& strText) { vecProblems.push_back(strText); };
  if (sweep.mode != faultio::Mode::kCount && nFailed == 0) problem("the plan failed no call");
  if (sweep.mode == faultio::Mode::kCount && restart.nReplayed != 0) {
    problem("a healthy run left " + std::to_string(restart.nReplayed) + " texts to replay");
  }
  if (restart.blnHolding) problem("the healthy restart still holds rows");
  if (restart.tags.nUntagged != 0) {
    problem(std::to_string(restart.tags.nUntagged) + " stored rows without their tag");
  }
  if (!vecAgain.empty()) {
    problem("the next start would replay " + std::to_string(vecAgain.size()) +
            " texts again, from " + std::to_string(vecAgain.front().nSeq));
  }

  // A held text may be lost only with a process killed while the store still held rows;
  // after a transient fault and the retry turns nothing is held any more.
  const bool blnHeldMayBeLost = sweep.kill == Kill::kAfterFailure ||
                                sweep.mode == faultio::Mode::kDead ||
                                sweep.mode == faultio::Mode::kDeadStore;
  std::string strLost;  // held texts missing after the restart
  bool blnAppendFailed = false;
  for (const Text& text : ScenarioTexts()) {
    const Ack ack = liveOutcome.vecAcks[text.nSeq];
    const int nTag = static_cast<int>(text.nSeq);
    const auto itRows = restart.tags.mapRows.find(nTag);
    const auto itStarts = restart.tags.mapRunStarts.find(nTag);
    const int nRows = itRows == restart.tags.mapRows.end() ? 0 : itRows->second;
    const int nStarts = itStarts == restart.tags.mapRunStarts.end() ? 0 : itStarts->second;
    const bool blnStored = text.kind == Kind::kRunStart ? nStarts >= 1 : nRows >= 1;
    blnAppendFailed |= ack == Ack::kHeld;
    if (nRows > 1) {
      problem("text " + std::to_string(nTag) + " stored " + std::to_string(nRows) + " times");
    }
    if (blnStored || ack == Ack::kNotSent) continue;
    if (ack == Ack::kJournaled) {
      problem("journalled text " + std::to_string(nTag) + " lost");
    } else {
      strLost += " " + std::to_string(nTag);
    }
  }
  if (!strLost.empty()) {
    if (!blnHeldMayBeLost) {
      problem("held texts never stored after a transient fault:" + strLost);
    } else if (!liveOutcome.blnHoldingAtKill) {
      problem("texts neither journalled nor held at the kill (dropped):" + strLost);
    }
  }
  if (liveOutcome.nDroppedHeld != 0) problem("the store dropped held rows");
  if (liveOutcome.blnHoldingAtKill && !AnyLineContains(liveOutcome.vecLog, "messages are held") &&
      !AnyLineContains(liveOutcome.vecLog, "打开数据库连接失败")) {
    problem("the store holds rows without a log line saying so");
  }
  if (blnAppendFailed && !AnyLineContains(liveOutcome.vecLog, "CIntakeJournal: ")) {
    problem("a journal append failed without a log line");
  }
  if (!blnHeldMayBeLost && liveOutcome.blnHoldingAtKill) {
    problem("still holding " + std::to_string(liveOutcome.nHeldAtKill) +
            " rows after a transient fault");
  }
  for (std::string& strProblem : vecProblems) {
    strProblem = std::string(sweep.szName) + ", call " + std::to_string(nTarget) + " (" +
                 strFirstFailure + "): " + strProblem;
  }
  return vecProblems;
}

}  // namespace

TEST(IoFaultSweepTest, EveryIoCallFailingOnceOrForeverLosesNoAcknowledgedText) {
  ASSERT_TRUE(faultio::InstallDefaultVfs());
  CaseWatchdog watchdog;

  // Without faults: every text stored once, nothing left to replay; C is counted.
  uint64_t nCalls = 0;
  watchdog.Begin("count");
  const std::vector<std::string> vecClean =
      RunCase({"no fault", faultio::Mode::kCount, Kill::kAtEnd}, 0, &nCalls);
  watchdog.End();
  for (const std::string& strProblem : vecClean) ADD_FAILURE() << strProblem;
  ASSERT_TRUE(vecClean.empty());
  ASSERT_GT(nCalls, 100u) << "the scenario made too few I/O calls to sweep";

  static const Sweep kSweeps[] = {
      {"fail once, killed at the end", faultio::Mode::kOnce, Kill::kAtEnd},
      {"fail once, killed after the failure", faultio::Mode::kOnce, Kill::kAfterFailure},
      {"dead disk, killed at the end", faultio::Mode::kDead, Kill::kAtEnd},
      {"dead database, journal writable, killed at the end", faultio::Mode::kDeadStore,
       Kill::kAtEnd},
  };
  size_t nCases = 0;
  size_t nFailedCases = 0;
  for (const Sweep& sweep : kSweeps) {
    for (uint64_t n = 1; n <= nCalls; ++n) {
      ++nCases;
      watchdog.Begin(std::string(sweep.szName) + ", call " + std::to_string(n));
      const std::vector<std::string> vecProblems = RunCase(sweep, n, nullptr);
      watchdog.End();
      if (vecProblems.empty()) continue;
      // The first cases in full; the rest are counted.
      if (++nFailedCases <= 25) {
        for (const std::string& strProblem : vecProblems) ADD_FAILURE() << strProblem;
      }
    }
  }
  std::printf("IoFaultSweep: %llu I/O calls per run, %zu cases, %zu with problems\n",
              static_cast<unsigned long long>(nCalls), nCases, nFailedCases);
  EXPECT_EQ(0u, nFailedCases) << "cases with problems (the first 25 are listed above)";
}
