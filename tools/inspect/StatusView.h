#pragma once
// logsys-inspect --status: the service's "status.json" read back for people, and the
// verdict a script acts on (the exit status).
#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

// The exit status of --status. Each state says what a supervising script should do.
enum class StatusVerdict {
  kHealthy = 0,     // running, and nothing is failing (a refusal by the server is no failure)
  kDegraded = 1,    // running, but an upload failed and waits, messages are held in memory
                    // because the database cannot be written, a file cannot be read, or
                    // status.json is older than the service promises to keep it (it
                    // cannot write its folder, so what the file says may be out of date)
  kNotRunning = 2,  // stopped normally, or the recorded process runs no more
  kUnreadable = 3,  // the folder or its status.json cannot be read as a status
};

struct StatusJudgement {
  StatusVerdict verdict = StatusVerdict::kUnreadable;
  std::vector<std::string> vecReasons;  // why degraded (or not running), for people
};

// Answers for a pid: does the service run under it? Null in the calls below: the pid
// exists and, where /proc says, its program is logsysd.
using PidCheck = bool (*)(long long nPid);

// The file's text as it is (at most kMaxStatusBytes); false with a reason. Only a regular
// file is read: a link or a FIFO under the name is refused and never waited on.
bool ReadStatusFile(const std::string& strFolder, std::string& strText, std::string& strError);

// Parses a status text into doc: false (with the reason) when it is no JSON object, nests
// deeper than the service's own bound on element texts, or lacks the integer "pid" and the
// text "state" that every status of the service has. The parse is iterative, so no text
// can exhaust the stack.
bool ParseStatusJson(const std::string& strJson, rapidjson::Document& doc, std::string& strError);

// The verdict on a status text. vecUnreadableInFolder: files of the folder that were set
// aside as unreadable (an older service's status does not list them). A text that
// ParseStatusJson refuses gives kUnreadable. tNow: unix seconds to judge "writtenAt"
// against; 0 means the clock.
StatusJudgement JudgeStatus(const std::string& strJson,
                            const std::vector<std::string>& vecUnreadableInFolder = {},
                            PidCheck fnIsRunning = nullptr, int64_t tNow = 0);

// Names of the files in strFolder that the service set aside as unreadable
// ("*.unreadable"), sorted. An unlistable folder gives none.
std::vector<std::string> ListUnreadableFiles(const std::string& strFolder);

// The status for people: the verdict first, then each figure with what it means, the
// pending uploads, the recent upload outcomes and the disk use when the service wrote them.
// False with a reason when the text is not a status object.
bool RenderStatusText(const std::string& strJson, std::string& strOut, std::string& strError,
                      PidCheck fnIsRunning = nullptr,
                      const std::vector<std::string>& vecUnreadableInFolder = {},
                      int64_t tNow = 0);

// "1 hour", "2 hours", "0 files": the count and the noun, singular for exactly one.
std::string CountOf(long long nCount, const char* szSingular, const char* szPlural);
// "12.5 MiB" style size for people (B, KiB, MiB, GiB).
std::string BytesForPeople(long long nBytes);

constexpr size_t kMaxStatusBytes = 1 << 20;
// The promise a status without "refreshSeconds" is judged by (the service's own).
constexpr int64_t kDefaultStatusRefreshSeconds = 60;
