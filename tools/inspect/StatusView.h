#pragma once
// logsys-inspect --status: the service's "status.json" read back for people.
#include <string>

// The file's text as it is (at most kMaxStatusBytes); false with a reason.
bool ReadStatusFile(const std::string& strFolder, std::string& strText, std::string& strError);
// The status for people: each figure with what it means, the pending uploads, and whether
// the recorded process still runs (fnIsRunning answers for a pid; null: the pid exists
// and, where /proc says, its program is logsysd).
// False with a reason when the text is not a status object.
bool RenderStatusText(const std::string& strJson, std::string& strOut, std::string& strError,
                      bool (*fnIsRunning)(long long nPid) = nullptr);

constexpr size_t kMaxStatusBytes = 1 << 20;
