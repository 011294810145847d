// The service manager.
#include "service/LogSysMgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include "cipher/Redactor.h"
#include "document/ElementPath.h"
#include "document/ElementText.h"
#include "host/KxCoreApplication.h"
#include "intake/ControlMessage.h"
#include "intake/KxCommunicationServer.h"
#include "message/MsgDecoder.h"
#include "qisvr/KxQiSvr.h"
#include "reporting/ServerMgr.h"
#include "service/DbFolder.h"
#include "service/DiagLog.h"
#include "service/DiskBudget.h"
#include "service/DumpPacker.h"
#include "service/HeartbeatMgr.h"
#include "service/MsgDispatcher.h"
#include "service/RetentionMgr.h"
#include "service/ServiceArgs.h"
#include "service/StatusFile.h"
#include "service/StoreRetryMgr.h"
#include "service/SysRunMgr.h"
#include "service/ThreadMgr.h"
#include "service/UploadWorker.h"
#include "store/DbFolderFiles.h"
#include "store/IntakeJournal.h"
#include "store/SqliteSaveMgr.h"

namespace {

// "version" of status.json: the project's version, given by the build.
#ifndef LOGSYS_VERSION
#define LOGSYS_VERSION "unknown"
#endif
constexpr const char* kServiceVersion = LOGSYS_VERSION;

// How long the worker waits for a fuller batch once texts are queued: every text is in the
// journal already, so a stream costs one wake and one commit per this much time, not per
// loop turn, and the worker stays off the cores the loop and its hosts need.
constexpr std::chrono::milliseconds kWorkerLinger{20};

int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CLogSysMgr::CLogSysMgr(KxCoreApplication* pCore) : CLogSysMgr(pCore, Options()) {}

CLogSysMgr::CLogSysMgr(KxCoreApplication* pCore, const Options& options) : m_pCore(pCore) {
  const WideText strAppDir = pCore ? pCore->GetApplicationDir() : WideText();
  m_strConfigPath = ConfigPathFor(strAppDir);
  // A packaged service cannot write beside its executable: its log then goes to the
  // user's state folder.
  m_pDiagLog = std::make_unique<CDiagLog>(strAppDir + WideText(L"/VoSysLog"), nullptr,
                                          CDiagLog::StateFolder());
  m_pSaveMgr = std::make_unique<CSqliteSaveMgr>(*this, 0);
  m_pThreadMgr = std::make_unique<CThreadMgr>();
  m_pMsgDispatcher = std::make_unique<CMsgDispatcher>(m_pSaveMgr.get(), this);
  m_pHostInfo = std::make_unique<HostInfo>();
  FillHostInfo(pCore, *m_pHostInfo);
  m_pRedactionMemory = std::make_shared<CRedactionMemory>();
  m_pRedactionMemory->NoteLocalUser();
  m_pRedactionMemory->NoteHostName(m_pHostInfo->DeviceName.str());
  // The hooks run on the upload worker, which Init starts once everything exists.
  CUploadWorker::Hooks hooks;
  hooks.fnUploadAllowed = [this] { return m_blnUploadFlg.load(); };
  // Retention's start-up pass ends before the first upload pass: it never races a pass.
  hooks.fnBeforeFirstPass = [this] { m_pRetention->Join(); };
  hooks.fnArchived = [this] { SaveUploadTime(); };
  hooks.fnWaitForDumpCopy = [this](const std::string& strCrashKey,
                                   const std::atomic<bool>* pCancel) {
    return WaitForDumpCopy(strCrashKey, pCancel);
  };
  hooks.fnPassEnded = [this](bool blnDelivered, const std::string& strError) {
    NoteUploadResult(blnDelivered, strError);
  };
  m_pUploadWorker = std::make_unique<CUploadWorker>(*this, std::move(hooks));
  m_pSysRunMgr = std::make_unique<CSysRunMgr>(pCore, *this);
  m_pSaveMgr->SetStartTime(m_pSysRunMgr->GetStartTime());
  m_pRetention = std::make_unique<CRetentionMgr>();
  // The watchdog's thread may run Shutdown at once: everything Shutdown touches exists
  // before it starts.
  m_pHeartbeat =
      std::make_unique<CHeartbeatMgr>([this] { OnWatchdogExpired(); }, options.heartbeatPeriod);
  m_pServer = std::make_unique<KxCommunicationServer>(options.nPort, options.szAddress,
                                                      IntakeLimits(), this);
  if (m_pServer->IsValid()) {
    m_pServerForStop = m_pServer.get();
    m_pServer->SetMessageHandler([this](const char* pData, size_t nLen) {
      return HandleControlMessage(*this, pData, nLen);
    });
    // SIGTERM (system shutdown, logout, a supervisor) and SIGINT (Ctrl-C) end the service
    // the normal way, on the loop thread: nothing of the last stretch is lost.
    m_pServer->AddSignalHandler(SIGTERM, [this] { OnStopSignal(); });
    m_pServer->AddSignalHandler(SIGINT, [this] { OnStopSignal(); });
  }
}

CLogSysMgr::~CLogSysMgr() {
  // Threads first, while everything they touch is alive: the watchdog (it may be inside
  // Shutdown, which then completes), the worker, the retention pass.
  m_pHeartbeat->Stop();
  if (m_pStoreRetry) m_pStoreRetry->Stop();
  m_pThreadMgr->Stop();  // before the upload worker: the worker may queue a rotated file
  // Before the upload worker: a pass waiting for a copy ends its wait.
  if (m_pDumpPacker) m_pDumpPacker->Stop(false);
  // A pass still running gets what is left of its grace (kStopGrace from the Shutdown, or
  // from now), then its transfer is cancelled and its file stays pending.
  m_pUploadWorker->Stop();
  // Its saver logs through this object; other holders may keep the memory alive.
  m_pRedactionMemory->StopSaving();
  m_pRetention->Join();
  m_pServerForStop = nullptr;
  m_pStatusFile.reset();  // joins its rewrite thread, which logs through this object

  m_pSaveMgr.reset();  // closes the live database (nothing left to write after a Shutdown)
  // No writer and no worker any more: a journal whose texts are all stored goes entirely.
  if (m_pJournal) m_pJournal->TrimUpTo(m_nStoredMark.load(), true);
  m_pJournal.reset();
  m_pMsgDispatcher.reset();
  m_pUploadWorker.reset();
  m_pDumpPacker.reset();
  m_pThreadMgr.reset();
  m_pHostInfo.reset();
  m_pHeartbeat.reset();
  m_pRetention.reset();
  m_pFolderFiles.reset();  // after every thread that goes through it
  m_pServer.reset();
  m_pSysRunMgr.reset();
  m_pDiagLog.reset();
}

bool CLogSysMgr::IsServerReady() const { return m_pServer && m_pServer->IsValid(); }

WideText CLogSysMgr::ConfigPathFor(const WideText& strAppDir) {
  return strAppDir + WideText(
                         L"/../../../../Resources/plugins/KxExperience.bundle/contents/modules/"
                         L"VoLogSys.cfg");
}

bool CLogSysMgr::Init(const WideText& strArgs) {
  if (strArgs.empty()) return false;
  // A watchdog (or signal) shutdown that comes during start-up waits for it to end.
  CMutexLock lockInit(m_mutexInit);

  const ServiceArgs args = ParseServiceArgs(strArgs);
  m_strRootFolder = args.strRootFolder;
  m_strProductKey = args.strProductKey;
  m_blnUploadFlg = args.blnUpload;
  m_strAppTag = args.strAppTag;
  m_strSubFolder1 = args.strSubFolder1;
  m_strSubFolder2 = args.strSubFolder2;

  m_strDbFolder = BuildDbFolder(m_pCore ? m_pCore->GetDataDir() : WideText(), args);
  // The folder is private to the service's user and held by one service at a time; one it
  // cannot create or use is said with its reason, and the store keeps retrying it.
  const std::string strDbFolder = m_strDbFolder.ToUtf8String();
  std::string strFolderReason;
  const bool blnFolderUsable = PrepareDbFolder(strDbFolder, strFolderReason);
  std::printf("sqlite filepath is %s\n", strDbFolder.c_str());
  if (!blnFolderUsable) {
    std::printf("sqlite filepath cannot be used: %s\n", strFolderReason.c_str());
  } else {
    CMutexLock lockFolder(m_mutexFolder);
    m_pDbFolderLock = std::make_unique<CDbFolderLock>();
    switch (m_pDbFolderLock->Acquire(strDbFolder, strFolderReason)) {
      case CDbFolderLock::Result::kHeld:
        break;
      case CDbFolderLock::Result::kTaken:
        std::printf("sqlite filepath %s is in use by another logsysd (%s); this one ends.\n",
                    strDbFolder.c_str(), kDbFolderLockName);
        return false;
      case CDbFolderLock::Result::kFailed:
        // A lock that cannot be taken keeps nobody out: a second service would share the
        // folder. The start ends as for a held lock.
        std::printf("sqlite filepath lock failed: %s; this one ends.\n", strFolderReason.c_str());
        return false;
    }
  }

  InitSysConfig(ReadCfgFile(ChooseConfigPath(m_strConfigPath)));

  m_pStatusFile = std::make_unique<CStatusFile>(
      m_strDbFolder.ToUtf8String(), CStatusFile::kDefaultRewritePeriod,
      [this](const std::string& strLine) { WriteLog(WideText::FromUtf8(strLine)); });
  m_pFolderFiles = std::make_unique<CDbFolderFiles>(
      m_strDbFolder.ToUtf8String(),
      [this](const std::string& strLine) { WriteLog(WideText::FromUtf8(strLine)); });
  // Rolls back a rotation a kill left half done and learns every file's state.
  m_pFolderFiles->Load();
  m_pUploadWorker->SetFolderFiles(m_pFolderFiles.get());
  // The names the privacy filter learned in earlier runs, before any upload pass.
  const std::string strNamesPath =
      m_strDbFolder.ToUtf8String() + "/" + CRedactionMemory::kFileName;
  std::string strNamesError;
  const CRedactionMemory::LoadResult namesResult =
      m_pRedactionMemory->Load(strNamesPath, m_strStoreKey.ToUtf8String(), strNamesError);
  if (namesResult != CRedactionMemory::LoadResult::kLoaded &&
      namesResult != CRedactionMemory::LoadResult::kMissing) {
    WriteLog(WideText::FromUtf8(std::string("CLogSysMgr: redaction names not read (") +
                                CRedactionMemory::LoadResultText(namesResult) +
                                "): " + strNamesError));
  }
  m_pRedactionMemory->StartSaving(
      strNamesPath, m_strStoreKey.ToUtf8String(),
      [this](const std::string& strLine) { WriteLog(WideText::FromUtf8(strLine)); });
  m_pDumpPacker = std::make_unique<CDumpPacker>(
      m_strDbFolder.ToUtf8String(),
      [this]() -> int64_t {
        if (m_nMaxDiskUsage <= 0) return -1;
        int64_t nUsed = 0;
        for (const FolderBudgetEntry& entry : m_pFolderFiles->Survey()) nUsed += entry.nBytes;
        return nUsed >= m_nMaxDiskUsage ? 0 : m_nMaxDiskUsage - nUsed;
      },
      [this](const std::string& strLine) { WriteLog(WideText::FromUtf8(strLine)); });
  m_pDumpPacker->Start();
  if (m_blnUploadFlg) QueueEarlierPendingFiles();
  // Texts acknowledged by a service that died before storing them: stored now, in order,
  // once, before anything else reads the live file.
  m_pJournal = std::make_unique<CIntakeJournal>(
      m_strDbFolder.ToUtf8String(), m_strStoreKey.ToUtf8String(),
      [this](const std::string& strLine) { WriteLog(WideText::FromUtf8(strLine)); });
  m_pJournal->SetSync(m_blnJournalSync);
  m_pJournal->SetFolderMaker([this](std::string& strReason) { return MakeFolderAgain(strReason); });
  ReplayJournal();
  // Runs a kill left open (before the start-up rotation moves their file): they count as
  // running applications until their exit, their crash or the watchdog, and the newest run
  // start is carried into the live file when the host goes on without sending it again.
  const std::vector<WideText> vecUnended =
      CSqliteSaveMgr::ReadUnendedRunStarts(*this, m_strDbFolder);
  const bool blnReplayedIntoThisPeriod = m_pSaveMgr->IsOpen();
  const WideText strUnendedRunStart = vecUnended.empty() ? WideText() : vecUnended.back();
  {
    CMutexLock lock(m_mutexAppCount);
    for (const WideText& strRun : vecUnended) {
      const int32_t nProcessId = GetMsgApp(strRun);
      if (nProcessId >= 1 && m_setCarriedApps.insert(nProcessId).second) ++m_nAppCount;
    }
  }

  bool blnRotatedAtStart = false;
  if (m_pSysRunMgr->IsNeedUpload()) {
    m_pSaveMgr->Close();  // the replay's open, if any
    blnRotatedAtStart = true;
    if (!InitUploadDbMgr()) WriteLog(L"CLogSysMgr::InitUploadDbMgr: failed ");
  }
  // After the start-up rotation, so the file just rotated is seen as what it is; the
  // upload worker waits for this pass before its first one.
  m_pRetention->StartRetention(*m_pFolderFiles, m_nLogKeepTime);
  m_pUploadWorker->Start();
  RunDiskBudget();  // a rotation above ran it already; the start needs it either way

  // A folder deleted (or replaced) while the service runs is made again by the worker,
  // private and locked, before the held texts go into a fresh live file.
  m_pSaveMgr->SetFolderPreparer([this](const std::string&, std::string& strReason) {
    return MakeFolderAgain(strReason);
  });
  if (!m_pSaveMgr->IsOpen()) m_pSaveMgr->Open(m_strDbFolder);
  // The replay's run period already began with the open run (or with its own run start).
  if (!blnReplayedIntoThisPeriod || blnRotatedAtStart) {
    m_pSaveMgr->SetCarriedRunStart(strUnendedRunStart);
  }
  m_pMsgDispatcher->SetCarriedRunStart(strUnendedRunStart);
  // The worker's texts share one transaction per batch (up to the store's row bound); the
  // batch's commit records the journal's mark with its rows.
  m_pSaveMgr->HoldCommits(true);
  // While the store holds messages it could not write, the worker gets a retry turn (an
  // empty text) at least once a second, one queued at a time. The timer runs only while
  // something is held: the worker arms it after a settle that left the store holding.
  m_pStoreRetry = std::make_unique<CStoreRetryMgr>([this] { return m_pSaveMgr->IsHoldingAny(); },
                                                   [this] {
                                                     if (!m_blnRetryQueued.exchange(true)) {
                                                       std::vector<QueuedText> vecRetry(1);
                                                       m_pThreadMgr->Push(std::move(vecRetry));
                                                     }
                                                   });
  if (m_pSaveMgr->IsHoldingAny()) m_pStoreRetry->Arm();
  // The loop's "ACK"s follow the worker's settles ("AckAfterStore" 1), and the loop stops
  // reading while the queue is full.
  m_pServer->SetAckGate(this);
  m_pThreadMgr->Start([this](std::vector<QueuedText>& vecBatch) { HandleBatch(vecBatch); },
                      [this](uint64_t) { AfterBatch(); },
                      static_cast<size_t>(CSqliteSaveMgr::kMaxBatchRows), kWorkerLinger);
  WriteStatus();
  return true;
}

uint64_t CLogSysMgr::ReadFolderMark() const {
  uint64_t nMark = CSqliteSaveMgr::ReadMark(m_pFolderFiles->PathOf(CDbFolderFiles::kLiveDbName));
  // A kill between a rotation's rename and the fresh file's first commit leaves the mark
  // only in the rotated file: every rotated file the folder's owner knows is asked.
  for (const FolderBudgetEntry& entry : m_pFolderFiles->Survey()) {
    if (entry.kind != FolderFileKind::kPending && entry.kind != FolderFileKind::kNeverUploaded) {
      continue;
    }
    nMark = std::max(nMark, CSqliteSaveMgr::ReadMark(m_pFolderFiles->PathOf(entry.strName)));
  }
  return nMark;
}

void CLogSysMgr::ReplayJournal() {
  const uint64_t nMark = ReadFolderMark();
  // The live file that opens next carries the folder's mark, which may lie only in a
  // rotated file that an upload deletes.
  m_pSaveMgr->EndText(nMark);
  std::vector<JournalRecord> vecRecords;
  const uint64_t nLastSeq = m_pJournal->Load(nMark, vecRecords);
  m_nLastQueuedTicket = std::max(nLastSeq, nMark);
  m_nJournaled = m_nLastQueuedTicket;
  m_nStoredMark = nMark;
  if (vecRecords.empty()) {
    m_pJournal->TrimUpTo(nMark);
    return;
  }
  WriteLog(WideText(L"CLogSysMgr::Init: journal replay of ") +
           WideText(std::to_wstring(vecRecords.size())) + WideText(L" texts"));
  // The newest run a kill left open begins the replayed texts when they carry no run start.
  const WideText strOpenRun = CSqliteSaveMgr::ReadUnendedRunStart(*this, m_strDbFolder);
  m_pSaveMgr->Open(m_strDbFolder);
  m_pSaveMgr->SetCarriedRunStart(strOpenRun);
  m_pMsgDispatcher->SetCarriedRunStart(strOpenRun);
  m_pSaveMgr->HoldCommits(true);
  for (const JournalRecord& record : vecRecords) {
    m_pMsgDispatcher->Dispatch(record.nSeq, WideText::FromUtf8(record.strText),
                               CMsgDispatcher::Mode::kReplay);
    ++m_nStoredMessages;
  }
  m_pSaveMgr->HoldCommits(false);
  // Left open: the service's own open follows unless a start-up rotation comes first, so
  // the replayed rows share the run period of this start.
  m_nStoredMark = m_pSaveMgr->GetCommittedMarkShown();
  // Stored now (or held and still in the journal, whose mark stays below them).
  m_pJournal->TrimUpTo(m_nStoredMark.load());
}

void CLogSysMgr::CheckFolderLock() {
  CMutexLock lock(m_mutexFolder);
  if (!m_pDbFolderLock || m_pDbFolderLock->IsStillHeld()) {
    m_blnLockLost = false;
    return;
  }
  // A folder that went away is made again, lock and all, by whoever writes next.
  struct stat st {};
  if (::lstat(m_strDbFolder.ToUtf8String().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // The lock file was deleted or replaced: a second service could start on the folder.
  std::string strReason;
  switch (m_pDbFolderLock->Reacquire(strReason)) {
    case CDbFolderLock::Result::kHeld:
      WriteLog(L"CLogSysMgr: the folder's lock file was replaced; the lock is held again");
      m_blnLockLost = false;
      break;
    case CDbFolderLock::Result::kTaken:
    case CDbFolderLock::Result::kFailed:
      if (!m_blnLockLost) {
        WriteLog(WideText::FromUtf8("CLogSysMgr: the folder's lock is lost: " + strReason));
      }
      m_blnLockLost = true;
      break;
  }
}

bool CLogSysMgr::MakeFolderAgain(std::string& strReason) {
  CMutexLock lock(m_mutexFolder);
  const std::string strFolder = m_strDbFolder.ToUtf8String();
  // Made already by the other thread that noticed (the loop's journal or the worker's
  // store): the lock under the name is still this process's.
  struct stat st {};
  if (::lstat(strFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && m_pDbFolderLock &&
      m_pDbFolderLock->IsStillHeld()) {
    return true;
  }
  if (!PrepareDbFolder(strFolder, strReason)) return false;
  auto pLock = std::make_unique<CDbFolderLock>();
  if (pLock->Acquire(strFolder, strReason) != CDbFolderLock::Result::kHeld) {
    if (strReason.empty()) strReason = strFolder + " is in use by another logsysd";
    return false;
  }
  m_pDbFolderLock = std::move(pLock);  // the old lock's file went with its folder
  return true;
}

uint64_t CLogSysMgr::StoredTicket() const {
  // Every text of the turns settled so far is in the journal, except those that wait for
  // the worker (a crash record's dump is copied first): the answer stops below the first
  // of them the worker has not handled.
  const uint64_t nHandled = m_pThreadMgr->GetSettledSeq();
  while (!m_deqWorkerTickets.empty() && m_deqWorkerTickets.front() <= nHandled) {
    m_deqWorkerTickets.pop_front();
  }
  if (!m_deqWorkerTickets.empty() && m_deqWorkerTickets.front() <= m_nJournaled) {
    return m_deqWorkerTickets.front() - 1;
  }
  return m_nJournaled;
}

bool CLogSysMgr::IsQueueFull() const { return m_pThreadMgr->IsFull(); }

int CLogSysMgr::Run() { return m_pServer ? m_pServer->start() : -1; }

WideText CLogSysMgr::ReadCfgFile(const WideText& strPath) { return ::ReadCfgFile(strPath); }

void CLogSysMgr::InitSysConfig(const WideText& strText) {
  ServiceConfig config;
  if (!ParseServiceConfig(strText, config)) return;
  m_strConfigText = strText;
  m_blnOutPutLogFlg = config.blnLog;
  m_pDiagLog->SetEnabled(config.blnLog);
  m_blnDebugFlg = config.blnDebug;
  m_pMsgDispatcher->SetMaxCommandCount(config.nMaxCommandCount);
  m_nLogKeepTime = config.nLogKeepTime;
  if (config.blnHasInterval) m_pSysRunMgr->SetInterval(config.nInterval);
  m_strStoreKey = config.strStoreKey;
  if (!config.strCaFile.empty()) ApplyCaFile(config.strCaFile, ChooseConfigPath(m_strConfigPath));
  m_nMaxDiskUsage = CDiskBudget::EffectiveBudget(
      config.nMaxDiskUsage,
      [this](const std::string& strLine) { WriteLog(WideText::FromUtf8(strLine)); });
  m_blnAckAfterStore = config.blnAckAfterStore;
  m_blnJournalSync = config.blnJournalSync;
  if (config.blnRedactPaths || config.blnRedactUsers) {
    if (m_strRedactionSalt.empty()) m_strRedactionSalt = LoadRedactionSalt();
    m_pDiagLog->SetRedactor(CRedactor(config.blnRedactPaths, config.blnRedactUsers,
                                      m_strRedactionSalt, m_pRedactionMemory));
  } else {
    m_pDiagLog->SetRedactor(CRedactor());
  }
  // Names are remembered only while the switch that uses them is on (memory only).
  m_pMsgDispatcher->SetRedactionMemory(config.blnRedactUsers ? m_pRedactionMemory : nullptr);
  WriteLog(WideText(L"CLogSysMgr::InitSysConfig:  m_blnOutPutLogFlg: ") +
           WideText(config.blnLog ? L"1" : L"0") + WideText(L" m_blnDebugFlg:  ") +
           WideText(config.blnDebug ? L"1" : L"0"));
}

void CLogSysMgr::ApplyCaFile(const WideText& strCaFile, const WideText& strConfigPath) {
  if (strCaFile.empty()) {
    kxcurl_set_ca_file(std::string());
    return;
  }
  // A relative bundle path is taken from the folder of the configuration file: the
  // service's working directory is nobody's choice.
  std::filesystem::path caPath(strCaFile.ToUtf8String());
  if (caPath.is_relative()) {
    caPath = std::filesystem::path(strConfigPath.ToUtf8String()).parent_path() / caPath;
  }
  kxcurl_set_ca_file(caPath.lexically_normal().string());
}

WideText CLogSysMgr::ReloadConfigText() {
  const WideText strPath = ChooseConfigPath(m_strConfigPath);
  const WideText strText = ReadCfgFile(strPath);
  const ElementPtr pConfig = ParseElementText(strText);
  if (IsObject(pConfig)) {
    WideText strCaFile;
    if (HasMember(pConfig, L"CaFile")) GetMemberString(pConfig, L"CaFile", strCaFile);
    ApplyCaFile(strCaFile, strPath);
  }
  return strText;
}

std::string CLogSysMgr::LoadRedactionSalt() {
  WideText strStored;
  if (m_pCore) m_pCore->ReadSetting(L"RedactSalt", strStored);
  std::string strSalt = strStored.ToUtf8String();
  if (!strSalt.empty()) return strSalt;
  strSalt = CRedactor::MakeSalt();
  if (m_pCore) m_pCore->WriteSetting(L"RedactSalt", WideText::FromUtf8(strSalt));
  return strSalt;
}

void CLogSysMgr::WriteLog(const WideText& strLine) {
  if (m_pDiagLog) m_pDiagLog->Write(strLine);
}

void CLogSysMgr::QueueEarlierPendingFiles() {
  // Files that an earlier run rotated for upload and did not deliver, oldest first and
  // before any file this run rotates.
  if (!m_pFolderFiles) return;
  for (const std::string& strPending : m_pFolderFiles->GetPendingPaths()) {
    m_pUploadWorker->Enqueue(strPending);
  }
}

bool CLogSysMgr::InitUploadDbMgr() {
  const WideText strLivePath =
      m_strDbFolder + WideText(L"/") + WideText::FromUtf8(CDbFolderFiles::kLiveDbName);
  if (!m_pFolderFiles) return false;
  // With uploading allowed the record is written before the rename: a kill between the two
  // leaves a record without its file, which the next start rolls back.
  const bool blnForUpload = m_blnUploadFlg.load();
  const std::string strName =
      m_pFolderFiles->BeginRotation(blnForUpload, static_cast<int64_t>(std::time(nullptr)));
  if (strName.empty()) {
    WriteLog(WideText(L"CLogSysMgr::InitUploadDbMgr: begin ") + strLivePath +
             WideText(L"open failed"));
    return false;
  }
  const LiveFileRotation rotation =
      CDbFileMover(*this).RotateLiveFile(m_strDbFolder, WideText::FromUtf8(strName));
  m_pFolderFiles->FinishRotation(strName, blnForUpload, rotation.blnMoved);
  WriteLog(WideText(L"CLogSysMgr::InitUploadDbMgr: begin ") + strLivePath +
           WideText(rotation.blnReadable ? L"open success" : L"open failed"));
  WideText strBackup;
  if (rotation.blnReadable && !rotation.blnMoved) {
    // The live file stays where it is, whole: the next Open appends to it.
    WriteLog(WideText(L"CLogSysMgr::InitUploadDbMgr: rename failed ") + rotation.strRotated);
  } else if (rotation.blnMoved) {
    strBackup = rotation.strRotated;
  }
  WriteLog(WideText(L"CLogSysMgr::InitUploadDbMgr: begin ") + strBackup);
  if (strBackup.empty()) return false;

  m_strUploadDbPath = strBackup;
  RunDiskBudget();
  WriteStatus();
  if (!blnForUpload) return false;  // rotated with uploading off: never uploaded
  m_pUploadWorker->Enqueue(strBackup.ToUtf8String());
  return true;
}

void CLogSysMgr::AppStart(int32_t nProcessId) {
  CMutexLock lock(m_mutexAppCount);
  // A run the restart carried over announced itself again: it was counted already.
  if (m_setCarriedApps.erase(nProcessId) != 0) return;
  ++m_nAppCount;
}

size_t CLogSysMgr::GetHeldMessages() const { return m_pSaveMgr ? m_pSaveMgr->GetHeldCount() : 0; }

uint64_t CLogSysMgr::GetDroppedHeldMessages() const {
  return m_pSaveMgr ? m_pSaveMgr->GetDroppedHeldCount() : 0;
}

int32_t CLogSysMgr::GetAppCount() const {
  CMutexLock lock(m_mutexAppCount);
  return m_nAppCount;
}

void CLogSysMgr::AppCrashExit(int32_t nProcessId) {
  if (IsShutdownStarted()) return;
  {
    CMutexLock lock(m_mutexAppCount);
    m_setCarriedApps.erase(nProcessId);
    if (m_nAppCount > 1) {
      --m_nAppCount;
      return;
    }
  }
  // The last application crashed: on the worker, the service ends once the texts handed
  // on so far are stored (the loop's later texts stay in the journal for the next start).
  Shutdown();
}

void CLogSysMgr::SaveUploadTime() {
  CMutexLock lock(m_mutexSettings);
  m_pSysRunMgr->SaveUploadTime();
}

void CLogSysMgr::OnCrashStored(const std::string& strStored, bool blnReplay) {
  if (!m_pDumpPacker || !m_blnUploadFlg.load()) return;  // nothing would be sent soon
  // Read afresh, as each upload pass does: the pass and the copy follow the same settings.
  const CServerMgr::DumpSettings settings =
      CServerMgr::ReadDumpSettings(::ReadCfgFile(ChooseConfigPath(m_strConfigPath)));
  if (!settings.blnAttachDumps) return;  // a privacy switch keeps every dump at home
  const std::string strDump =
      GetFaultInfo(WideText::FromUtf8(strStored)).m_strDumpFileName.ToUtf8String();
  if (strDump.empty()) return;
  const std::string strKey = CDbFolderFiles::CrashKeyOf(strStored);
  if (blnReplay && m_pFolderFiles) {
    // The service that died may have made the copy before its kill.
    const std::string strBase = std::filesystem::path(strDump).stem().string() + ".zip";
    if (!CDbFolderFiles::FindDumpArchive(m_strDbFolder.ToUtf8String(), strBase, strKey).empty())
      return;
  }
  // The host may delete its dump once the record is acknowledged: the copy is whole first.
  if (m_pDumpPacker->Enqueue(strDump, strKey, settings.nMaxDumpSize)) {
    m_pDumpPacker->WaitFor(strKey, nullptr);
  }
}

bool CLogSysMgr::WaitForDumpCopy(const std::string& strCrashKey, const std::atomic<bool>* pCancel) {
  return !m_pDumpPacker || m_pDumpPacker->WaitFor(strCrashKey, pCancel);
}

void CLogSysMgr::NoteUploadResult(bool blnOk, const std::string& strError) {
  {
    // A delivery ends the failure: "lastError" names only a failure not yet overcome.
    CMutexLock lock(m_mutexLastError);
    if (blnOk) m_tLastUploadOk = static_cast<int64_t>(std::time(nullptr));
    // A delivery's text is a warning (the folder could not be flushed), else empty.
    m_strLastUploadError = strError;
  }
  RunDiskBudget();
  WriteStatus();
}

void CLogSysMgr::WriteStatus(bool blnStopped) {
  if (!m_pStatusFile) return;
  // One snapshot and its write at a time: an older snapshot never replaces a newer one, and
  // once the shutdown wrote "stopped", a pass ending in its grace (upload worker) keeps it.
  CMutexLock lockStatus(m_mutexStatus);
  if (blnStopped) m_blnStatusStopped = true;
  StatusSnapshot snapshot;
  snapshot.nPid = static_cast<int64_t>(getpid());
  snapshot.strVersion = kServiceVersion;
  snapshot.tStartedAt = m_pSysRunMgr->GetStartTime();
  snapshot.strState = m_blnStatusStopped ? "stopped" : "running";
  snapshot.nQueueLength = static_cast<int64_t>(m_pThreadMgr->GetQueueLength());
  snapshot.nStoredMessages = m_nStoredMessages.load();
  snapshot.nHeldMessages = static_cast<int64_t>(GetHeldMessages());
  if (m_pJournal) {
    snapshot.nJournalBytes = m_pJournal->GetBytes();
    const uint64_t nLast = m_pJournal->GetLastSeq();
    const uint64_t nStored = m_nStoredMark.load();
    snapshot.nJournalTexts = nLast > nStored ? static_cast<int64_t>(nLast - nStored) : 0;
  }
  snapshot.nJournalFailures = static_cast<int64_t>(m_nJournalFailures.load());
  snapshot.blnWalRefused = m_pSaveMgr && m_pSaveMgr->IsWalRefused();
  if (m_pFolderFiles) {
    // From memory: nothing in the folder is read for the status.
    FolderStatus folder = m_pFolderFiles->GetStatus();
    for (const PendingRecord& r : folder.vecPending) {
      if (snapshot.vecPendingUploads.size() >= CStatusFile::kMaxPendingListed) break;
      snapshot.vecPendingUploads.push_back(
          PendingUpload{r.strFile, r.nAttempts, r.strLastError, r.nNextRetryAt});
    }
    snapshot.vecRecentUploads = std::move(folder.vecRecentUploads);
    snapshot.nDiskUsage = folder.nDiskUsage;
    snapshot.nDiskBudget = folder.nDiskBudget;
    snapshot.nDeletedByBudget = folder.nDeletedByBudget;
    snapshot.vecUnreadableFiles = std::move(folder.vecUnreadable);
  }
  {
    CMutexLock lock(m_mutexLastError);  // the two members agree
    snapshot.tLastUploadOk = m_tLastUploadOk.load();
    snapshot.strLastError = m_strLastUploadError;
  }
  std::string strError;
  if (!m_pStatusFile->Write(snapshot, strError)) {
    WriteLog(WideText(L"CLogSysMgr::WriteStatus: ") + WideText::FromUtf8(strError));
  }
}

void CLogSysMgr::RunDiskBudget() {
  if (!m_pFolderFiles) return;
  CMutexLock lock(m_mutexBudget);
  // The file an upload pass is reading is claimed by the upload worker: the budget leaves it.
  CDiskBudget::Enforce(*m_pFolderFiles, m_nMaxDiskUsage);
}

void CLogSysMgr::PushMessage(const WideText& strText) {
  if (strText.empty() || !m_pThreadMgr) return;
  // Into this turn's texts: the journal takes them all with one write at the turn's end,
  // before their "ACK"s; the worker gets them after.
  QueuedText text;
  text.nSeq = ++m_nLastQueuedTicket;
  text.strText = strText;
  std::string strUtf8 = strText.ToUtf8String();
  if (CMsgDispatcher::MayBeCrashRecord(strUtf8)) {
    text.blnAwaitsWorker = true;
    m_deqWorkerTickets.push_back(text.nSeq);
  }
  m_vecTurn.push_back(std::move(text));
  m_vecTurnUtf8.push_back(std::move(strUtf8));
}

void CLogSysMgr::SettleTurn() {
  if (m_vecTurn.empty() || m_nJournaled >= m_vecTurn.back().nSeq) return;
  std::vector<const std::string*> vecTexts;
  vecTexts.reserve(m_vecTurnUtf8.size());
  for (const std::string& strUtf8 : m_vecTurnUtf8) vecTexts.push_back(&strUtf8);
  if (!m_pJournal || !m_pJournal->Append(m_vecTurn.front().nSeq, vecTexts)) {
    // A full disk or a folder that cannot be made: the texts are held in memory (the
    // worker's queue, then the store) and acknowledged as held, as a store that cannot
    // write holds its rows; the journal is tried again next turn.
    m_nJournalFailures += m_vecTurn.size();
  }
  m_nJournaled = m_vecTurn.back().nSeq;
  m_vecTurnUtf8.clear();
}

void CLogSysMgr::AfterTurnAcks() {
  if (m_vecTurn.empty() || m_nJournaled < m_vecTurn.back().nSeq) return;
  // After the stop the worker takes nothing more: the texts wait in the journal.
  m_pThreadMgr->Push(std::move(m_vecTurn));
  m_vecTurn.clear();
}

void CLogSysMgr::FlushTurn() {
  SettleTurn();
  AfterTurnAcks();
}

void CLogSysMgr::HandleBatch(std::vector<QueuedText>& vecBatch) {
  bool blnWakeLoop = false;
  for (QueuedText& text : vecBatch) {
    if (text.strText.empty()) m_blnRetryQueued = false;  // the retry timer's turn
    m_pMsgDispatcher->Dispatch(text.nSeq, text.strText);
    if (!text.strText.empty()) ++m_nStoredMessages;
    blnWakeLoop |= text.blnAwaitsWorker;
  }
  // One transaction per batch, with the journal's mark; SQLite's own checkpoint folds the
  // log between transactions, on this thread.
  m_pSaveMgr->CommitPending();
  m_nStoredMark = m_pSaveMgr->GetCommittedMarkShown();
  if (m_pJournal) m_pJournal->TrimUpTo(m_nStoredMark.load());
  CheckFolderLock();
  if (m_pStoreRetry && m_pSaveMgr->IsHoldingAny()) m_pStoreRetry->Arm();
  m_blnWakeLoop = blnWakeLoop;
  // While messages flow (or the store holds some) the status follows at most once a second.
  if (m_pStatusFile && m_pStatusFile->IsDue(SteadyMillis())) WriteStatus();
}

void CLogSysMgr::AfterBatch() {
  // The batch counts as handled now (GetSettledSeq): only a text whose "ACK" waits for
  // this thread wakes the loop, or a queue that stopped the intake at its bound and has
  // room again.
  if (m_blnWakeLoop || m_pThreadMgr->TakeRoomAfterFull()) {
    m_blnWakeLoop = false;
    if (KxCommunicationServer* pServer = m_pServerForStop.load()) pServer->NotifyStored();
  }
  bool blnPending = false;
  {
    CMutexLock lock(m_mutexShutdown);
    blnPending = m_shutdownState == ShutdownState::kPendingOnWorker;
  }
  if (blnPending && m_pThreadMgr->StopIfHandled(m_nStopSeq)) {
    FinishShutdown();
    // The last application crashed: the service ends as after a last exit, so the port is
    // free for the next start of the host.
    if (KxCommunicationServer* pServer = m_pServerForStop.load()) pServer->stop();
  }
}

bool CLogSysMgr::AppExit(const WideText& strApp) {
  // Run starts are counted by the worker: the exit is decided only once every text handed
  // on before it has been handled.
  FlushTurn();
  m_pThreadMgr->WaitHandled();
  if (IsShutdownStarted()) return true;
  if (!strApp.empty()) {
    PushMessage(WideText(L"{\"MsgType\": 6,") + WideText(L"\"MsgApp\": \"") + strApp +
                WideText(L"\"}"));
    FlushTurn();
  }
  {
    CMutexLock lock(m_mutexAppCount);
    m_setCarriedApps.erase(static_cast<int32_t>(std::atol(strApp.ToUtf8String().c_str())));
    if (m_nAppCount > 1) {
      --m_nAppCount;
      return false;
    }
  }
  Shutdown();
  return true;
}

void CLogSysMgr::SetUploadFlag(int nValue) {
  if (nValue == 1 && !m_blnUploadFlg.exchange(true)) {
    // Files an earlier run left pending are queued as at a start with uploading allowed
    // (a file already queued becomes due now).
    QueueEarlierPendingFiles();
    m_pUploadWorker->Wake();
  }
  if (nValue == 0) m_blnUploadFlg = false;
}

void CLogSysMgr::Heartbeat() { m_pHeartbeat->Feed(); }

bool CLogSysMgr::IsShutdownStarted() const {
  CMutexLock lock(m_mutexShutdown);
  return m_shutdownState != ShutdownState::kNone;
}

bool CLogSysMgr::IsShutdownDone() const {
  CMutexLock lock(m_mutexShutdown);
  return m_shutdownState == ShutdownState::kDone;
}

void CLogSysMgr::Shutdown() {
  const bool blnOnWorker = m_pThreadMgr->IsWorkerThread();
  {
    CMutexLock lock(m_mutexShutdown);
    if (m_shutdownState != ShutdownState::kNone) {
      // Already under way: wait for it to finish, except on the worker, which may be the
      // one that has to finish it.
      if (!blnOnWorker) {
        while (m_shutdownState != ShutdownState::kDone) m_condShutdown.Wait(m_mutexShutdown);
      }
      return;
    }
    // The grace of a running upload pass starts now, in parallel with the drain.
    m_pUploadWorker->BeginStop();
    if (blnOnWorker) {
      // The drain must not wait for the worker's own current batch; the worker finishes
      // the sequence once the texts handed on so far are stored (HandleBatch).
      m_nStopSeq = m_pThreadMgr->GetLastPushedSeq();
      m_shutdownState = ShutdownState::kPendingOnWorker;
      return;
    }
    m_shutdownState = ShutdownState::kRunning;
  }
  CMutexLock lockInit(m_mutexInit);
  m_pThreadMgr->DrainAndStop();
  FinishShutdown();
}

void CLogSysMgr::FinishShutdown() {
  // A last chance for what the store held; what stays held is lost with the process.
  m_pSaveMgr->RetryHeld();
  if (const size_t nHeld = m_pSaveMgr->GetHeldCount()) {
    WriteLog(WideText(L"CLogSysMgr::Shutdown: held messages not stored: ") +
             WideText(std::to_wstring(nHeld)));
  }
  m_pSaveMgr->Close();
  m_pRedactionMemory->StopSaving();
  m_nStoredMark = m_pSaveMgr->GetCommittedMarkShown();
  // Texts the loop journals from now on wait there for the next start.
  if (m_pJournal) m_pJournal->TrimUpTo(m_nStoredMark.load());
  // No crash record comes any more; the copies queued are made before the service ends.
  if (m_pDumpPacker) m_pDumpPacker->Stop(true);
  {
    // An upload pass may still be finishing (its grace) and store its upload time.
    CMutexLock lock(m_mutexSettings);
    m_pSysRunMgr->SaveStartTime();
    m_pSysRunMgr->SaveEndTime();
  }
  WriteStatus(true);
  {
    CMutexLock lock(m_mutexShutdown);
    m_shutdownState = ShutdownState::kDone;
  }
  m_condShutdown.SignalAll();
}

void CLogSysMgr::OnWatchdogExpired() {
  Shutdown();
  if (KxCommunicationServer* pServer = m_pServerForStop.load()) pServer->stop();
}

void CLogSysMgr::OnStopSignal() {
  FlushTurn();  // the texts read before the signal are stored before the stop
  Shutdown();
  m_pServer->stop();
}
