// Text, JSON and HTML views of an inspection. Every stored text is outside input: the
// JSON writer escapes it, the HTML writer passes it through HtmlEscape.
#include "tools/inspect/ReportWriter.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace {

std::string Fmt(const char* szFormat, double dbl) {
  char buf[64];
  snprintf(buf, sizeof(buf), szFormat, dbl);
  return buf;
}

std::string Hours(double dbl) { return dbl < 0 ? "-" : Fmt("%g", dbl); }
std::string Share(double dbl) { return Fmt("%.2f%%", dbl); }
std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }
std::string Count(int64_t n) { return n < 0 ? "(unreadable)" : std::to_string(n); }

// Terminal columns, for alignment (every stored text is UTF-8): one per code point, two
// for the wide CJK and Hangul blocks U+3000..U+D7FF (lead bytes E3..ED).
size_t Width(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xc0) == 0x80) continue;
    n += (c >= 0xe3 && c <= 0xed) ? 2 : 1;
  }
  return n;
}

// A text table with columns as wide as their widest cell.
class TextTable {
 public:
  explicit TextTable(std::vector<std::string> vecHeader) { m_vecRows.push_back(std::move(vecHeader)); }
  void Add(std::vector<std::string> vecRow) { m_vecRows.push_back(std::move(vecRow)); }
  std::string Render() const {
    std::vector<size_t> vecWidth;
    for (const auto& row : m_vecRows) {
      vecWidth.resize(std::max(vecWidth.size(), row.size()));
      for (size_t i = 0; i < row.size(); ++i) vecWidth[i] = std::max(vecWidth[i], Width(row[i]));
    }
    std::string out;
    for (const auto& row : m_vecRows) {
      std::string line = "  ";
      for (size_t i = 0; i < row.size(); ++i) {
        line += row[i];
        if (i + 1 < row.size()) line += std::string(vecWidth[i] - Width(row[i]) + 2, ' ');
      }
      out += line + "\n";
    }
    return out;
  }

 private:
  std::vector<std::vector<std::string>> m_vecRows;
};

std::string UsageTitle(const ProcessUsage& u) {
  return "run period " + std::to_string(u.nRunPeriodId) + ", process " +
         std::to_string(u.nProcessId) +
         (u.strSource == "reports" ? " (from the Reports rows, " + Hours(u.dblHours) +
                                         " hours without breakdown)"
                                   : " (counted from the command records: file still live)");
}

std::string CategoryLabel(const std::string& strCategory, const std::string& strAction) {
  std::string strCat = strCategory.empty() ? "(unknown)" : strCategory;
  if (strAction.empty() || strAction == strCategory) return strCat;
  return strCat + " / " + strAction;
}

}  // namespace

std::string HtmlEscape(const std::string& strText) {
  std::string out;
  out.reserve(strText.size());
  for (char ch : strText) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string RenderText(const InspectReport& r, const char* szOpenEnd) {
  std::string out = "Database  " + r.strPath + "  (schema version " +
                    (r.nSchemaVersion < 0 ? std::string("unknown")
                                          : std::to_string(r.nSchemaVersion)) +
                    ")\nRows     ";
  for (const auto& [table, n] : r.mapRowCounts) out += " " + table + " " + std::to_string(n);
  out += "\nValues    " + std::to_string(r.nValuesRead) + " read, " +
         std::to_string(r.nValuesUndecodable) + " undecodable, " +
         std::to_string(r.nValuesNotJson) + " not JSON\n";

  out += "\nRun periods\n";
  TextTable runs({"Period", "Process", "Product", "Version", "Lang", "Licence", "Start", "End"});
  for (const RunPeriodRow& row : r.vecRuns) {
    runs.Add({std::to_string(row.nRunPeriodId), std::to_string(row.nProcessId),
              row.bDecoded ? OrDash(row.strProductName) : "(undecodable)",
              OrDash(row.strProductVer), OrDash(row.strProductLan), OrDash(row.strLicenseType),
              OrDash(row.strStartTime), row.strEndTime.empty() ? szOpenEnd : row.strEndTime});
  }
  out += runs.Render();

  out += "\nUsers\n";
  TextTable users({"Period", "Process", "UserId", "Name", "Account", "Time"});
  for (const UserRow& u : r.vecUsers) {
    users.Add({std::to_string(u.nRunPeriodId), std::to_string(u.nProcessId),
               u.bDecoded ? OrDash(u.strUserId) : "(undecodable)", OrDash(u.strUserName),
               OrDash(u.strUserAccount), u.strTime});
  }
  out += users.Render();

  for (const ProcessUsage& u : r.vecUsage) {
    out += "\nCommand usage, " + UsageTitle(u) + "\n";
    TextTable t({"Command", "Count", "Share", "Category", "Action"});
    for (const CommandUse& c : u.vecCommands) {
      t.Add({c.strName, Count(c.nCount), c.nCount < 0 ? "-" : Share(c.dblShare),
             OrDash(c.strCategory), OrDash(c.strAction)});
    }
    out += t.Render();
  }
  if (r.vecUsage.empty()) out += "\nCommand usage\n  (no command records)\n";

  out += "\nCrashes\n";
  TextTable crashes({"Row", "Period", "Process", "Time", "Drawing", "Dump file", "Hours",
                     "Last command", "Last operations"});
  for (const CrashRow& c : r.vecCrashes) {
    crashes.Add({std::to_string(c.nId), std::to_string(c.nRunPeriodId),
                 std::to_string(c.nProcessId), c.strTime,
                 c.bDecoded ? OrDash(c.strDrawing) : "(undecodable)", OrDash(c.strDumpFile),
                 Hours(c.dblHours), OrDash(c.strLastCmd), OrDash(c.strLastOps)});
  }
  out += crashes.Render();

  if (!r.vecProblems.empty()) {
    out += "\nValues that could not be read (" +
           std::to_string(r.nValuesUndecodable + r.nValuesNotJson) + ")\n";
    for (const ValueProblem& p : r.vecProblems) {
      out += "  " + p.strTable + " row " + std::to_string(p.nRowId) + ": " + p.strWhat + "\n";
    }
  }
  return out;
}

namespace {

void WriteJson(rapidjson::PrettyWriter<rapidjson::StringBuffer>& w, const InspectReport& r) {
  auto str = [&](const char* szKey, const std::string& s) {
    w.Key(szKey);
    w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
  };
  auto num = [&](const char* szKey, int64_t n) {
    w.Key(szKey);
    w.Int64(n);
  };
  auto real = [&](const char* szKey, double d) {
    w.Key(szKey);
    if (d < 0) w.Null();
    else w.Double(d);
  };
  w.StartObject();
  str("path", r.strPath);
  num("schemaVersion", r.nSchemaVersion);
  w.Key("rows");
  w.StartObject();
  for (const auto& [table, n] : r.mapRowCounts) num(table.c_str(), n);
  w.EndObject();
  w.Key("values");
  w.StartObject();
  num("read", r.nValuesRead);
  num("undecodable", r.nValuesUndecodable);
  num("notJson", r.nValuesNotJson);
  w.Key("problems");
  w.StartArray();
  for (const ValueProblem& p : r.vecProblems) {
    w.StartObject();
    str("table", p.strTable);
    num("row", p.nRowId);
    str("what", p.strWhat);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();

  w.Key("runPeriods");
  w.StartArray();
  for (const RunPeriodRow& row : r.vecRuns) {
    w.StartObject();
    num("runPeriodId", row.nRunPeriodId);
    num("processId", row.nProcessId);
    w.Key("decoded");
    w.Bool(row.bDecoded);
    str("productName", row.strProductName);
    str("productVer", row.strProductVer);
    str("productLan", row.strProductLan);
    str("licenseType", row.strLicenseType);
    str("licenseKey", row.strLicenseKey);
    str("start", row.strStartTime);
    str("end", row.strEndTime);
    w.EndObject();
  }
  w.EndArray();

  w.Key("users");
  w.StartArray();
  for (const UserRow& u : r.vecUsers) {
    w.StartObject();
    num("runPeriodId", u.nRunPeriodId);
    num("processId", u.nProcessId);
    w.Key("decoded");
    w.Bool(u.bDecoded);
    str("userId", u.strUserId);
    str("userName", u.strUserName);
    str("userAccount", u.strUserAccount);
    str("time", u.strTime);
    w.EndObject();
  }
  w.EndArray();

  w.Key("commandUsage");
  w.StartArray();
  for (const ProcessUsage& u : r.vecUsage) {
    w.StartObject();
    num("runPeriodId", u.nRunPeriodId);
    num("processId", u.nProcessId);
    str("source", u.strSource);
    real("noBreakDownHours", u.dblHours);
    w.Key("commands");
    w.StartArray();
    for (const CommandUse& c : u.vecCommands) {
      w.StartObject();
      str("command", c.strName);
      if (c.nCount < 0) {
        w.Key("count");
        w.Null();
        w.Key("share");
        w.Null();
      } else {
        num("count", c.nCount);
        w.Key("share");
        w.Double(c.dblShare);
      }
      str("category", c.strCategory);
      str("action", c.strAction);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();

  w.Key("categoryUse");
  w.StartArray();
  for (const auto& [category, actions] : r.mapCategoryUse) {
    for (const auto& [action, n] : actions) {
      w.StartObject();
      str("category", category);
      str("action", action);
      num("count", n);
      w.EndObject();
    }
  }
  w.EndArray();

  w.Key("crashes");
  w.StartArray();
  for (const CrashRow& c : r.vecCrashes) {
    w.StartObject();
    num("row", c.nId);
    num("runPeriodId", c.nRunPeriodId);
    num("processId", c.nProcessId);
    w.Key("decoded");
    w.Bool(c.bDecoded);
    str("time", c.strTime);
    str("drawing", c.strDrawing);
    str("dumpFile", c.strDumpFile);
    real("noBreakDownHours", c.dblHours);
    str("lastCommand", c.strLastCmd);
    str("lastOperations", c.strLastOps);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

std::string RenderJson(const std::vector<InspectReport>& vecReports) {
  rapidjson::StringBuffer sb;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
  w.SetIndent(' ', 2);
  w.StartObject();
  w.Key("databases");
  w.StartArray();
  for (const InspectReport& r : vecReports) WriteJson(w, r);
  w.EndArray();
  w.EndObject();
  return std::string(sb.GetString()) + "\n";
}

namespace {

// Horizontal bar chart as inline SVG. Bars are scaled to the largest value.
std::string SvgBarChart(const std::string& strTitle,
                        const std::vector<std::pair<std::string, int64_t>>& vecBars,
                        const std::vector<std::string>& vecColours) {
  const int nLabelWidth = 300, nBarArea = 420, nRow = 30, nTop = 34;
  const int nWidth = nLabelWidth + nBarArea + 70;
  const int nHeight = nTop + static_cast<int>(vecBars.size()) * nRow + 10;
  int64_t nMax = 1;
  for (const auto& b : vecBars) nMax = std::max(nMax, b.second);
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"" +
                  std::to_string(nWidth) + "\" height=\"" + std::to_string(nHeight) +
                  "\" viewBox=\"0 0 " + std::to_string(nWidth) + " " +
                  std::to_string(nHeight) + "\" role=\"img\" aria-label=\"" +
                  HtmlEscape(strTitle) + "\">\n<title>" + HtmlEscape(strTitle) +
                  "</title>\n<text x=\"0\" y=\"18\" class=\"ct\">" + HtmlEscape(strTitle) +
                  "</text>\n";
  for (size_t i = 0; i < vecBars.size(); ++i) {
    const int y = nTop + static_cast<int>(i) * nRow;
    const int w = std::max<int>(2, static_cast<int>(vecBars[i].second * nBarArea / nMax));
    const std::string& strColour = vecColours[i % vecColours.size()];
    s += "<text x=\"" + std::to_string(nLabelWidth - 8) + "\" y=\"" + std::to_string(y + 17) +
         "\" text-anchor=\"end\">" + HtmlEscape(vecBars[i].first) + "</text>";
    s += "<rect class=\"bar\" x=\"" + std::to_string(nLabelWidth) + "\" y=\"" +
         std::to_string(y + 4) + "\" width=\"" + std::to_string(w) +
         "\" height=\"20\" fill=\"" + strColour + "\"/>";
    s += "<text x=\"" + std::to_string(nLabelWidth + w + 6) + "\" y=\"" +
         std::to_string(y + 19) + "\">" + std::to_string(vecBars[i].second) + "</text>\n";
  }
  if (vecBars.empty()) {
    s += "<text x=\"0\" y=\"" + std::to_string(nTop + 16) + "\">no command use recorded</text>\n";
  }
  return s + "</svg>\n";
}

std::string Cell(const std::string& s) { return "<td>" + HtmlEscape(s) + "</td>"; }
std::string NumCell(const std::string& s) { return "<td class=\"n\">" + HtmlEscape(s) + "</td>"; }

}  // namespace

namespace {

std::string HtmlSection(const InspectReport& r, const char* szOpenEnd) {
  std::string h = "<h2>" + HtmlEscape(r.strPath) + "</h2>\n<table class=\"summary\">\n";
  h += "<tr><td>File</td><td>" + HtmlEscape(r.strPath) + "</td></tr>\n";
  h += "<tr><td>Schema version</td><td>" +
       (r.nSchemaVersion < 0 ? std::string("unknown") : std::to_string(r.nSchemaVersion)) +
       "</td></tr>\n<tr><td>Rows</td><td>";
  for (const auto& [table, n] : r.mapRowCounts) h += HtmlEscape(table) + " " + std::to_string(n) + " &#160; ";
  h += "</td></tr>\n<tr><td>Values</td><td>" + std::to_string(r.nValuesRead) + " read, " +
       std::to_string(r.nValuesUndecodable) + " undecodable, " +
       std::to_string(r.nValuesNotJson) + " not JSON</td></tr>\n</table>\n";

  h += "<h3>Run periods</h3>\n<table><tr><th>Period</th><th>Process</th><th>Product</th>"
       "<th>Version</th><th>Language</th><th>Licence type</th><th>Start</th><th>End</th></tr>\n";
  for (const RunPeriodRow& row : r.vecRuns) {
    h += row.bDecoded ? "<tr>" : "<tr class=\"bad\">";
    h += NumCell(std::to_string(row.nRunPeriodId)) + NumCell(std::to_string(row.nProcessId)) +
         Cell(row.bDecoded ? row.strProductName : "(undecodable)") + Cell(row.strProductVer) +
         Cell(row.strProductLan) + Cell(row.strLicenseType) + Cell(row.strStartTime) +
         Cell(row.strEndTime.empty() ? szOpenEnd : row.strEndTime) + "</tr>\n";
  }
  h += "</table>\n<h3>Users</h3>\n<table><tr><th>Period</th><th>Process</th><th>User id</th>"
       "<th>Name</th><th>Account</th><th>Time</th></tr>\n";
  for (const UserRow& u : r.vecUsers) {
    h += u.bDecoded ? "<tr>" : "<tr class=\"bad\">";
    h += NumCell(std::to_string(u.nRunPeriodId)) + NumCell(std::to_string(u.nProcessId)) +
         Cell(u.bDecoded ? u.strUserId : "(undecodable)") + Cell(u.strUserName) +
         Cell(u.strUserAccount) + Cell(u.strTime) + "</tr>\n";
  }
  h += "</table>\n";
  for (const ProcessUsage& u : r.vecUsage) {
    h += "<h3>Command usage, " + HtmlEscape(UsageTitle(u)) + "</h3>\n<table><tr><th>Command</th><th>Count</th>"
         "<th>Share</th><th>Category</th><th>Action</th></tr>\n";
    for (const CommandUse& c : u.vecCommands) {
      h += c.nCount < 0 ? "<tr class=\"bad\">" : "<tr>";
      h += Cell(c.strName) + NumCell(Count(c.nCount)) +
           NumCell(c.nCount < 0 ? "-" : Share(c.dblShare)) + Cell(c.strCategory) +
           Cell(c.strAction) + "</tr>\n";
    }
    h += "</table>\n";
  }
  if (r.vecUsage.empty()) h += "<p>No command records.</p>\n";
  h += "<h3>Crashes</h3>\n<table><tr><th>Row</th><th>Period</th><th>Process</th><th>Time</th>"
       "<th>Drawing</th><th>Dump file</th><th>Hours without breakdown</th>"
       "<th>Last command</th><th>Last operations</th></tr>\n";
  for (const CrashRow& c : r.vecCrashes) {
    h += c.bDecoded ? "<tr>" : "<tr class=\"bad\">";
    h += NumCell(std::to_string(c.nId)) + NumCell(std::to_string(c.nRunPeriodId)) +
         NumCell(std::to_string(c.nProcessId)) + Cell(c.strTime) +
         Cell(c.bDecoded ? c.strDrawing : "(undecodable)") + Cell(c.strDumpFile) +
         NumCell(Hours(c.dblHours)) + Cell(c.strLastCmd) + Cell(c.strLastOps) + "</tr>\n";
  }
  h += "</table>\n";
  if (!r.vecProblems.empty()) {
    h += "<h3>Values that could not be read</h3>\n<table><tr><th>Table</th><th>Row</th>"
         "<th>Problem</th></tr>\n";
    for (const ValueProblem& p : r.vecProblems) {
      h += "<tr class=\"bad\">" + Cell(p.strTable) + NumCell(std::to_string(p.nRowId)) +
           Cell(p.strWhat) + "</tr>\n";
    }
    h += "</table>\n";
  }
  return h;
}

}  // namespace

std::string RenderHtml(const std::vector<InspectReport>& vecReports, const char* szOpenEnd) {
  std::string h =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
      "<title>Telemetry store report</title>\n"
      "<style>\n"
      "body{font-family:system-ui,sans-serif;margin:2em;color:#222;max-width:1100px}\n"
      "h1{font-size:1.4em}h2{font-size:1.2em;margin-top:1.8em;border-bottom:2px solid #3b6ea5}\n"
      "h3{font-size:1.02em;margin-top:1.2em}\n"
      "table{border-collapse:collapse;margin:.5em 0 1em}\n"
      "th,td{border:1px solid #ccc;padding:3px 8px;text-align:left;font-size:.9em}\n"
      "th{background:#f0f3f7}td.n{text-align:right}tr.bad td{color:#a00}\n"
      ".summary td{border:none;padding:2px 10px 2px 0}\n"
      "svg.chart{font-size:13px;margin:.5em 0}svg .ct{font-weight:bold;font-size:14px}\n"
      "</style>\n</head>\n<body>\n<h1>Telemetry store report</h1>\n";

  // Chart: command use by category (and action within the common commands), all files.
  std::map<std::string, int64_t> mapBars;
  for (const InspectReport& r : vecReports) {
    for (const auto& [category, actions] : r.mapCategoryUse) {
      for (const auto& [action, n] : actions) mapBars[CategoryLabel(category, action)] += n;
    }
  }
  std::vector<std::pair<std::string, int64_t>> vecBars(mapBars.begin(), mapBars.end());
  std::sort(vecBars.begin(), vecBars.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  h += SvgBarChart("Command use by category", vecBars,
                   {"#3b6ea5", "#e07b39", "#5a9e57", "#b04a7a", "#8a6fb5", "#c9a227"});
  for (const InspectReport& r : vecReports) h += HtmlSection(r, szOpenEnd);
  return h + "</body>\n</html>\n";
}

// ---------------------------------------------------------------------------------------
// A whole database folder

namespace {

std::string UnixTime(int64_t t) {
  if (t <= 0) return "-";
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tmLocal {};
  char szBuf[32] = "?";
  if (localtime_r(&tt, &tmLocal)) std::strftime(szBuf, sizeof(szBuf), "%Y-%m-%d %H:%M:%S", &tmLocal);
  return szBuf;
}

std::string Delivery(const FolderFile& f) {
  std::string s = DeliveryStateText(f.state);
  if (f.state == DeliveryState::kPending) {
    s += " (" + std::to_string(f.nAttempts) + " passes tried" +
         (f.strLastError.empty() ? std::string() : ", last error: " + f.strLastError) +
         (f.tNextRetryAt > 0 ? ", next retry " + UnixTime(f.tNextRetryAt) : std::string()) + ")";
  }
  return s;
}

std::string Rows(const FolderFile& f, const char* szTable) {
  if (!f.bRead) return "-";
  auto it = f.report.mapRowCounts.find(szTable);
  return it == f.report.mapRowCounts.end() ? "0" : std::to_string(it->second);
}

std::string RunEnd(const JoinedRun& r) {
  if (!r.strEnd.empty()) return r.strEnd;
  return r.bRunning ? "(running)" : "(no end recorded)";
}

std::string Join(const std::vector<std::string>& vec, const char* szSep) {
  std::string s;
  for (size_t i = 0; i < vec.size(); ++i) s += (i ? szSep : "") + vec[i];
  return s;
}

std::string ArchiveState(const FolderCrash& c) {
  if (c.strDumpArchive.empty()) return "(no dump named)";
  if (c.nArchiveBytes < 0) return c.strDumpArchive + " (not in the folder)";
  return c.strDumpArchive + " (" + std::to_string(c.nArchiveBytes) + " bytes)";
}

// Hour keys "YYYY-MM-DD HH" from the first to the last, every hour in between; or day
// keys "YYYY-MM-DD" when there would be more than kMaxHourBars.
std::vector<std::pair<std::string, int64_t>> TimeBars(const std::map<std::string, int64_t>& m) {
  std::vector<std::pair<std::string, int64_t>> vec;
  if (m.empty()) return vec;
  auto parse = [](const std::string& k, std::tm& tmOut) {
    tmOut = std::tm{};
    if (sscanf(k.c_str(), "%d-%d-%d %d", &tmOut.tm_year, &tmOut.tm_mon, &tmOut.tm_mday,
               &tmOut.tm_hour) != 4) {
      return false;
    }
    tmOut.tm_year -= 1900;
    tmOut.tm_mon -= 1;
    return true;
  };
  std::tm tmFirst {}, tmLast {};
  if (!parse(m.begin()->first, tmFirst) || !parse(m.rbegin()->first, tmLast)) {
    return std::vector<std::pair<std::string, int64_t>>(m.begin(), m.end());
  }
  // Calendar arithmetic in UTC terms: hour keys are local wall-clock labels, not instants.
  const int64_t tFirst = static_cast<int64_t>(timegm(&tmFirst));
  const int64_t tLast = static_cast<int64_t>(timegm(&tmLast));
  const int64_t nHours = (tLast - tFirst) / 3600 + 1;
  const bool bDays = nHours > static_cast<int64_t>(kMaxHourBars);
  std::map<std::string, int64_t> mapBuckets;
  for (const auto& [key, n] : m) mapBuckets[bDays ? key.substr(0, 10) : key] += n;
  const int64_t nStep = bDays ? 86400 : 3600;
  for (int64_t t = bDays ? tFirst - tFirst % 86400 : tFirst; t <= tLast; t += nStep) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tmKey {};
    gmtime_r(&tt, &tmKey);
    char szKey[20];
    std::strftime(szKey, sizeof(szKey), bDays ? "%Y-%m-%d" : "%Y-%m-%d %H", &tmKey);
    auto it = mapBuckets.find(szKey);
    vec.emplace_back(szKey, it == mapBuckets.end() ? 0 : it->second);
    if (vec.size() > kMaxHourBars + 1) break;  // bounded whatever the stored times say
  }
  return vec;
}

}  // namespace

std::string SvgCommandsPerHour(const std::map<std::string, int64_t>& mapPerHour) {
  const auto vecBars = TimeBars(mapPerHour);
  const bool bDays = !vecBars.empty() && vecBars[0].first.size() == 10;
  const std::string strTitle =
      bDays ? "Command records per day (local time)" : "Command records per hour (local time)";
  const int nLeft = 50, nTop = 34, nPlot = 220, nBottom = 70;
  const int nBar = vecBars.size() > 200 ? 3 : vecBars.size() > 60 ? 8 : 16;
  const int nWidth = std::max(360, nLeft + static_cast<int>(vecBars.size()) * (nBar + 2) + 20);
  const int nHeight = nTop + nPlot + nBottom;
  int64_t nMax = 1;
  for (const auto& b : vecBars) nMax = std::max(nMax, b.second);
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart hours\" width=\"" +
                  std::to_string(nWidth) + "\" height=\"" + std::to_string(nHeight) +
                  "\" role=\"img\" aria-label=\"" + strTitle + "\">\n<title>" + strTitle +
                  "</title>\n<text x=\"0\" y=\"18\" class=\"ct\">" + strTitle + "</text>\n";
  // The axis: 0 and the largest value.
  s += "<line x1=\"" + std::to_string(nLeft - 4) + "\" y1=\"" + std::to_string(nTop + nPlot) +
       "\" x2=\"" + std::to_string(nWidth - 10) + "\" y2=\"" + std::to_string(nTop + nPlot) +
       "\" stroke=\"#888\"/>\n<text x=\"" + std::to_string(nLeft - 8) + "\" y=\"" +
       std::to_string(nTop + 10) + "\" text-anchor=\"end\">" + std::to_string(nMax) +
       "</text><text x=\"" + std::to_string(nLeft - 8) + "\" y=\"" +
       std::to_string(nTop + nPlot) + "\" text-anchor=\"end\">0</text>\n";
  const size_t nLabelEvery = std::max<size_t>(1, vecBars.size() / 12);
  for (size_t i = 0; i < vecBars.size(); ++i) {
    const int x = nLeft + static_cast<int>(i) * (nBar + 2);
    const int h = static_cast<int>(vecBars[i].second * nPlot / nMax);
    s += "<rect class=\"bar\" x=\"" + std::to_string(x) + "\" y=\"" +
         std::to_string(nTop + nPlot - h) + "\" width=\"" + std::to_string(nBar) +
         "\" height=\"" + std::to_string(h) + "\" fill=\"#3b6ea5\"><title>" +
         HtmlEscape(vecBars[i].first) + (bDays ? "" : ":00") + ": " +
         std::to_string(vecBars[i].second) + "</title></rect>";
    if (i % nLabelEvery == 0) {
      const int y = nTop + nPlot + 12;
      s += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
           "\" transform=\"rotate(45 " + std::to_string(x) + " " + std::to_string(y) +
           ")\" font-size=\"10\">" + HtmlEscape(vecBars[i].first) + "</text>";
    }
    s += "\n";
  }
  if (vecBars.empty()) {
    s += "<text x=\"" + std::to_string(nLeft) + "\" y=\"" + std::to_string(nTop + 40) +
         "\">no command records</text>\n";
  }
  return s + "</svg>\n";
}

std::string RenderFolderText(const FolderReport& r) {
  std::string out = "Folder  " + r.strFolder + "\n";
  out += "\nFiles, oldest first (bytes on disk; delivery: live = being written, delivered = "
         "uploaded and archived,\n  pending = waiting for upload, never uploaded = rotated "
         "while uploading was off; row counts per table)\n";
  TextTable files({"File", "Bytes", "Changed", "Delivery", "Run rows", "User rows",
                   "Command rows", "Crash rows"});
  for (const FolderFile& f : r.vecFiles) {
    files.Add({f.strName, std::to_string(f.nBytes), UnixTime(f.tModified), Delivery(f),
               Rows(f, "RunPeriod"), Rows(f, "Users"), Rows(f, "Operations"), Rows(f, "Fault")});
  }
  out += files.Render();
  for (const FolderFile& f : r.vecFiles) {
    if (!f.bRead) out += "  " + f.strName + " could not be read: " + f.strError + "\n";
  }

  out += "\nRuns joined across files (start and end as the service stored them, local time;\n"
         "  a run's start and end may lie in different files)\n";
  TextTable runs({"Process", "Product", "Version", "Start", "End", "Files"});
  for (const JoinedRun& run : r.vecRuns) {
    runs.Add({std::to_string(run.nProcessId), OrDash(run.strProduct), OrDash(run.strVersion),
              run.strStart.empty() ? "(before the oldest file)" : run.strStart, RunEnd(run),
              Join(run.vecFiles, ", ")});
  }
  out += runs.Render();

  out += "\nCrashes with their dump archives (archive name and its size in bytes)\n";
  TextTable crashes({"File", "Time", "Process", "Drawing", "Dump file", "Dump archive"});
  for (const FolderCrash& c : r.vecCrashes) {
    crashes.Add({c.strFile, c.row.strTime, std::to_string(c.row.nProcessId),
                 c.row.bDecoded ? OrDash(c.row.strDrawing) : "(undecodable)",
                 OrDash(c.row.strDumpFile), ArchiveState(c)});
  }
  out += crashes.Render();

  out += "\nDump archives in the folder (bytes)\n";
  if (r.mapDumpArchives.empty()) out += "  none\n";
  for (const auto& [name, n] : r.mapDumpArchives) out += "  " + name + "  " + std::to_string(n) + "\n";

  out += "\nCommand records per hour (commands begun, all files, local time)\n";
  TextTable hours({"Hour", "Commands"});
  for (const auto& [hour, n] : r.mapCommandsPerHour) hours.Add({hour + ":00", std::to_string(n)});
  out += r.mapCommandsPerHour.empty() ? "  none\n" : hours.Render();

  for (const FolderFile& f : r.vecFiles) {
    if (!f.bRead) continue;
    out += "\n---- " + f.strName + " (" + Delivery(f) + ") ----\n";
    // A file alone cannot tell a running application from one whose end lies in a later
    // file; the joined table above can.
    out += RenderText(f.report, "(no end in this file)");
  }
  return out;
}

std::string RenderFolderJson(const FolderReport& r) {
  rapidjson::StringBuffer sb;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
  w.SetIndent(' ', 2);
  auto str = [&](const char* szKey, const std::string& s) {
    w.Key(szKey);
    w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
  };
  auto num = [&](const char* szKey, int64_t n) {
    w.Key(szKey);
    w.Int64(n);
  };
  w.StartObject();
  str("folder", r.strFolder);
  w.Key("files");
  w.StartArray();
  for (const FolderFile& f : r.vecFiles) {
    w.StartObject();
    str("file", f.strName);
    num("bytes", f.nBytes);
    num("modified", f.tModified);
    str("delivery", DeliveryStateText(f.state));
    if (f.state == DeliveryState::kPending) {
      num("attempts", f.nAttempts);
      str("lastError", f.strLastError);
      num("nextRetryAt", f.tNextRetryAt);
    }
    w.Key("read");
    w.Bool(f.bRead);
    if (!f.bRead) str("error", f.strError);
    w.EndObject();
  }
  w.EndArray();
  w.Key("runs");
  w.StartArray();
  for (const JoinedRun& run : r.vecRuns) {
    w.StartObject();
    num("processId", run.nProcessId);
    str("product", run.strProduct);
    str("version", run.strVersion);
    str("start", run.strStart);
    str("end", run.strEnd);
    w.Key("running");
    w.Bool(run.bRunning);
    w.Key("files");
    w.StartArray();
    for (const std::string& s : run.vecFiles) w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("crashes");
  w.StartArray();
  for (const FolderCrash& c : r.vecCrashes) {
    w.StartObject();
    str("file", c.strFile);
    str("time", c.row.strTime);
    num("processId", c.row.nProcessId);
    str("drawing", c.row.strDrawing);
    str("dumpFile", c.row.strDumpFile);
    str("dumpArchive", c.strDumpArchive);
    num("dumpArchiveBytes", c.nArchiveBytes);
    w.EndObject();
  }
  w.EndArray();
  w.Key("commandsPerHour");
  w.StartArray();
  for (const auto& [hour, n] : r.mapCommandsPerHour) {
    w.StartObject();
    str("hour", hour);
    num("commands", n);
    w.EndObject();
  }
  w.EndArray();
  w.Key("dumpArchives");
  w.StartArray();
  for (const auto& [name, n] : r.mapDumpArchives) {
    w.StartObject();
    str("file", name);
    num("bytes", n);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  std::string strOut(sb.GetString(), sb.GetSize());
  // The per-file documents in the single-file form, as one more member.
  std::vector<InspectReport> vecReports;
  for (const FolderFile& f : r.vecFiles) {
    if (f.bRead) vecReports.push_back(f.report);
  }
  std::string strDatabases = RenderJson(vecReports);  // {"databases":[...]}\n
  const size_t nOpen = strDatabases.find('{');
  const size_t nClose = strDatabases.rfind('}');
  strOut.pop_back();  // the closing brace of the folder object
  strOut += ",\n  " + strDatabases.substr(nOpen + 1, nClose - nOpen - 1) + "}\n";
  return strOut;
}

std::string RenderFolderHtml(const FolderReport& r) {
  std::vector<InspectReport> vecReports;
  for (const FolderFile& f : r.vecFiles) {
    if (f.bRead) vecReports.push_back(f.report);
  }
  std::string strPage = RenderHtml(vecReports, "(no end in this file)");
  std::string h = "<h2>Folder " + HtmlEscape(r.strFolder) + "</h2>\n";
  h += "<h3>Files, oldest first, and their delivery state</h3>\n<table><tr><th>File</th>"
       "<th>Bytes on disk</th><th>Changed</th><th>Delivery</th><th>Passes tried</th>"
       "<th>Last error</th><th>Next retry</th></tr>\n";
  for (const FolderFile& f : r.vecFiles) {
    h += f.bRead ? "<tr>" : "<tr class=\"bad\">";
    h += Cell(f.strName) + NumCell(std::to_string(f.nBytes)) + Cell(UnixTime(f.tModified)) +
         Cell(std::string(DeliveryStateText(f.state)) + (f.bRead ? "" : " (unreadable: " + f.strError + ")"));
    if (f.state == DeliveryState::kPending) {
      h += NumCell(std::to_string(f.nAttempts)) + Cell(OrDash(f.strLastError)) +
           Cell(UnixTime(f.tNextRetryAt));
    } else {
      h += Cell("-") + Cell("-") + Cell("-");
    }
    h += "</tr>\n";
  }
  h += "</table>\n" + SvgCommandsPerHour(r.mapCommandsPerHour);
  h += "<h3>Runs joined across files</h3>\n<table><tr><th>Process</th><th>Product</th>"
       "<th>Version</th><th>Start</th><th>End</th><th>Files</th></tr>\n";
  for (const JoinedRun& run : r.vecRuns) {
    h += "<tr>" + NumCell(std::to_string(run.nProcessId)) + Cell(run.strProduct) +
         Cell(run.strVersion) + Cell(run.strStart.empty() ? "(before the oldest file)" : run.strStart) +
         Cell(RunEnd(run)) + Cell(Join(run.vecFiles, ", ")) + "</tr>\n";
  }
  h += "</table>\n<h3>Crashes with their dump archives</h3>\n<table><tr><th>File</th>"
       "<th>Time</th><th>Process</th><th>Drawing</th><th>Dump file</th><th>Dump archive</th></tr>\n";
  for (const FolderCrash& c : r.vecCrashes) {
    h += "<tr>" + Cell(c.strFile) + Cell(c.row.strTime) +
         NumCell(std::to_string(c.row.nProcessId)) + Cell(c.row.strDrawing) +
         Cell(c.row.strDumpFile) + Cell(ArchiveState(c)) + "</tr>\n";
  }
  h += "</table>\n";
  // The folder's view goes right after the page heading, before the per-file sections.
  const std::string kAfter = "<h1>Telemetry store report</h1>\n";
  const size_t nAt = strPage.find(kAfter);
  if (nAt == std::string::npos) return strPage + h;
  strPage.insert(nAt + kAfter.size(), h);
  return strPage;
}
