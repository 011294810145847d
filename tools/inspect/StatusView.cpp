// The status view of the inspector.
#include "tools/inspect/StatusView.h"

#include <rapidjson/document.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace {

// The pid runs and, where /proc tells, runs logsysd: a pid the system gave to another
// program after the service died is not the service.
bool PidRuns(long long nPid) {
  if (nPid <= 0 || nPid > 0x7fffffff) return false;
  if (kill(static_cast<pid_t>(nPid), 0) != 0 && errno != EPERM) return false;
  std::ifstream comm("/proc/" + std::to_string(nPid) + "/comm");
  std::string strName;
  if (!comm || !std::getline(comm, strName)) return true;  // no /proc: the pid is all we know
  return strName == "logsysd";
}

std::string Text(const rapidjson::Value& obj, const char* szKey) {
  auto it = obj.FindMember(szKey);
  if (it == obj.MemberEnd() || !it->value.IsString()) return {};
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

long long Number(const rapidjson::Value& obj, const char* szKey) {
  auto it = obj.FindMember(szKey);
  if (it == obj.MemberEnd() || !it->value.IsInt64()) return 0;
  return it->value.GetInt64();
}

// "YYYY-MM-DD HH:MM:SS (unix N)" in local time, or szNone for 0.
std::string When(long long tValue, const char* szNone) {
  if (tValue <= 0) return szNone;
  const std::time_t t = static_cast<std::time_t>(tValue);
  std::tm tmLocal{};
  char szBuf[32] = "?";
  if (localtime_r(&t, &tmLocal)) std::strftime(szBuf, sizeof(szBuf), "%Y-%m-%d %H:%M:%S", &tmLocal);
  return std::string(szBuf) + " (unix " + std::to_string(tValue) + ")";
}

std::string Pad(const std::string& s, size_t n) {
  return s.size() >= n ? s + " " : s + std::string(n - s.size(), ' ');
}

}  // namespace

bool ReadStatusFile(const std::string& strFolder, std::string& strText, std::string& strError) {
  const std::string strPath = strFolder + "/status.json";
  std::error_code ec;
  const uintmax_t nSize = std::filesystem::file_size(strPath, ec);
  if (ec) {
    strError = strPath + ": " + ec.message() + " (the service writes it at start)";
    return false;
  }
  if (nSize > kMaxStatusBytes) {
    strError = strPath + ": larger than " + std::to_string(kMaxStatusBytes) + " bytes";
    return false;
  }
  std::ifstream in(strPath, std::ios::binary);
  strText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    strError = strPath + ": cannot be read";
    return false;
  }
  return true;
}

bool RenderStatusText(const std::string& strJson, std::string& strOut, std::string& strError,
                      bool (*fnIsRunning)(long long nPid)) {
  rapidjson::Document doc;
  doc.Parse(strJson.c_str(), strJson.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    strError = "status.json is not a JSON object";
    return false;
  }
  const long long nPid = Number(doc, "pid");
  const std::string strState = Text(doc, "state");
  const bool bRuns = (fnIsRunning ? fnIsRunning : PidRuns)(nPid);
  std::string strProcess = std::to_string(nPid);
  if (strState == "stopped") {
    strProcess += " (stopped normally)";
  } else if (bRuns) {
    strProcess += " (running)";
  } else {
    strProcess +=
        " (no longer running: it ended without a normal stop, so the figures below "
        "are from its last write)";
  }
  strOut = "Service status\n";
  auto line = [&](const char* szLabel, const std::string& strValue) {
    strOut += "  " + Pad(szLabel, 44) + strValue + "\n";
  };
  line("Process id", strProcess);
  line("State written by the service", strState.empty() ? "-" : strState);
  line("Version", Text(doc, "version"));
  line("Started", When(Number(doc, "startedAt"), "unknown"));
  line("Texts waiting for the worker", std::to_string(Number(doc, "queueLength")));
  line("Messages stored in this run", std::to_string(Number(doc, "storedMessages")));
  line("Messages held (database not writable)", std::to_string(Number(doc, "heldMessages")));
  line("Last upload that succeeded", When(Number(doc, "lastUploadOk"), "none yet"));
  const std::string strLastError = Text(doc, "lastError");
  line("Last upload error", strLastError.empty() ? "none" : strLastError);
  const long long nBudget = Number(doc, "diskBudget");
  line("Folder size counted by the budget",
       std::to_string(Number(doc, "diskUsage")) + " bytes of " +
           (nBudget > 0 ? std::to_string(nBudget) + " bytes" : std::string("no budget")));
  line("Files deleted by the budget", std::to_string(Number(doc, "deletedByBudget")));

  auto itRecent = doc.FindMember("recentUploads");
  if (itRecent != doc.MemberEnd() && itRecent->value.IsArray() && itRecent->value.Size() > 0) {
    strOut += "\nRecent uploads (newest first)\n";
    for (const rapidjson::Value& u : itRecent->value.GetArray()) {
      if (!u.IsObject()) continue;
      std::string strOutcome = Text(u, "outcome");
      if (strOutcome == "refused")
        strOutcome += " (code " + std::to_string(Number(u, "code")) + ")";
      strOut +=
          "  " + Pad(Text(u, "file"), 20) + Pad(strOutcome, 24) + When(Number(u, "at"), "-") + "\n";
    }
  }
  auto itUnreadable = doc.FindMember("unreadableFiles");
  if (itUnreadable != doc.MemberEnd() && itUnreadable->value.IsArray() &&
      itUnreadable->value.Size() > 0) {
    strOut += "\nUnreadable files (kept, never uploaded)\n";
    for (const rapidjson::Value& v : itUnreadable->value.GetArray()) {
      if (v.IsString()) strOut += "  " + std::string(v.GetString(), v.GetStringLength()) + "\n";
    }
  }

  auto it = doc.FindMember("pendingUploads");
  const bool bList = it != doc.MemberEnd() && it->value.IsArray();
  const size_t nPending = bList ? it->value.Size() : 0;
  strOut += "\nFiles waiting for upload (" + std::to_string(nPending) + ")\n";
  if (nPending == 0) {
    strOut += "  none\n";
    return true;
  }
  strOut +=
      "  " + Pad("File", 20) + Pad("Passes tried", 14) + Pad("Next retry", 40) + "Last error\n";
  for (const rapidjson::Value& p : it->value.GetArray()) {
    if (!p.IsObject()) continue;
    const std::string strError = Text(p, "lastError");
    strOut += "  " + Pad(Text(p, "file"), 20) + Pad(std::to_string(Number(p, "attempts")), 14) +
              Pad(When(Number(p, "nextRetryAt"), "none planned"), 40) +
              (strError.empty() ? "-" : strError) + "\n";
  }
  return true;
}
