#pragma once
// A recorded host session: one control text or telemetry object per line, replayed in
// order over one connection.
#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "tools/client/HostClient.h"

struct SessionLine {
  int nLineNumber = 0;  // 1-based, in the file
  std::string strBody;  // the control text to send
  int nMsgType = 0;     // telemetry "MsgType" when the line is a telemetry object, else 0
  bool bExit = false;   // an exit announcement (2026 or 74;2026): the service may stop
};

// Longest line accepted; a longer one is reported as an error, not read into memory whole.
constexpr size_t kMaxSessionLineBytes = 1 << 20;

// Parses a session. Blank lines and lines whose first non-blank character is '#' are
// skipped. A line starting with '{' is a telemetry object, sent as "74;2025;" + the line;
// any other line is a control text sent as it stands (a "74;2025;" text has its JSON
// checked the same way). Every line is checked before anything is sent: on the first bad
// line the result is false and strError reads "<name>:<line>: <reason>".
bool ParseSession(std::istream& in, const std::string& strName, std::vector<SessionLine>& vecOut,
                  std::string& strError);
bool LoadSessionFile(const std::string& strPath, std::vector<SessionLine>& vecOut,
                     std::string& strError);

struct ReplayOptions {
  int nPaceMs = 0;            // pause between two lines
  int nHeartbeatSeconds = 0;  // send "2027;0" whenever this long passed since the last; 0 off
};

// Called after every line sent, with the number sent so far and the total.
using ReplayProgressFn = std::function<void(size_t nSent, size_t nTotal)>;

struct ReplayResult {
  SendResult send;             // the first failure, or ok
  size_t nSent = 0;            // session lines acknowledged
  size_t nHeartbeats = 0;      // extra heartbeats sent
  int nFailedLine = 0;         // line number of the failure, 0 when none
};

// Sends the lines in order and stops at the first failure (its message names the line).
// An exit announcement whose second "ACK" is lost because the service stopped counts as
// sent: that is how the service ends.
ReplayResult ReplaySession(CHostClient& client, const std::vector<SessionLine>& vecLines,
                           const ReplayOptions& options, const ReplayProgressFn& progress);
