// Session files: parse and check every line first, so a typo on line 300 is reported
// before line 1 reaches the service.
#include "tools/client/SessionFile.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <rapidjson/document.h>

#include "tools/client/TelemetryText.h"

namespace {

// Strips spaces, tabs, CR and LF at both ends; an all-blank line becomes empty. Removing CR lets
// files with CRLF line ends parse.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Parses the text a second time after CheckTelemetryText. An int MsgType is used as is, a string
// through atoi ("12" gives 12, "x" gives 0); any other type gives 0.
int MsgTypeOf(const std::string& strJson) {
  rapidjson::Document doc;
  doc.Parse(strJson.c_str(), strJson.size());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("MsgType")) return 0;
  const rapidjson::Value& v = doc["MsgType"];
  if (v.IsInt()) return v.GetInt();
  if (v.IsString()) return std::atoi(v.GetString());
  return 0;
}

// The leading decimal code of a control text, or -1.
long CodeOf(const std::string& strText, size_t nStart = 0) {
  // Reads digits until the first non-digit, stopping once the value reaches 100000 so long digit
  // runs cannot overflow. Examples: "2026;0" gives 2026, ";x" gives -1.
  size_t i = nStart;
  long n = 0;
  bool bAny = false;
  while (i < strText.size() && strText[i] >= '0' && strText[i] <= '9' && n < 100000) {
    n = n * 10 + (strText[i] - '0');
    bAny = true;
    ++i;
  }
  return bAny ? n : -1;
}

}  // namespace

bool ParseSession(std::istream& in, const std::string& strName, std::vector<SessionLine>& vecOut,
                  std::string& strError) {
  // On failure vecOut keeps the lines parsed before the bad one; callers treat false as no
  // session.
  vecOut.clear();
  std::string strRaw;
  int nLine = 0;
  while (std::getline(in, strRaw)) {
    ++nLine;
    auto fail = [&](const std::string& strWhy) {
      strError = strName + ":" + std::to_string(nLine) + ": " + strWhy;
      return false;
    };
    // Measured before trimming, so surrounding blanks count toward the limit.
    if (strRaw.size() > kMaxSessionLineBytes) {
      return fail("line longer than " + std::to_string(kMaxSessionLineBytes) + " bytes");
    }
    std::string strLine = Trim(strRaw);
    // A line is a comment only when '#' is its first non-blank character.
    if (strLine.empty() || strLine[0] == '#') continue;
    SessionLine line;
    line.nLineNumber = nLine;
    if (strLine[0] == '{') {
      std::string strWhy;
      if (!CheckTelemetryText(strLine, strWhy)) return fail(strWhy);
      line.strBody = TelemetryControlText(strLine);
      line.nMsgType = MsgTypeOf(strLine);
    } else {
      long nCode = CodeOf(strLine);
      if (nCode < 0) return fail("neither a JSON object nor a control text (code;argument)");
      // A control text carrying telemetry has the JSON after its 8-character prefix checked like a
      // bare object, and its MsgType recorded.
      if (strLine.compare(0, 8, "74;2025;") == 0) {
        std::string strWhy;
        if (!CheckTelemetryText(strLine.substr(8), strWhy)) return fail(strWhy);
        line.nMsgType = MsgTypeOf(strLine.substr(8));
      }
      // Exit is marked for code 2026 or the "74;2026;" prefix; ReplaySession then accepts a close
      // after the body and closes the connection.
      line.bExit = nCode == 2026 || strLine.compare(0, 8, "74;2026;") == 0;
      line.strBody = strLine;
    }
    vecOut.push_back(std::move(line));
  }
  // getline also stops at end of file; bad() tells a read error from a normal end.
  if (in.bad()) {
    strError = strName + ": read error";
    return false;
  }
  return true;
}

bool LoadSessionFile(const std::string& strPath, std::vector<SessionLine>& vecOut,
                     std::string& strError) {
  // Opened in binary mode, so line ends reach Trim unchanged.
  std::ifstream in(strPath, std::ios::binary);
  if (!in) {
    strError = strPath + ": cannot open the session file";
    return false;
  }
  return ParseSession(in, strPath, vecOut, strError);
}

ReplayResult ReplaySession(CHostClient& client, const std::vector<SessionLine>& vecLines,
                           const ReplayOptions& options, const ReplayProgressFn& progress) {
  using Clock = std::chrono::steady_clock;
  ReplayResult result;
  // The heartbeat timer starts with the replay, so the first extra beat comes only after
  // nHeartbeatSeconds.
  Clock::time_point tLastBeat = Clock::now();
  for (size_t i = 0; i < vecLines.size(); ++i) {
    const SessionLine& line = vecLines[i];
    // The pause comes before every line but the first.
    if (i > 0 && options.nPaceMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options.nPaceMs));
    }
    // Heartbeats are checked only before a line. With --pace-ms 1000 and --heartbeat 5, a beat
    // goes out before about every fifth line.
    if (options.nHeartbeatSeconds > 0 &&
        Clock::now() - tLastBeat >= std::chrono::seconds(options.nHeartbeatSeconds)) {
      SendResult beat = client.Send(HeartbeatControlText());
      if (!beat.Ok()) {
        result.send = beat;
        result.send.strMessage = "heartbeat before line " + std::to_string(line.nLineNumber) +
                                 ": " + beat.strMessage;
        result.nFailedLine = line.nLineNumber;
        return result;
      }
      ++result.nHeartbeats;
      tLastBeat = Clock::now();
    }
    SendResult r = client.Send(line.strBody);
    // A failure stops the replay, except the close that follows an exit announcement's body.
    if (!r.Ok() && !(line.bExit && r.status == SendStatus::kClosedAfterBody)) {
      result.send = r;
      result.send.strMessage = "line " + std::to_string(line.nLineNumber) + ": " + r.strMessage;
      result.nFailedLine = line.nLineNumber;
      return result;
    }
    // Closing here means the next line, if any, needs a new connection; ConnectCount then shows
    // the reconnects.
    if (line.bExit) client.Close();  // the service may be stopping; reconnect if more follows
    ++result.nSent;
    // Reported after every counted line, so the final call has nSent equal to the total.
    if (progress) progress(result.nSent, vecLines.size());
  }
  return result;
}
