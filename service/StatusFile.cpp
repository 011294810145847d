// status.json: built with RapidJSON's writer, replaced by rename.
#include "service/StatusFile.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "foundation/AtomicFile.h"

std::string CStatusFile::ToJson(const StatusSnapshot& s) {
  rapidjson::StringBuffer sb;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
  w.SetIndent(' ', 2);
  auto text = [&](const char* szKey, const std::string& strValue) {
    w.Key(szKey);
    w.String(strValue.c_str(), static_cast<rapidjson::SizeType>(strValue.size()));
  };
  auto number = [&](const char* szKey, int64_t nValue) {
    w.Key(szKey);
    w.Int64(nValue);
  };
  w.StartObject();
  number("pid", s.nPid);
  text("version", s.strVersion);
  number("startedAt", s.tStartedAt);
  text("state", s.strState);
  number("queueLength", s.nQueueLength);
  number("storedMessages", s.nStoredMessages);
  number("heldMessages", s.nHeldMessages);
  w.Key("pendingUploads");
  w.StartArray();
  for (const PendingUpload& p : s.vecPendingUploads) {
    w.StartObject();
    text("file", p.strFile);
    number("attempts", p.nAttempts);
    text("lastError", p.strLastError);
    number("nextRetryAt", p.tNextRetryAt);
    w.EndObject();
  }
  w.EndArray();
  number("lastUploadOk", s.tLastUploadOk);
  text("lastError", s.strLastError);
  w.Key("recentUploads");
  w.StartArray();
  for (const EndedUpload& u : s.vecRecentUploads) {
    w.StartObject();
    text("file", u.strFile);
    text("outcome", UploadOutcomeText(u.outcome));
    if (u.outcome == UploadOutcome::kRefused) number("code", u.nCode);
    number("at", u.tAt);
    w.EndObject();
  }
  w.EndArray();
  number("diskUsage", s.nDiskUsage);
  number("diskBudget", s.nDiskBudget);
  number("deletedByBudget", s.nDeletedByBudget);
  w.Key("unreadableFiles");
  w.StartArray();
  for (const std::string& strName : s.vecUnreadableFiles) {
    w.String(strName.c_str(), static_cast<rapidjson::SizeType>(strName.size()));
  }
  w.EndArray();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize()) + "\n";
}

bool CStatusFile::Write(const StatusSnapshot& snapshot, std::string& strError) {
  const std::string strJson = ToJson(snapshot);
  CMutexLock lock(m_mutex);
  return WriteFileAtomically(GetPath(), strJson, strError);
}

bool CStatusFile::IsDue(int64_t nSteadyMillis) {
  CMutexLock lock(m_mutexDue);
  if (m_nLastDueMillis >= 0 && nSteadyMillis - m_nLastDueMillis < 1000) return false;
  m_nLastDueMillis = nSteadyMillis;
  return true;
}
