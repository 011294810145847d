// Text, JSON and HTML views of an inspection. Every stored text is outside input: the
// JSON writer escapes it, the HTML writer passes it through HtmlEscape.
#include "tools/inspect/ReportWriter.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <vector>

#include "cipher/Redactor.h"
#include "tools/inspect/StatusView.h"

namespace {

// Formats one double with a printf pattern into a 64-byte buffer; snprintf cuts the text off at
// the buffer's end instead of writing past it.
std::string Fmt(const char* szFormat, double dbl) {
  char buf[64];
  snprintf(buf, sizeof(buf), szFormat, dbl);
  return buf;
}

// A negative value is the report's "unknown" marker (the -1 default of the hours fields) and
// prints as "-"; otherwise %g drops trailing zeros, so 2.50 prints "2.5" and 3.0 prints "3".
std::string Hours(double dbl) { return dbl < 0 ? "-" : Fmt("%g", dbl); }
// "1 hour", "2.5 hours", "unknown hours" for an unknown figure.
std::string HoursText(double dbl) {
  if (dbl < 0) return "unknown hours";
  // The singular is chosen only for exactly 1: 0 gives "0 hours" and 0.5 gives "0.5 hours".
  return Hours(dbl) + (dbl == 1 ? " hour" : " hours");
}
// Two decimals followed by a literal percent sign, so 7.5 becomes "7.50%".
std::string Share(double dbl) { return Fmt("%.2f%%", dbl); }
// Empty texts print as "-", so a blank field still shows something in its column.
std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }
// A negative count marks a command whose count could not be read; the callers also print "-" for
// its share in that case.
std::string Count(int64_t n) { return n < 0 ? "(unreadable)" : std::to_string(n); }

// Terminal columns, for alignment (every stored text is UTF-8): one per code point, two
// for the wide CJK and Hangul blocks U+3000..U+D7FF (lead bytes E3..ED).
size_t Width(const std::string& s) {
  // Counts code points, not bytes: continuation bytes (10xxxxxx) are skipped, so each character is
  // counted once, by its lead byte. For example "ab" followed by one three-byte character with
  // lead byte E4 gives 1 + 1 + 2 = 4 columns.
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
  // The header is stored as row 0, so it takes part in the width computation and prints first,
  // like any other row.
  explicit TextTable(std::vector<std::string> vecHeader) { m_vecRows.push_back(std::move(vecHeader)); }
  void Add(std::vector<std::string> vecRow) { m_vecRows.push_back(std::move(vecRow)); }
  std::string Render() const {
    std::vector<size_t> vecWidth;
    for (const auto& row : m_vecRows) {
      // Rows may differ in length: the width vector grows to the longest row seen, and each column
      // keeps the widest cell found in it.
      vecWidth.resize(std::max(vecWidth.size(), row.size()));
      for (size_t i = 0; i < row.size(); ++i) vecWidth[i] = std::max(vecWidth[i], Width(row[i]));
    }
    std::string out;
    for (const auto& row : m_vecRows) {
      // Each line starts with a two-space indent, matching the indented lines elsewhere in the
      // text report.
      std::string line = "  ";
      for (size_t i = 0; i < row.size(); ++i) {
        line += row[i];
        // Every cell except the last in its row is padded to its column width plus two spaces; the
        // last cell gets no padding, so lines have no trailing blanks. Example: in a column 7
        // wide, the cell "abc" (width 3) is followed by 6 spaces.
        if (i + 1 < row.size()) line += std::string(vecWidth[i] - Width(row[i]) + 2, ' ');
      }
      out += line + "\n";
    }
    return out;
  }

 private:
  std::vector<std::vector<std::string>> m_vecRows;
};

// Builds the heading for one ProcessUsage. Any source other than "reports" is treated as the case
// of a live file whose commands were counted from the records.
std::string UsageTitle(const ProcessUsage& u) {
  return "run period " + std::to_string(u.nRunPeriodId) + ", process " +
         std::to_string(u.nProcessId) +
         (u.strSource == "reports"
              ? " (from the Reports rows, " + HoursText(u.dblHours) + " without breakdown)"
              : " (counted from the command records: file still live)");
}

// Merges category and action into one bar label. ("Draw","Draw") gives "Draw", ("Edit","Move")
// gives "Edit / Move", ("","x") gives "(unknown) / x", and an empty action gives the category
// alone.
std::string CategoryLabel(const std::string& strCategory, const std::string& strAction) {
  std::string strCat = strCategory.empty() ? "(unknown)" : strCategory;
  if (strAction.empty() || strAction == strCategory) return strCat;
  return strCat + " / " + strAction;
}

}  // namespace

// Escapes byte by byte. Multi-byte UTF-8 sequences pass through unchanged, because none of their
// bytes equals one of these five ASCII characters. The quote and apostrophe cases let the result
// sit inside quoted attribute values as well as in element text.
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

// szOpenEnd is the text shown for a run that has no end row. Callers choose its wording by whether
// a single file can tell a running application from one whose end lies in another file.
std::string RenderText(const InspectReport& r, const char* szOpenEnd) {
  std::string out = "Database  " + r.strPath + "  (schema version " +
                    (r.nSchemaVersion < 0 ? std::string("unknown")
                                          : std::to_string(r.nSchemaVersion)) +
                    ")\nRows     ";
  // The map iterates in table-name order, so the row counts always print sorted by name.
  for (const auto& [table, n] : r.mapRowCounts) out += " " + table + " " + std::to_string(n);
  out += "\nValues    " + std::to_string(r.nValuesRead) + " read, " +
         std::to_string(r.nValuesUndecodable) + " undecodable, " +
         std::to_string(r.nValuesNotJson) + " not JSON\n";

  out += "\nRun periods\n";
  TextTable runs({"Period", "Process", "Product", "Version", "Lang", "Licence", "Start", "End"});
  for (const RunPeriodRow& row : r.vecRuns) {
    // An undecodable run row shows "(undecodable)" only in the product column; the other columns
    // still show whatever fields the row holds.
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

  // One table per process and run period, in vecUsage order.
  for (const ProcessUsage& u : r.vecUsage) {
    out += "\nCommand usage, " + UsageTitle(u) + "\n";
    TextTable t({"Command", "Count", "Share", "Category", "Action"});
    for (const CommandUse& c : u.vecCommands) {
      // The share is hidden together with an unreadable count, since a percentage of an unknown
      // count is not shown.
      t.Add({c.strName, Count(c.nCount), c.nCount < 0 ? "-" : Share(c.dblShare),
             OrDash(c.strCategory), OrDash(c.strAction)});
    }
    out += t.Render();
  }
  // When no process has command records, the heading still prints, so the section order of the
  // report stays fixed.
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
    // The number in the heading is the full total of undecodable and non-JSON values. The list
    // below holds at most kMaxProblemsListed entries, so the heading can exceed the number of
    // lines shown.
    out += "\nValues that could not be read (" +
           std::to_string(r.nValuesUndecodable + r.nValuesNotJson) + ")\n";
    for (const ValueProblem& p : r.vecProblems) {
      out += "  " + p.strTable + " row " + std::to_string(p.nRowId) + ": " + p.strWhat + "\n";
    }
  }
  return out;
}

namespace {

// Writes one InspectReport as a JSON object. It opens and closes only its own object, so the
// caller must call it between StartArray and EndArray.
void WriteJson(rapidjson::PrettyWriter<rapidjson::StringBuffer>& w, const InspectReport& r) {
  // Strings are written with an explicit length, so each stored text is emitted in full; rapidjson
  // escapes quotes, backslashes and control characters in it.
  auto str = [&](const char* szKey, const std::string& s) {
    w.Key(szKey);
    w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
  };
  auto num = [&](const char* szKey, int64_t n) {
    w.Key(szKey);
    w.Int64(n);
  };
  // Negative doubles are the report's "unknown" marker and are written as JSON null rather than
  // -1.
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
  // Table names become object keys; the map keeps them unique and sorted.
  for (const auto& [table, n] : r.mapRowCounts) num(table.c_str(), n);
  w.EndObject();
  w.Key("values");
  w.StartObject();
  num("read", r.nValuesRead);
  num("undecodable", r.nValuesUndecodable);
  num("notJson", r.nValuesNotJson);
  // Only the listed problems are emitted, at most kMaxProblemsListed of them; the "undecodable"
  // and "notJson" members carry the full counts.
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
      // An unreadable (negative) count writes null for both count and share, so both keys are
      // present in every command object.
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

  // The nested category map is flattened into one object per (category, action) pair, in category
  // order and then action order. Empty strings stand for commands the tables do not know.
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

// Wraps every report in {"databases":[...]} with two-space indentation; an empty vector gives an
// empty array. RenderFolderJson relies on this outer shape when it cuts out the inner member.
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
  // Fixed pixel layout: labels are right-aligned in a 300 px column, bars share 420 px, and 70 px
  // are left for the count printed after the longest bar. With 5 bars the SVG is 790 wide and 34 +
  // 5*30 + 10 = 194 high.
  const int nLabelWidth = 300, nBarArea = 420, nRow = 30, nTop = 34;
  const int nWidth = nLabelWidth + nBarArea + 70;
  const int nHeight = nTop + static_cast<int>(vecBars.size()) * nRow + 10;
  // Starting at 1 keeps the divisor non-zero when every bar is 0 or there are no bars.
  int64_t nMax = 1;
  for (const auto& b : vecBars) nMax = std::max(nMax, b.second);
  // The title is escaped because it lands both in an attribute and in element text.
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"" +
                  std::to_string(nWidth) + "\" height=\"" + std::to_string(nHeight) +
                  "\" viewBox=\"0 0 " + std::to_string(nWidth) + " " +
                  std::to_string(nHeight) + "\" role=\"img\" aria-label=\"" +
                  HtmlEscape(strTitle) + "\">\n<title>" + HtmlEscape(strTitle) +
                  "</title>\n<text x=\"0\" y=\"18\" class=\"ct\">" + HtmlEscape(strTitle) +
                  "</text>\n";
  for (size_t i = 0; i < vecBars.size(); ++i) {
    const int y = nTop + static_cast<int>(i) * nRow;
    // Width = value * 420 / largest, using integer division in int64_t before narrowing, and at
    // least 2 px. With a largest value of 200, a bar of 50 gets 105 px and a bar of 0 gets 2 px.
    const int w = std::max<int>(2, static_cast<int>(vecBars[i].second * nBarArea / nMax));
    // Colours repeat in order when there are more bars than colours. The index is taken modulo the
    // vector's size, so vecColours must not be empty.
    const std::string& strColour = vecColours[i % vecColours.size()];
    s += "<text x=\"" + std::to_string(nLabelWidth - 8) + "\" y=\"" + std::to_string(y + 17) +
         "\" text-anchor=\"end\">" + HtmlEscape(vecBars[i].first) + "</text>";
    s += "<rect class=\"bar\" x=\"" + std::to_string(nLabelWidth) + "\" y=\"" +
         std::to_string(y + 4) + "\" width=\"" + std::to_string(w) +
         "\" height=\"20\" fill=\"" + strColour + "\"/>";
    s += "<text x=\"" + std::to_string(nLabelWidth + w + 6) + "\" y=\"" +
         std::to_string(y + 19) + "\">" + std::to_string(vecBars[i].second) + "</text>\n";
  }
  // With no bars, only this message is drawn inside the header-sized box.
  if (vecBars.empty()) {
    s += "<text x=\"0\" y=\"" + std::to_string(nTop + 16) + "\">no command use recorded</text>\n";
  }
  return s + "</svg>\n";
}

// Both helpers escape their text, so callers pass raw stored text. NumCell adds class "n", which
// the style sheet right-aligns.
std::string Cell(const std::string& s) { return "<td>" + HtmlEscape(s) + "</td>"; }
std::string NumCell(const std::string& s) { return "<td class=\"n\">" + HtmlEscape(s) + "</td>"; }

}  // namespace

namespace {

// Builds one database's HTML section. It follows RenderText's order and content, but each table
// keeps its header and is followed by a "none" paragraph when it is empty.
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
    // Rows whose value did not decode get class "bad", which the style sheet colours red.
    h += row.bDecoded ? "<tr>" : "<tr class=\"bad\">";
    h += NumCell(std::to_string(row.nRunPeriodId)) + NumCell(std::to_string(row.nProcessId)) +
         Cell(row.bDecoded ? row.strProductName : "(undecodable)") + Cell(row.strProductVer) +
         Cell(row.strProductLan) + Cell(row.strLicenseType) + Cell(row.strStartTime) +
         Cell(row.strEndTime.empty() ? szOpenEnd : row.strEndTime) + "</tr>\n";
  }
  h += "</table>\n";
  if (r.vecRuns.empty()) h += "<p class=\"none\">none</p>\n";
  h += "<h3>Users</h3>\n<table><tr><th>Period</th><th>Process</th><th>User id</th>"
       "<th>Name</th><th>Account</th><th>Time</th></tr>\n";
  for (const UserRow& u : r.vecUsers) {
    h += u.bDecoded ? "<tr>" : "<tr class=\"bad\">";
    h += NumCell(std::to_string(u.nRunPeriodId)) + NumCell(std::to_string(u.nProcessId)) +
         Cell(u.bDecoded ? u.strUserId : "(undecodable)") + Cell(u.strUserName) +
         Cell(u.strUserAccount) + Cell(u.strTime) + "</tr>\n";
  }
  h += "</table>\n";
  if (r.vecUsers.empty()) h += "<p class=\"none\">none</p>\n";
  for (const ProcessUsage& u : r.vecUsage) {
    // UsageTitle returns plain text, so the whole title is escaped here.
    h += "<h3>Command usage, " + HtmlEscape(UsageTitle(u)) + "</h3>\n<table><tr><th>Command</th><th>Count</th>"
         "<th>Share</th><th>Category</th><th>Action</th></tr>\n";
    for (const CommandUse& c : u.vecCommands) {
      // In this table the bad marking follows an unreadable count rather than a decode flag.
      h += c.nCount < 0 ? "<tr class=\"bad\">" : "<tr>";
      h += Cell(c.strName) + NumCell(Count(c.nCount)) +
           NumCell(c.nCount < 0 ? "-" : Share(c.dblShare)) + Cell(c.strCategory) +
           Cell(c.strAction) + "</tr>\n";
    }
    h += "</table>\n";
  }
  // Unlike the other tables, an empty usage list prints only a heading and "none", with no empty
  // table.
  if (r.vecUsage.empty()) h += "<h3>Command usage</h3>\n<p class=\"none\">none</p>\n";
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
  if (r.vecCrashes.empty()) h += "<p class=\"none\">none</p>\n";
  // The problem table appears only when problems exist; no "none" line is written for it.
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

namespace {

// The page's head: title and the one inline style sheet (nothing is fetched).
std::string PageHead(const std::string& strTitle) {
  // The one style sheet covers every class the writers emit: n, bad, summary, totals, chart, ct,
  // state, none and s0 to s3. The s0 to s3 classes match the verdict number StatusSection puts
  // into its state span.
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
         "<title>" +
         HtmlEscape(strTitle) +
         "</title>\n"
         "<style>\n"
         "body{font-family:system-ui,sans-serif;margin:2em;color:#222;max-width:1100px}\n"
         "h1{font-size:1.4em}h2{font-size:1.2em;margin-top:1.8em;border-bottom:2px solid #3b6ea5}\n"
         "h3{font-size:1.02em;margin-top:1.2em}\n"
         "table{border-collapse:collapse;margin:.5em 0 1em}\n"
         "th,td{border:1px solid #ccc;padding:3px 8px;text-align:left;font-size:.9em}\n"
         "th{background:#f0f3f7}td.n{text-align:right}tr.bad td{color:#a00}\n"
         ".summary td{border:none;padding:2px 10px 2px 0}\n"
         "svg.chart{font-size:13px;margin:.5em 0}svg .ct{font-weight:bold;font-size:14px}\n"
         ".state{font-weight:bold;padding:1px 6px;border-radius:3px}\n"
         ".s0{background:#d9f0d9}.s1{background:#fbe3b4}.s2,.s3{background:#f4cccc}\n"
         ".totals td{font-size:1.1em}p.none{color:#666;font-style:italic}\n"
         "</style>\n</head>\n<body>\n";
}

}  // namespace

// A page for several databases: one category chart summed over all of them, then one section per
// database in vector order.
std::string RenderHtml(const std::vector<InspectReport>& vecReports, const char* szOpenEnd) {
  std::string h = PageHead("Telemetry store report") + "<h1>Telemetry store report</h1>\n";

  // Chart: command use by category (and action within the common commands), all files.
  std::map<std::string, int64_t> mapBars;
  for (const InspectReport& r : vecReports) {
    for (const auto& [category, actions] : r.mapCategoryUse) {
      // Bars are keyed by the merged label, so the same category/action pair from different
      // databases adds into one bar.
      for (const auto& [action, n] : actions) mapBars[CategoryLabel(category, action)] += n;
    }
  }
  std::vector<std::pair<std::string, int64_t>> vecBars(mapBars.begin(), mapBars.end());
  // The map gives name order; this sort reorders the bars by count, largest first, so the first
  // bar sets the chart's scale.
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
  // Zero or negative means "not set" and prints "-". If localtime_r fails, the buffer keeps its
  // "?".
  if (t <= 0) return "-";
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tmLocal {};
  char szBuf[32] = "?";
  if (localtime_r(&tt, &tmLocal)) std::strftime(szBuf, sizeof(szBuf), "%Y-%m-%d %H:%M:%S", &tmLocal);
  return szBuf;
}

std::string Delivery(const FolderFile& f) {
  std::string s = DeliveryStateText(f.state);
  // Only pending files get the attempt count, last error and next retry; other states print their
  // state text alone.
  if (f.state == DeliveryState::kPending) {
    s += " (" + std::to_string(f.nAttempts) + " passes tried" +
         (f.strLastError.empty() ? std::string() : ", last error: " + f.strLastError) +
         (f.tNextRetryAt > 0 ? ", next retry " + UnixTime(f.tNextRetryAt) : std::string()) + ")";
  }
  return s;
}

std::string Rows(const FolderFile& f, const char* szTable) {
  // "-" means the file could not be read at all. "0" means it was read but has no such table,
  // since absent tables are left out of mapRowCounts.
  if (!f.bRead) return "-";
  auto it = f.report.mapRowCounts.find(szTable);
  return it == f.report.mapRowCounts.end() ? "0" : std::to_string(it->second);
}

std::string RunEnd(const JoinedRun& r) {
  if (!r.strEnd.empty()) return r.strEnd;
  // An empty end reads "(running)" only when the joined run is flagged as running; otherwise no
  // file holds its end row.
  return r.bRunning ? "(running)" : "(no end recorded)";
}

std::string Join(const std::vector<std::string>& vec, const char* szSep) {
  std::string s;
  // The separator goes only between items: {"a","b"} with ", " gives "a, b", and an empty vector
  // gives "".
  for (size_t i = 0; i < vec.size(); ++i) s += (i ? szSep : "") + vec[i];
  return s;
}

std::string ArchiveState(const FolderCrash& c) {
  if (c.strDumpArchive.empty()) return "(no dump named)";
  // A negative size marks an archive that is named by the crash but not found in the folder.
  if (c.nArchiveBytes < 0) return c.strDumpArchive + " (not in the folder)";
  return c.strDumpArchive + " (" + std::to_string(c.nArchiveBytes) + " bytes)";
}

// Calendar arithmetic on local wall-clock labels: the stored times are local labels, not
// instants, so they are counted as if they were UTC (no daylight-saving gaps or repeats).
bool ParseHourKey(const std::string& k, int64_t& tOut) {
  std::tm tmKey{};
  // Needs at least "YYYY-MM-DD HH" (13 characters) and four numbers. timegm then counts the label
  // as UTC, so two consecutive hour keys are exactly 3600 seconds apart whatever the local clock
  // did.
  if (k.size() < 13 || sscanf(k.c_str(), "%d-%d-%d %d", &tmKey.tm_year, &tmKey.tm_mon,
                              &tmKey.tm_mday, &tmKey.tm_hour) != 4) {
    return false;
  }
  // std::tm counts years from 1900 and months from 0, so the parsed calendar numbers are shifted
  // to match.
  tmKey.tm_year -= 1900;
  tmKey.tm_mon -= 1;
  tOut = static_cast<int64_t>(timegm(&tmKey));
  return true;
}

// Turns seconds made by ParseHourKey or ParseStoredTime back into text with gmtime_r. Parsing and
// printing both use UTC, so the original wall-clock label comes back unchanged.
std::string Label(int64_t t, const char* szFormat) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tmKey{};
  gmtime_r(&tt, &tmKey);
  char sz[40];
  std::strftime(sz, sizeof(sz), szFormat, &tmKey);
  return sz;
}

}  // namespace

// Builds the axis in three passes. First both per-hour maps are merged onto hour starts. Then a
// bucket size is chosen from the span. Finally one bucket per step is emitted from the first hour
// to the last, empty ones included.
TimeAxis BuildTimeAxis(const std::map<std::string, int64_t>& mapCommandsPerHour,
                       const std::map<std::string, int64_t>& mapCrashesPerHour) {
  TimeAxis axis;
  std::map<int64_t, std::pair<int64_t, int64_t>> mapHours;  // hour start -> commands, crashes
  for (const auto& [key, n] : mapCommandsPerHour) {
    int64_t t = 0;
    // Keys that fail to parse are left out of the axis.
    if (ParseHourKey(key, t)) mapHours[t].first += n;
  }
  for (const auto& [key, n] : mapCrashesPerHour) {
    int64_t t = 0;
    if (ParseHourKey(key, t)) mapHours[t].second += n;
  }
  if (mapHours.empty()) return axis;
  const int64_t tFirst = mapHours.begin()->first, tLast = mapHours.rbegin()->first;
  // The span counts both ends: a first hour of 09:00 and a last of 11:00 give 7200 / 3600 + 1 = 3
  // hours.
  const int64_t nSpanHours = (tLast - tFirst) / 3600 + 1;
  int64_t nStep = 3600;
  axis.unit = TimeAxis::Unit::kHour;
  if (nSpanHours > kMaxHourlySpanHours) {
    axis.unit = TimeAxis::Unit::kDay;
    nStep = 86400;
  }
  // The checks run in order, so a span beyond the daily limit ends up as weeks even though it
  // first passed the day case. Spans up to kMaxHourlySpanHours stay hourly.
  if (nSpanHours > kMaxDailySpanDays * 24) {
    axis.unit = TimeAxis::Unit::kWeek;
    nStep = 7 * 86400;
  }
  auto bucketOf = [&](int64_t t) {
    if (axis.unit == TimeAxis::Unit::kHour) return t;
    // The double modulo keeps the remainder non-negative for times before 1970, so tDay is the
    // start of the day at or before t.
    const int64_t tDay = t - ((t % 86400) + 86400) % 86400;
    if (axis.unit == TimeAxis::Unit::kDay) return tDay;
    // Weeks start on Monday; 1 January 1970 was a Thursday.
    const int64_t nDays = tDay / 86400;
    // The expression gives the days since Monday. Day 0 (a Thursday) gives 3, so its week starts
    // three days earlier. Day 4 gives 0 and starts its own week.
    return tDay - ((nDays + 3) % 7 + 7) % 7 * 86400;
  };
  // Hours are regrouped into buckets here, so the emitting loop below only needs lookups.
  std::map<int64_t, std::pair<int64_t, int64_t>> mapBuckets;
  for (const auto& [t, counts] : mapHours) {
    auto& b = mapBuckets[bucketOf(t)];
    b.first += counts.first;
    b.second += counts.second;
  }
  // Starting at the aligned first bucket and stepping by the bucket size visits exactly the starts
  // bucketOf produces, so each lookup finds its data. The kMaxTimeBuckets limit cuts off the
  // newest buckets of a very long span.
  for (int64_t t = bucketOf(tFirst); t <= tLast && axis.vecBuckets.size() < kMaxTimeBuckets;
       t += nStep) {
    TimeBucket bucket;
    bucket.tStart = t;
    auto it = mapBuckets.find(t);
    if (it != mapBuckets.end()) {
      bucket.nCommands = it->second.first;
      bucket.nCrashes = it->second.second;
    }
    // Buckets without data are still pushed with zero counts, so the bars are evenly spaced in
    // time.
    axis.vecBuckets.push_back(bucket);
  }
  return axis;
}

namespace {

const char* UnitNoun(TimeAxis::Unit unit) {
  switch (unit) {
    case TimeAxis::Unit::kHour:
      return "hour";
    case TimeAxis::Unit::kDay:
      return "day";
    case TimeAxis::Unit::kWeek:
      return "week";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

// What one bar stands for, for its tooltip: "Fri 14 Mar 2025, 10:00 to 11:00".
std::string BucketText(const TimeAxis& axis, const TimeBucket& b) {
  switch (axis.unit) {
    case TimeAxis::Unit::kHour:
      // Hour buckets show both ends: a 10:00 start reads "... 10:00 to 11:00", and a 23:00 start
      // ends at "00:00". Both labels go through Label, so they show the same wall-clock time as
      // the keys.
      return Label(b.tStart, "%a %d %b %Y, %H:00 to ") + Label(b.tStart + 3600, "%H:00");
    case TimeAxis::Unit::kDay:
      return Label(b.tStart, "%a %d %b %Y");
    case TimeAxis::Unit::kWeek:
      return "week of " + Label(b.tStart, "%a %d %b %Y");
  }
  return "";
}

std::string Num(int64_t n) { return std::to_string(n); }

}  // namespace

// Draws one bar per bucket for commands, plus a triangle over the bar wherever the bucket holds
// crashes. The vertical scale follows commands only, so crash counts never change bar heights.
std::string SvgActivityOverTime(const TimeAxis& axis) {
  const std::string strTitle =
      std::string("Commands and crashes per ") + UnitNoun(axis.unit) + " (local time)";
  const auto& vec = axis.vecBuckets;
  const int nLeft = 56, nTop = 50, nPlot = 200, nBottom = 64;
  // Bars get narrower as buckets increase: 16 px up to 60 buckets, 8 px up to 200, then 3 px, each
  // with a 2 px gap. 24 hourly buckets give 56 + 24*18 + 24 = 512 px; the width never goes below
  // 420.
  const int nBar = vec.size() > 200 ? 3 : vec.size() > 60 ? 8 : 16;
  const int nWidth = std::max(420, nLeft + static_cast<int>(vec.size()) * (nBar + 2) + 24);
  const int nHeight = nTop + nPlot + nBottom;
  int64_t nMax = 1;
  for (const auto& b : vec) nMax = std::max(nMax, b.nCommands);
  // The title is built only from fixed words and UnitNoun's output, and is inserted without
  // escaping.
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart time\" width=\"" +
                  Num(nWidth) + "\" height=\"" + Num(nHeight) + "\" role=\"img\" aria-label=\"" +
                  strTitle + "\">\n<title>" + strTitle + "</title>\n<text x=\"0\" y=\"18\" " +
                  "class=\"ct\">" + strTitle + "</text>\n";
  if (vec.empty()) {
    return s + "<text x=\"" + Num(nLeft) + "\" y=\"" + Num(nTop + 40) +
           "\">none: no command records and no crashes</text>\n</svg>\n";
  }
  s += "<text x=\"0\" y=\"33\" font-size=\"11\">"
       "<tspan fill=\"#3b6ea5\">&#9632;</tspan> commands begun &#160; <tspan fill=\"#c0392b\">"
       "&#9650;</tspan> crashes</text>\n";
  // The value axis: 0, half and the largest count.
  const int yBase = nTop + nPlot;
  s += "<line x1=\"" + Num(nLeft - 4) + "\" y1=\"" + Num(yBase) + "\" x2=\"" + Num(nWidth - 10) +
       "\" y2=\"" + Num(yBase) + "\" stroke=\"#888\"/>\n";
  // Ticks go at 0, half and the top: a largest count of 10 gives 0, 5 and 10. The next line skips
  // the half tick when integer division makes it equal 0 or the top.
  for (int64_t v : {int64_t(0), nMax / 2, nMax}) {
    if (v == nMax / 2 && (v == 0 || v == nMax)) continue;
    // y grows downward, so each value is drawn at the baseline minus its scaled height; the top
    // tick sits at nTop.
    const int y = yBase - static_cast<int>(v * nPlot / nMax);
    s += "<text x=\"" + Num(nLeft - 8) + "\" y=\"" + Num(y + 4) +
         "\" text-anchor=\"end\" font-size=\"11\">" + Num(v) + "</text><line x1=\"" +
         Num(nLeft - 4) + "\" y1=\"" + Num(y) + "\" x2=\"" + Num(nLeft) + "\" y2=\"" + Num(y) +
         "\" stroke=\"#888\"/>\n";
  }
  // The time axis: a tick at each labelled bucket; the time of day (or the day) on the
  // first row, the date (or the month) on the second wherever it changes.
  const size_t nLabelEvery = std::max<size_t>(1, (vec.size() + 11) / 12);
  // Starts empty, so the first bucket always gets its second-row label. The first-row spacing
  // nLabelEvery = (n + 11) / 12 keeps about twelve labels: 30 buckets get one every third bucket.
  std::string strLastSecond;
  for (size_t i = 0; i < vec.size(); ++i) {
    const TimeBucket& b = vec[i];
    const int x = nLeft + static_cast<int>(i) * (nBar + 2);
    // Uses the same integer scaling as the value axis: 7 commands with a largest count of 14 gives
    // 100 px.
    const int h = static_cast<int>(b.nCommands * nPlot / nMax);
    s += "<rect class=\"bar\" x=\"" + Num(x) + "\" y=\"" + Num(yBase - h) + "\" width=\"" +
         Num(nBar) + "\" height=\"" + Num(h) + "\" fill=\"#3b6ea5\"><title>" + BucketText(axis, b) +
         ": " + CountOf(b.nCommands, "command", "commands") + ", " +
         CountOf(b.nCrashes, "crash", "crashes") + "</title></rect>";
    if (b.nCrashes > 0) {
      // The triangle is centred on the bar with its tip 12 px above the bar's top, so it also
      // shows over an empty bar.
      const int cx = x + nBar / 2;
      s += "<path class=\"crash\" d=\"M" + Num(cx) + " " + Num(yBase - h - 12) +
           " l5 9 l-10 0 z\"" + " fill=\"#c0392b\"><title>" + BucketText(axis, b) + ": " +
           CountOf(b.nCrashes, "crash", "crashes") + "</title></path>";
    }
    std::string strFirst, strSecond;
    // Hourly axes label the hour on the first row and the date below it. Day and week axes label
    // the day of the month, with month and year below.
    if (axis.unit == TimeAxis::Unit::kHour) {
      strFirst = Label(b.tStart, "%H:00");
      strSecond = Label(b.tStart, "%a %d %b %Y");
    } else {
      strFirst = Label(b.tStart, "%d");
      strSecond = Label(b.tStart, "%b %Y");
    }
    const bool bNewSecond = strSecond != strLastSecond;
    // A tick is drawn at every regular label position and wherever the second row changes, so a
    // date or month boundary is marked even between labels. The first-row text appears only at the
    // regular positions.
    if (i % nLabelEvery == 0 || bNewSecond) {
      s += "<line x1=\"" + Num(x) + "\" y1=\"" + Num(yBase) + "\" x2=\"" + Num(x) + "\" y2=\"" +
           Num(yBase + 5) + "\" stroke=\"#888\"/>";
      if (i % nLabelEvery == 0) {
        s += "<text class=\"tick\" x=\"" + Num(x) + "\" y=\"" + Num(yBase + 17) +
             "\" font-size=\"10\">" + strFirst + "</text>";
      }
    }
    if (bNewSecond) {
      s += "<text class=\"tick2\" x=\"" + Num(x) + "\" y=\"" + Num(yBase + 33) +
           "\" font-size=\"11\" font-weight=\"bold\">" + strSecond + "</text>";
      strLastSecond = strSecond;
    }
    s += "\n";
  }
  s += "<text x=\"" + Num(nLeft) + "\" y=\"" + Num(yBase + 54) + "\" font-size=\"11\">" +
       "local time, one bar per " + UnitNoun(axis.unit) + " from the first to the last record" +
       "</text>\n";
  return s + "</svg>\n";
}

std::string SvgCommandsPerHour(const std::map<std::string, int64_t>& mapPerHour) {
  // Commands alone, on the same axis, with an empty crash map.
  return SvgActivityOverTime(BuildTimeAxis(mapPerHour, {}));
}

// Plain-text folder view, in this order: the file table, runs joined across files, crashes with
// their archives, the archive list, commands per hour, and then each readable file's own report.
std::string RenderFolderText(const FolderReport& r) {
  std::string out = "Folder  " + r.strFolder + "\n";
  out += "\nFiles, oldest first (bytes on disk; delivery: live = being written, delivered = "
         "uploaded and archived,\n  pending = waiting for upload, never uploaded = rotated "
         "while uploading was off; row counts per table)\n";
  TextTable files({"File", "Bytes", "Changed", "Delivery", "Run rows", "User rows",
                   "Command rows", "Crash rows"});
  for (const FolderFile& f : r.vecFiles) {
    // Files appear in vecFiles order, which the heading above describes as oldest first.
    files.Add({f.strName, std::to_string(f.nBytes), UnixTime(f.tModified), Delivery(f),
               Rows(f, "RunPeriod"), Rows(f, "Users"), Rows(f, "Operations"), Rows(f, "Fault")});
  }
  out += files.Render();
  for (const FolderFile& f : r.vecFiles) {
    // Unreadable files stay in the table with "-" row counts; their errors follow it, one line
    // each.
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
  // The table is filled even when empty, but it is replaced by "none" in that case.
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

// Builds the folder JSON in two parts. Folder-level members are written with a writer, then the
// single-file {"databases":[...]} document is spliced in as one more member.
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
    // Retry details are written only for pending files, matching the text view.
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
    // A negative value means the archive is not in the folder, as in ArchiveState; it is written
    // as the number itself, not null.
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
  // The PrettyWriter output ends with the folder object's closing brace and no newline.
  std::string strOut(sb.GetString(), sb.GetSize());
  // The per-file documents in the single-file form, as one more member.
  std::vector<InspectReport> vecReports;
  for (const FolderFile& f : r.vecFiles) {
    if (f.bRead) vecReports.push_back(f.report);
  }
  std::string strDatabases = RenderJson(vecReports);  // {"databases":[...]}\n
  // nOpen and nClose find the outer braces of the databases document. The text between them is its
  // "databases" member, already indented one level like the folder's own members.
  const size_t nOpen = strDatabases.find('{');
  const size_t nClose = strDatabases.rfind('}');
  // Dropping the last character reopens the folder object. The appended text adds a comma, the
  // databases member and a new closing brace, so the result is still one JSON object.
  strOut.pop_back();  // the closing brace of the folder object
  strOut += ",\n  " + strDatabases.substr(nOpen + 1, nClose - nOpen - 1) + "}\n";
  return strOut;
}

namespace {

// An HTML table whose empty form is the word "none", never a bare header row.
class HtmlTable {
 public:
  // Holds the header apart from the rows, so Render can drop the header when no row was added.
  explicit HtmlTable(std::vector<std::string> vecHeader) : m_vecHeader(std::move(vecHeader)) {}
  // Cells are HTML already (Cell/NumCell); bBad marks a row that reports a failure.
  void Add(const std::string& strCells, bool bBad = false) {
    // The cells are joined as given; escaping them is the caller's job, through Cell and NumCell.
    m_strRows += (bBad ? "<tr class=\"bad\">" : "<tr>") + strCells + "</tr>\n";
    ++m_nRows;
  }
  std::string Render() const {
    // An empty table renders only "none", without its header.
    if (m_nRows == 0) return "<p class=\"none\">none</p>\n";
    std::string h = "<table><tr>";
    for (const std::string& s : m_vecHeader) h += "<th>" + HtmlEscape(s) + "</th>";
    return h + "</tr>\n" + m_strRows + "</table>\n";
  }

 private:
  std::vector<std::string> m_vecHeader;
  std::string m_strRows;
  size_t m_nRows = 0;
};

// "2025-03-14 09:10:00" -> unix-like seconds of the wall-clock label; false when unparsable.
bool ParseStoredTime(const std::string& s, int64_t& tOut) {
  std::tm tmValue{};
  // All six fields are required, so a time without seconds returns false. timegm counts the label
  // as UTC, so subtracting two parsed labels gives their wall-clock distance.
  if (sscanf(s.c_str(), "%d-%d-%d %d:%d:%d", &tmValue.tm_year, &tmValue.tm_mon, &tmValue.tm_mday,
             &tmValue.tm_hour, &tmValue.tm_min, &tmValue.tm_sec) != 6) {
    return false;
  }
  tmValue.tm_year -= 1900;
  tmValue.tm_mon -= 1;
  tOut = static_cast<int64_t>(timegm(&tmValue));
  return true;
}

// "3 hours 5 minutes", "1 minute", "40 seconds".
std::string DurationText(int64_t nSeconds) {
  // Under a minute, only seconds are shown. From a minute up, seconds are dropped: 125 gives "2
  // minutes".
  if (nSeconds < 60) return CountOf(nSeconds, "second", "seconds");
  const int64_t nDays = nSeconds / 86400, nHours = nSeconds % 86400 / 3600,
                nMinutes = nSeconds % 3600 / 60;
  std::string s;
  if (nDays > 0) s += CountOf(nDays, "day", "days") + " ";
  if (nHours > 0) s += CountOf(nHours, "hour", "hours") + " ";
  // Minutes are left out once there are days: 90061 s gives 1 day and 1 hour, so "1 day 1 hour".
  // 86400 gives "1 day".
  if (nMinutes > 0 && nDays == 0) s += CountOf(nMinutes, "minute", "minutes") + " ";
  // Removes the space left after the last part; s is never empty here, because any value of 60 or
  // more has at least one non-zero part.
  if (!s.empty()) s.pop_back();
  return s;
}

// A run's name for people: product, version and start, never the process id.
std::string RunName(const JoinedRun& run) {
  // Empty product and version are replaced or left out, so the name stays readable even for rows
  // with no decoded product.
  std::string s = run.strProduct.empty() ? "(unknown product)" : run.strProduct;
  if (!run.strVersion.empty()) s += " " + run.strVersion;
  s += run.strStart.empty() ? ", started before the oldest file" : ", started " + run.strStart;
  return s;
}

// What the page knows of each run, gathered across the files it spans.
struct RunFacts {
  // Points into the FolderReport's vecRuns, which must outlive these facts.
  const JoinedRun* pRun = nullptr;
  int64_t nCommands = 0, nCrashes = 0;
  // The keys come from userKey, so they are tokens when user tokens are on.
  std::set<std::string> setUsers;  // user keys (names or tokens)
};

struct UserFacts {
  // Taken from the first user row seen under this key; the counts are summed later over the runs
  // the user appeared in.
  std::string strAccount;
  std::set<std::string> setProducts;
  int64_t nRuns = 0, nCommands = 0, nCrashes = 0;
};

struct ProductFacts {
  // Filled from RunFacts, so each run's commands and crashes count once toward its product.
  int64_t nRuns = 0, nCommands = 0, nCrashes = 0;
  std::set<std::string> setUsers, setVersions;
};

// The run of process nPid that a file's rows of that process belong to: among the runs of
// the process whose span of files (first file to last, or to the newest when the run has
// no end) covers the file, the latest started. A rotation does not always copy a run's
// start into the fresh file, so a file can hold a run's rows without its start row.
// Null when none covers it.
class RunIndex {
 public:
  RunIndex(const FolderReport& r, std::vector<RunFacts>& vecFacts) : m_vecFacts(vecFacts) {
    // Files are indexed by their position in vecFiles, which the coverage test treats as time
    // order. The facts are held by reference, and the pointers Find returns point into them, so
    // that vector must not be resized while the index is in use.
    for (size_t i = 0; i < r.vecFiles.size(); ++i) m_mapFileIndex[r.vecFiles[i].strName] = i;
  }
  RunFacts* Find(const std::string& strFile, int64_t nPid) const {
    auto at = m_mapFileIndex.find(strFile);
    // A file name that is not in the folder report matches no run.
    if (at == m_mapFileIndex.end()) return nullptr;
    RunFacts* pBest = nullptr;
    size_t nBestFirst = 0;
    for (RunFacts& f : m_vecFacts) {
      const JoinedRun& run = *f.pRun;
      // Runs of another process, and runs listed in no file, never cover a file.
      if (run.nProcessId != nPid || run.vecFiles.empty()) continue;
      auto first = m_mapFileIndex.find(run.vecFiles.front());
      auto last = m_mapFileIndex.find(run.vecFiles.back());
      if (first == m_mapFileIndex.end() || last == m_mapFileIndex.end()) continue;
      // A run without an end stretches to the newest file.
      const size_t nLast = run.strEnd.empty() ? SIZE_MAX : last->second;
      if (at->second < first->second || at->second > nLast) continue;
      // "Latest started" is measured by the index of the first file, and >= lets a later entry of
      // the vector win a tie. Example: run A spans files 0 to 1 and has ended, while run B starts
      // in file 2 with no end. A row of the same process in file 3 goes to B; one in file 1 goes
      // to A.
      if (!pBest || first->second >= nBestFirst) {
        pBest = &f;
        nBestFirst = first->second;
      }
    }
    return pBest;
  }

 private:
  std::map<std::string, size_t> m_mapFileIndex;
  std::vector<RunFacts>& m_vecFacts;  // borrowed
};

// The service status table. status.json is parsed once, and its members are read through num and
// text, which return 0 or "" for missing or wrongly typed members. Without a usable status, the
// state shows "unknown" with the reason.
std::string StatusSection(const FolderReport& r, const FolderHtmlOptions& o, int64_t tNow) {
  std::string h = "<h2 id=\"status\">Service status</h2>\n<table class=\"summary\">\n";
  auto row = [&](const std::string& strLabel, const std::string& strHtml) {
    // The label is escaped here, but the value is inserted as HTML, so each caller escapes any
    // stored text it passes.
    h += "<tr><td>" + HtmlEscape(strLabel) + "</td><td>" + strHtml + "</td></tr>\n";
  };
  rapidjson::Document doc;
  bool bStatus = !o.strStatusJson.empty();
  std::string strStatusError = o.strStatusError;
  // A failed parse fills strStatusError with the parser's message, and everything below then takes
  // the no-status path.
  if (bStatus) bStatus = ParseStatusJson(o.strStatusJson, doc, strStatusError);
  auto num = [&](const char* sz) -> int64_t {
    if (!bStatus) return 0;
    auto it = doc.FindMember(sz);
    return it != doc.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : 0;
  };
  auto text = [&](const char* sz) -> std::string {
    if (!bStatus) return "";
    auto it = doc.FindMember(sz);
    return it != doc.MemberEnd() && it->value.IsString()
               ? std::string(it->value.GetString(), it->value.GetStringLength())
               : "";
  };
  if (bStatus) {
    const StatusJudgement j = JudgeStatus(o.strStatusJson, o.vecUnreadableFiles);
    static const char* kStates[] = {"running, nothing failing", "running, but degraded",
                                    "not running", "status cannot be read"};
    // The verdict's number indexes kStates and names the class s0 to s3, so the verdict must stay
    // within 0 to 3 in this order; the same number is shown as the exit code.
    const int n = static_cast<int>(j.verdict);
    std::string strState = "<span class=\"state s" + std::to_string(n) + "\">" + kStates[n] +
                           "</span> (logsys-inspect --status exits " + std::to_string(n) + ")";
    if (!j.vecReasons.empty()) {
      strState += "<ul>";
      for (const std::string& s : j.vecReasons) strState += "<li>" + HtmlEscape(s) + "</li>";
      strState += "</ul>";
    }
    row("State", strState);
    // A missing or non-integer pid prints as 0.
    row("Process id",
        std::to_string(num("pid")) + (text("state").empty()
                                          ? std::string()
                                          : " (state written: " + HtmlEscape(text("state")) + ")"));
  } else {
    row("State", "<span class=\"state s3\">unknown</span>: " +
                     HtmlEscape(strStatusError.empty() ? "no status.json in the folder"
                                                       : strStatusError));
  }
  row("Report generated", HtmlEscape(UnixTime(tNow)) + " (local time)");
  if (bStatus) {
    auto it = doc.FindMember("pendingUploads");
    // Only the array's length is used; its members are not read here.
    const size_t nPending = it != doc.MemberEnd() && it->value.IsArray() ? it->value.Size() : 0;
    row("Waiting for upload",
        HtmlEscape(CountOf(static_cast<long long>(nPending), "file", "files")));
    const int64_t tOk = num("lastUploadOk");
    // A missing or zero time means no upload has succeeded yet.
    row("Last delivery", tOk > 0 ? HtmlEscape(UnixTime(tOk)) : "none yet");
    const std::string strError = text("lastError");
    row("Last error", strError.empty() ? "none" : HtmlEscape(strError));
  }
  // Disk: the service's own count when it writes one, else the folder's files now.
  int64_t nUsed = 0;
  // The member's presence decides, even when its value is not an integer; num then gives 0.
  bool bFromStatus = bStatus && doc.HasMember("diskUsage");
  if (bFromStatus) {
    nUsed = num("diskUsage");
  } else {
    for (const FolderFile& f : r.vecFiles) {
      // Live files are left out of the fallback count, and the dump archives are added after them.
      if (f.state != DeliveryState::kLive) nUsed += f.nBytes;
    }
    for (const auto& [name, n] : r.mapDumpArchives) nUsed += n;
  }
  // The budget comes from the status's positive diskBudget, else from the options, else from
  // kReportDefaultDiskBudget.
  int64_t nBudget = bStatus && num("diskBudget") > 0 ? num("diskBudget") : o.nDiskBudget;
  if (nBudget <= 0) nBudget = kReportDefaultDiskBudget;
  // An integer percentage, rounded down: 150 used of 500 gives 30. The guard avoids dividing by
  // zero if the default itself is not positive.
  const int64_t nPercent = nBudget > 0 ? nUsed * 100 / nBudget : 0;
  row("Disk used",
      HtmlEscape(BytesForPeople(nUsed) + " of " + BytesForPeople(nBudget) + " (" +
                 std::to_string(nPercent) + "% of \"MaxDiskUsage\")") +
          (bFromStatus ? "" : " <small>(counted from the files now in the folder)</small>"));
  // Shown only when the service wrote the member.
  if (bStatus && doc.HasMember("deletedByBudget")) {
    row("Deleted to stay within the budget",
        HtmlEscape(CountOf(num("deletedByBudget"), "file", "files")));
  }
  h += "</table>\n";
  return h;
}

// Each file's delivery outcome: the service's recent verdicts (delivered, refused with the
// server's code, unreadable) where it wrote them, else what the folder shows.
std::string DeliverySection(const FolderReport& r, const FolderHtmlOptions& o) {
  // One service verdict per file stem. bShown records whether a table row already used it, so
  // leftover verdicts can be listed at the end.
  struct Recent {
    std::string strOutcome, strCode;
    int64_t tAt = 0;
    bool bShown = false;
  };
  // The stem is the text before the first dot, so "a.db" and "a.db.gz" both match "a". A name with
  // no dot is its own stem.
  auto stem = [](const std::string& strName) {
    const size_t n = strName.find('.');
    return n == std::string::npos ? strName : strName.substr(0, n);
  };
  std::map<std::string, Recent> mapRecent;  // by file stem; newest first wins
  std::vector<std::string> vecRecentOrder;
  std::vector<std::string> vecUnreadable = o.vecUnreadableFiles;
  rapidjson::Document doc;
  std::string strStatusError;
  // If there is no status, or it fails to parse, no verdicts are loaded and the table shows only
  // what the folder holds.
  if (!o.strStatusJson.empty() && ParseStatusJson(o.strStatusJson, doc, strStatusError)) {
    auto it = doc.FindMember("recentUploads");
    if (it != doc.MemberEnd() && it->value.IsArray()) {
      for (const rapidjson::Value& u : it->value.GetArray()) {
        if (!u.IsObject() || !u.HasMember("file") || !u["file"].IsString()) continue;
        const std::string strFile = u["file"].GetString();
        // Entries after the first one for a stem are skipped.
        if (mapRecent.count(stem(strFile))) continue;
        Recent rec;
        if (u.HasMember("outcome") && u["outcome"].IsString())
          rec.strOutcome = u["outcome"].GetString();
        // The code may be a number or a string; either way it is kept as text.
        if (u.HasMember("code")) {
          if (u["code"].IsInt64()) rec.strCode = std::to_string(u["code"].GetInt64());
          if (u["code"].IsString()) rec.strCode = u["code"].GetString();
        }
        if (u.HasMember("at") && u["at"].IsInt64()) rec.tAt = u["at"].GetInt64();
        mapRecent[stem(strFile)] = rec;
        vecRecentOrder.push_back(strFile);
      }
    }
    auto un = doc.FindMember("unreadableFiles");
    if (un != doc.MemberEnd() && un->value.IsArray()) {
      for (const rapidjson::Value& v : un->value.GetArray()) {
        // Names the status lists as unreadable join those given in the options; duplicates are
        // removed below.
        if (v.IsString()) vecUnreadable.push_back(v.GetString());
      }
    }
  }
  // Only "refused" gets extra wording, with "?" when no code was stored; other outcomes are shown
  // as stored.
  auto outcomeText = [](const Recent& rec) {
    if (rec.strOutcome == "refused") {
      return "refused by the server (code " + (rec.strCode.empty() ? "?" : rec.strCode) + ")";
    }
    return rec.strOutcome;
  };
  HtmlTable t({"File", "Outcome", "Details", "Bytes on disk", "Changed"});
  for (const FolderFile& f : r.vecFiles) {
    std::string strOutcome = DeliveryStateText(f.state), strDetail = "-";
    bool bBad = !f.bRead;
    auto found = mapRecent.find(stem(f.strName));
    // Precedence: a live file first, then the service's verdict for a non-pending file, then retry
    // details for a pending file, then the note for a never-uploaded file. Any other state keeps
    // its state text and "-".
    if (f.state == DeliveryState::kLive) {
      strOutcome = "live";
      strDetail = "being written; uploaded after its rotation";
    } else if (found != mapRecent.end() && f.state != DeliveryState::kPending) {
      found->second.bShown = true;
      strOutcome = outcomeText(found->second);
      strDetail = found->second.tAt > 0 ? "judged " + UnixTime(found->second.tAt) : "-";
      bBad = bBad || found->second.strOutcome == "unreadable";
    } else if (f.state == DeliveryState::kPending) {
      strDetail = CountOf(f.nAttempts, "pass", "passes") + " tried" +
                  (f.strLastError.empty() ? std::string() : "; last error: " + f.strLastError) +
                  (f.tNextRetryAt > 0 ? "; next retry " + UnixTime(f.tNextRetryAt) : std::string());
      // A pending file is marked bad only once at least one pass has been tried.
      bBad = bBad || f.nAttempts > 0;
    } else if (f.state == DeliveryState::kNeverUploaded) {
      strDetail = "rotated while uploading was off";
    }
    // The read error is appended to whatever detail the state gave.
    if (!f.bRead) strDetail += "; cannot be read here: " + f.strError;
    t.Add(Cell(f.strName) + Cell(strOutcome) + Cell(strDetail) + NumCell(Num(f.nBytes)) +
              Cell(UnixTime(f.tModified)),
          bBad);
  }
  // Sorting and unique remove the duplicates that arise from merging the options' list with the
  // status's.
  std::sort(vecUnreadable.begin(), vecUnreadable.end());
  vecUnreadable.erase(std::unique(vecUnreadable.begin(), vecUnreadable.end()), vecUnreadable.end());
  for (const std::string& strName : vecUnreadable) {
    auto found = mapRecent.find(stem(strName));
    // Marking the verdict as shown keeps it out of the leftover rows below.
    if (found != mapRecent.end()) found->second.bShown = true;
    t.Add(Cell(strName) + Cell("unreadable") +
              Cell("set aside by the service: it cannot be read and is never uploaded") +
              Cell("-") + Cell("-"),
          true);
  }
  // Verdicts no file row used are listed in the status's own order, as files no longer in the
  // folder.
  for (const std::string& strFile : vecRecentOrder) {
    const Recent& rec = mapRecent[stem(strFile)];
    if (rec.bShown) continue;
    t.Add(Cell(strFile) + Cell(outcomeText(rec)) +
              Cell("no longer in the folder" +
                   (rec.tAt > 0 ? "; judged " + UnixTime(rec.tAt) : std::string())) +
              Cell("-") + Cell("-"),
          rec.strOutcome == "unreadable");
  }
  return "<h2 id=\"delivery\">Delivery of each file</h2>\n" + t.Render();
}

}  // namespace

// Folder HTML page. It first gathers facts per run, user and product across all readable files,
// then writes the sections in a fixed order: status, totals, time chart, products, users, runs,
// crashes, delivery, categories and each file's tables.
std::string RenderFolderHtml(const FolderReport& r, const FolderHtmlOptions& o) {
  // tGenerated lets the caller fix the report time; zero or negative uses the current time.
  const int64_t tNow = o.tGenerated > 0 ? o.tGenerated : static_cast<int64_t>(std::time(nullptr));
  std::string strSalt = o.strSalt;
  // With tokens on and no salt given, a fresh salt is made for each call, so the tokens differ
  // between pages and from the uploaded ones; the page says so below.
  if (o.bUserTokens && strSalt.empty()) strSalt = CRedactor::MakeSalt();
  auto userKey = [&](const std::string& strName) {
    // Empty names are never made into tokens, so the later emptiness tests still hold.
    return o.bUserTokens && !strName.empty() ? CRedactor::UserToken(strSalt, strName) : strName;
  };

  // Runs with what they hold, gathered over every file they span.
  std::vector<RunFacts> vecFacts;
  // One entry per joined run, in the same order, filled before RunIndex is built and never resized
  // afterwards, which keeps the pointers Find returns valid.
  for (const JoinedRun& run : r.vecRuns) {
    RunFacts f;
    f.pRun = &run;
    vecFacts.push_back(f);
  }
  const RunIndex runs(r, vecFacts);
  std::map<std::string, UserFacts> mapUsers;
  int64_t nUnattributedCommands = 0;
  for (const FolderFile& file : r.vecFiles) {
    if (!file.bRead) continue;
    // Commands are attributed per file and process. Processes with no covering run add to the
    // unattributed total, which gets its own product row.
    for (const auto& [pid, n] : file.report.mapCommandsPerProcess) {
      if (RunFacts* p = runs.Find(file.strName, pid)) {
        p->nCommands += n;
      } else {
        nUnattributedCommands += n;
      }
    }
    for (const UserRow& u : file.report.vecUsers) {
      if (!u.bDecoded) continue;
      // A user is identified by name, else by account. Rows with neither are skipped, as are
      // undecodable rows.
      const std::string strName = !u.strUserName.empty() ? u.strUserName : u.strUserAccount;
      if (strName.empty()) continue;
      const std::string strKey = userKey(strName);
      UserFacts& facts = mapUsers[strKey];
      // The account comes from the first row seen for this user key.
      if (facts.strAccount.empty()) facts.strAccount = userKey(u.strUserAccount);
      // A user row with no covering run still creates the user entry but adds to no run, so that
      // user shows zero runs.
      if (RunFacts* p = runs.Find(file.strName, u.nProcessId)) p->setUsers.insert(strKey);
    }
  }
  for (const FolderCrash& c : r.vecCrashes) {
    // A crash with no covering run still counts in the totals, but in no product, user or run
    // figure.
    if (RunFacts* p = runs.Find(c.strFile, c.row.nProcessId)) ++p->nCrashes;
  }
  std::map<std::string, ProductFacts> mapProducts;
  // Product and user figures are derived from the run facts: a run's commands and crashes count
  // once for its product and once for each user seen in it.
  for (const RunFacts& f : vecFacts) {
    const std::string strProduct =
        f.pRun->strProduct.empty() ? "(unknown product)" : f.pRun->strProduct;
    ProductFacts& p = mapProducts[strProduct];
    ++p.nRuns;
    p.nCommands += f.nCommands;
    p.nCrashes += f.nCrashes;
    if (!f.pRun->strVersion.empty()) p.setVersions.insert(f.pRun->strVersion);
    for (const std::string& u : f.setUsers) {
      p.setUsers.insert(u);
      UserFacts& uf = mapUsers[u];
      ++uf.nRuns;
      uf.nCommands += f.nCommands;
      uf.nCrashes += f.nCrashes;
      uf.setProducts.insert(strProduct);
    }
  }
  int64_t nCommands = 0;
  // Summed from the folder-wide per-hour map, independent of run attribution.
  for (const auto& [hour, n] : r.mapCommandsPerHour) nCommands += n;

  std::string h = PageHead("Telemetry report: " + r.strFolder) +
                  "<h1>Telemetry report</h1>\n<p>Database folder <code>" + HtmlEscape(r.strFolder) +
                  "</code>: every file in it together.</p>\n";
  h += StatusSection(r, o, tNow);

  h += "<h2 id=\"totals\">Totals</h2>\n<table class=\"summary totals\">\n";
  auto total = [&](const char* szLabel, int64_t n) {
    h += "<tr><td>" + std::string(szLabel) + "</td><td class=\"n\">" + std::to_string(n) +
         "</td></tr>\n";
  };
  total("Runs", static_cast<int64_t>(r.vecRuns.size()));
  total("Users", static_cast<int64_t>(mapUsers.size()));
  total("Commands begun", nCommands);
  total("Crashes", static_cast<int64_t>(r.vecCrashes.size()));
  h += "</table>\n";
  if (o.bUserTokens) {
    // Tests o.strSalt rather than the local copy, so the wording reflects whether the
    // installation's salt was supplied.
    h += "<p>\"RedactUsers\" is on: users are shown as salted tokens" +
         std::string(o.strSalt.empty()
                         ? " made for this page (the installation's salt was not found, so "
                           "they do not match the uploaded ones)."
                         : ", as they are uploaded.") +
         "</p>\n";
  }

  std::map<std::string, int64_t> mapCrashesPerHour;
  for (const FolderCrash& c : r.vecCrashes) {
    // The first 13 characters give the same "YYYY-MM-DD HH" key form as the command map; shorter
    // times are skipped.
    if (c.row.strTime.size() >= 13) ++mapCrashesPerHour[c.row.strTime.substr(0, 13)];
  }
  h += "<h2 id=\"time\">Over time</h2>\n" +
       SvgActivityOverTime(BuildTimeAxis(r.mapCommandsPerHour, mapCrashesPerHour));

  h += "<h2 id=\"products\">Per product</h2>\n";
  HtmlTable products({"Product", "Versions", "Runs", "Users", "Commands begun", "Crashes"});
  for (const auto& [name, p] : mapProducts) {
    std::vector<std::string> vecVersions(p.setVersions.begin(), p.setVersions.end());
    products.Add(Cell(name) + Cell(OrDash(Join(vecVersions, ", "))) + NumCell(Num(p.nRuns)) +
                 NumCell(Num(static_cast<int64_t>(p.setUsers.size()))) + NumCell(Num(p.nCommands)) +
                 NumCell(Num(p.nCrashes)));
  }
  // Commands of no recorded run get their own row, with zero runs, users and crashes, so they
  // still appear in the table.
  if (nUnattributedCommands > 0) {
    products.Add(Cell("(commands of no recorded run)") + Cell("-") + NumCell("0") + NumCell("0") +
                 NumCell(Num(nUnattributedCommands)) + NumCell("0"));
  }
  h += products.Render();

  h += "<h2 id=\"users\">Per user</h2>\n";
  HtmlTable users({o.bUserTokens ? "User (token)" : "User",
                   o.bUserTokens ? "Account (token)" : "Account", "Products", "Runs",
                   "Commands begun", "Crashes"});
  for (const auto& [name, u] : mapUsers) {
    std::vector<std::string> vecProducts(u.setProducts.begin(), u.setProducts.end());
    users.Add(Cell(name) + Cell(OrDash(u.strAccount)) + Cell(OrDash(Join(vecProducts, ", "))) +
              NumCell(Num(u.nRuns)) + NumCell(Num(u.nCommands)) + NumCell(Num(u.nCrashes)));
  }
  h += users.Render();

  h += "<h2 id=\"runs\">Runs</h2>\n";
  HtmlTable runTable({"Run", "Ended", "Length", "Users", "Commands begun", "Crashes", "Files"});
  for (const RunFacts& f : vecFacts) {
    const JoinedRun& run = *f.pRun;
    int64_t tStart = 0, tEnd = 0;
    // A length is shown only when both times parse and the end is not before the start; a run with
    // an empty end shows "-".
    const bool bLength = ParseStoredTime(run.strStart, tStart) && ParseStoredTime(run.strEnd, tEnd);
    std::vector<std::string> vecUsers(f.setUsers.begin(), f.setUsers.end());
    runTable.Add(Cell(RunName(run)) + Cell(RunEnd(run)) +
                 Cell(bLength && tEnd >= tStart ? DurationText(tEnd - tStart) : "-") +
                 Cell(OrDash(Join(vecUsers, ", "))) + NumCell(Num(f.nCommands)) +
                 NumCell(Num(f.nCrashes)) + Cell(Join(run.vecFiles, ", ")));
  }
  h += runTable.Render();

  h += "<h2 id=\"crashes\">Crashes</h2>\n";
  HtmlTable crashes({"Time", "Run", "Drawing", "Last command", "Last operations", "Dump archive"});
  for (const FolderCrash& c : r.vecCrashes) {
    // Uses the same attribution as the counts, so the run named here is the one whose crash count
    // includes this crash.
    const RunFacts* p = runs.Find(c.strFile, c.row.nProcessId);
    crashes.Add(Cell(c.row.strTime) + Cell(p ? RunName(*p->pRun) : "(no recorded run)") +
                    Cell(c.row.bDecoded ? OrDash(c.row.strDrawing) : "(undecodable)") +
                    Cell(OrDash(c.row.strLastCmd)) + Cell(OrDash(c.row.strLastOps)) +
                    Cell(ArchiveState(c)),
                !c.row.bDecoded);
  }
  h += crashes.Render();

  h += DeliverySection(r, o);

  // Use by category, summed over every file.
  std::map<std::string, int64_t> mapBars;
  // The same merge as RenderHtml, over readable files only.
  for (const FolderFile& f : r.vecFiles) {
    if (!f.bRead) continue;
    for (const auto& [category, actions] : f.report.mapCategoryUse) {
      for (const auto& [action, n] : actions) mapBars[CategoryLabel(category, action)] += n;
    }
  }
  std::vector<std::pair<std::string, int64_t>> vecBars(mapBars.begin(), mapBars.end());
  std::sort(vecBars.begin(), vecBars.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  h += "<h2 id=\"categories\">Command use by category</h2>\n";
  // An empty chart is replaced by the "none" paragraph instead of the chart's own message.
  h += vecBars.empty()
           ? "<p class=\"none\">none</p>\n"
           : SvgBarChart("Command use by category", vecBars,
                         {"#3b6ea5", "#e07b39", "#5a9e57", "#b04a7a", "#8a6fb5", "#c9a227"});

  h += "<h2 id=\"files\">Each file's own tables</h2>\n";
  bool bAny = false;
  for (const FolderFile& f : r.vecFiles) {
    if (!f.bRead) continue;
    bAny = true;
    // Without tokens, each file's report is shown unchanged.
    if (!o.bUserTokens) {
      h += HtmlSection(f.report, "(no end in this file)");
      continue;
    }
    // A copy per file leaves the folder report untouched. Names and accounts are replaced with the
    // same salt as the tables above, so the tokens match across the page.
    InspectReport redacted = f.report;  // the names stay out of the page
    for (UserRow& u : redacted.vecUsers) {
      u.strUserName = userKey(u.strUserName);
      u.strUserAccount = userKey(u.strUserAccount);
    }
    h += HtmlSection(redacted, "(no end in this file)");
  }
  if (!bAny) h += "<p class=\"none\">none</p>\n";
  return h + "</body>\n</html>\n";
}
