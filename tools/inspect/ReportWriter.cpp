// Text, JSON and HTML views of an inspection. Every stored text is outside input: the
// JSON writer escapes it, the HTML writer passes it through HtmlEscape.
#include "tools/inspect/ReportWriter.h"

#include <algorithm>
#include <cstdio>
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

std::string RenderText(const InspectReport& r) {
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
              OrDash(row.strStartTime), row.strEndTime.empty() ? "(running)" : row.strEndTime});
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

std::string HtmlSection(const InspectReport& r) {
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
         Cell(row.strEndTime.empty() ? "(running)" : row.strEndTime) + "</tr>\n";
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

std::string RenderHtml(const std::vector<InspectReport>& vecReports) {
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
  for (const InspectReport& r : vecReports) h += HtmlSection(r);
  return h + "</body>\n</html>\n";
}
