// status.json: built with RapidJSON's writer, replaced by rename.
#include "service/StatusFile.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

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
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize()) + "\n";
}

bool CStatusFile::Write(const StatusSnapshot& snapshot, std::string& strError) {
  const std::string strJson = ToJson(snapshot);
  std::lock_guard<std::mutex> lock(m_mutex);
  return WriteFileAtomically(GetPath(), strJson, strError);
}

bool CStatusFile::IsDue(int64_t nSteadyMillis) {
  std::lock_guard<std::mutex> lock(m_mutexDue);
  if (m_nLastDueMillis >= 0 && nSteadyMillis - m_nLastDueMillis < 1000) return false;
  m_nLastDueMillis = nSteadyMillis;
  return true;
}

bool CStatusFile::ParsePendingRecord(const std::string& strText, PendingUpload& record) {
  rapidjson::Document doc;
  doc.Parse(strText.c_str(), strText.size());
  if (doc.HasParseError() || !doc.IsObject()) return false;
  auto it = doc.FindMember("file");
  if (it == doc.MemberEnd() || !it->value.IsString()) return false;
  record = PendingUpload();
  record.strFile.assign(it->value.GetString(), it->value.GetStringLength());
  auto number = [&](const char* szKey) -> int64_t {
    auto m = doc.FindMember(szKey);
    if (m == doc.MemberEnd() || !m->value.IsNumber()) return 0;
    if (m->value.IsInt64()) return m->value.GetInt64();
    const double d = m->value.GetDouble();
    return d > 9e18 || d < -9e18 ? 0 : static_cast<int64_t>(d);
  };
  record.nAttempts = number("attempts");
  record.tNextRetryAt = number("nextRetryAt");
  auto err = doc.FindMember("lastError");
  if (err != doc.MemberEnd() && err->value.IsString()) {
    record.strLastError.assign(err->value.GetString(), err->value.GetStringLength());
  }
  return true;
}

std::vector<PendingUpload> CStatusFile::ReadPendingRecords(const std::string& strFolder) {
  namespace fs = std::filesystem;
  std::vector<std::string> vecPaths;
  std::error_code ec;
  for (fs::directory_iterator it(strFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string strName = it->path().filename().string();
    if (strName.size() <= 8 || strName.compare(strName.size() - 8, 8, ".pending") != 0) continue;
    std::error_code ecFile;
    if (!it->is_regular_file(ecFile)) continue;
    vecPaths.push_back(it->path().string());
    if (vecPaths.size() >= kMaxPendingListed) break;
  }
  std::sort(vecPaths.begin(), vecPaths.end());
  std::vector<PendingUpload> vecOut;
  for (const std::string& strPath : vecPaths) {
    std::error_code ecSize;
    const auto nSize = fs::file_size(strPath, ecSize);
    if (ecSize || nSize > static_cast<uintmax_t>(kMaxPendingRecordBytes)) continue;
    std::ifstream in(strPath, std::ios::binary);
    std::string strText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PendingUpload record;
    if (ParsePendingRecord(strText, record)) vecOut.push_back(std::move(record));
  }
  return vecOut;
}
