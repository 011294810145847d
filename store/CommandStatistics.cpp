// Usage statistics (per-process command counts written as Reports rows at close) and the
// crash context added to crash records; both belong to the live-database writer.
#include <ctime>
#include <locale>
#include <sstream>

#include "document/ElementPath.h"
#include "document/ElementText.h"
#include "document/ElementValue.h"
#include "foundation/ServiceContext.h"
#include "message/CommandTables.h"
#include "message/MsgDecoder.h"
#include "store/SqliteSaveMgr.h"

namespace {

// A double as a default-formatted output stream writes it: up to 6 significant digits,
// no trailing zeros, no point for whole values.
std::string FormatDefaultDouble(double dValue) {
  // The classic locale keeps '.' as the decimal separator whatever the process locale is. For
  // example, 33.333333 gives "33.3333" and 2.0 gives "2".
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << dValue;
  return os.str();
}

// Reports rows per statement stay well below SQLite's 32766 bound parameters.
constexpr size_t kMaxReportRowsPerStatement = 8000;

}  // namespace

void CSqliteSaveMgr::CountCommand(const WideText& strMsg) {
  ElementPtr pMsg = ParseElementText(strMsg);
  // Counts are keyed by process id, then by command name. operator[] creates both levels at zero
  // on first sight, so each count is at least 1.
  ++m_mapCommandCount[GetMsgApp(pMsg)][GetCommandName(pMsg)];
}

double CSqliteSaveMgr::GetNoBreakDownTime() const {
  // Whole hours since start-up, truncated by integer division, with a floor of 1. For example,
  // 3599 s or a clock that went backwards gives 1, 7199 s gives 1, and 7200 s gives 2.
  int64_t nSeconds = static_cast<int64_t>(std::time(nullptr)) - m_nStartTime;
  if (nSeconds < 3600) return 1;
  return static_cast<double>(nSeconds / 3600);
}

std::map<std::string, std::string> CSqliteSaveMgr::BuildCommandStats(
    const CommandCounts& mapCounts) const {
  std::map<std::string, std::string> mapStats;
  double dTotal = 0;
  // The total is summed per process, so UseRate is each command's share of that process's calls.
  // Counts 1 and 2 give 33.3333 and 66.6667.
  for (const auto& item : mapCounts) dTotal += item.second;
  const std::string strHours = FormatDefaultDouble(GetNoBreakDownTime());
  for (const auto& item : mapCounts) {
    std::string strName = item.first.ToUtf8String();
    std::string strText = "{\"MsgData\":";
    strText += "{";
    strText += "\"CommandName\":\"" + strName + "\",";
    strText += "\"UseCount\":" + std::to_string(item.second) + ",";
    strText += "\"UseRate\":" + FormatDefaultDouble(item.second / dTotal * 100) + ",";
    strText += "\"NoBreakDownTime\":" + strHours;
    strText += "}";
    strText += "}";
    mapStats[strName] = strText;
  }
  return mapStats;
}

void CSqliteSaveMgr::WriteReports() {
  // No counts means no rows and no statement. A name that is empty or not known to the command
  // tables is skipped. Outside debug mode the JSON is stored through EncodeStoreValue; in debug
  // mode it is stored as it is.
  if (m_mapCommandCount.empty()) return;
  struct ReportRow {
    int32_t nProcessId;
    std::string strName;
    std::string strValue;
  };
  std::vector<ReportRow> vecRows;
  const bool blnDebug = Context().IsDebug();
  for (const auto& process : m_mapCommandCount) {
    for (const auto& stat : BuildCommandStats(process.second)) {
      if (stat.first.empty() || !IsKnownCommand(stat.first) || stat.second.empty()) continue;
      vecRows.push_back(
          {process.first, stat.first,
           blnDebug ? stat.second : EncodeStoreValue(Context(), WideText::FromUtf8(stat.second))});
    }
  }
  static const char kHead[] =
      "INSERT INTO Reports (RunPeriodId, ProcessId, CommandName, MsgValue)  VALUES";
  // Four parameters per row give 32000 per statement at most. For example, 8001 rows make two
  // statements, of 8000 rows and of 1.
  for (size_t nFirst = 0; nFirst < vecRows.size(); nFirst += kMaxReportRowsPerStatement) {
    size_t nEnd = std::min(vecRows.size(), nFirst + kMaxReportRowsPerStatement);
    std::string strSql = kHead;
    // The statement ends with its last row, no ";": the logged text is the statement as
    // the readers of the log know it.
    for (size_t i = nFirst; i < nEnd; ++i) strSql += i == nFirst ? "(?,?,?,?)" : ",(?,?,?,?)";
    if (!m_pDb) {
      // Logged as it would have run; it fails quietly like every statement while closed.
      std::string strShown = kHead;
      for (size_t i = nFirst; i < nEnd; ++i) {
        const ReportRow& r = vecRows[i];
        if (i != nFirst) strShown += ",";
        strShown += "(" + std::to_string(m_nRunPeriodId) + "," + std::to_string(r.nProcessId) +
                    ",'" + r.strName + "','" + r.strValue + "')";
      }
      ExecStatement(nullptr, strShown, true, true);
      continue;
    }
    sqlite3_stmt* pRaw = nullptr;
    // Finalizing the null statement a failed prepare may leave is a no-op in SQLite. Only this
    // chunk is skipped; later chunks are still tried.
    if (sqlite3_prepare_v2(m_pDb.get(), strSql.c_str(), -1, &pRaw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(pRaw);
      Log(WideText(L"\nCDb::execSQL(string sqlStr) 执行sql语句失败\n") +
          WideText::FromUtf8(strSql + sqlite3_errmsg(m_pDb.get())));
      continue;
    }
    // pStmt finalizes the statement when the iteration ends. SQLITE_STATIC is valid because
    // vecRows outlives the statement. Indexes run from 1 to four times the number of rows.
    SqliteStmt pStmt(pRaw);
    int nIndex = 1;
    for (size_t i = nFirst; i < nEnd; ++i) {
      const ReportRow& r = vecRows[i];
      sqlite3_bind_int64(pRaw, nIndex++, m_nRunPeriodId);
      sqlite3_bind_int64(pRaw, nIndex++, r.nProcessId);
      sqlite3_bind_text(pRaw, nIndex++, r.strName.data(), static_cast<int>(r.strName.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(pRaw, nIndex++, r.strValue.data(), static_cast<int>(r.strValue.size()),
                        SQLITE_STATIC);
    }
    ExecStatement(pRaw, std::string(), true, true);
  }
}

bool CSqliteSaveMgr::EnrichFaultMessage(WideText& strMsg) {
  if (strMsg.empty()) return false;
  ElementPtr pMsg = ParseElementText(strMsg);
  // Text that is empty or does not parse returns false and is left untouched. Otherwise the
  // message is re-serialized even when it has no MsgData.
  if (IsEmpty(pMsg)) return false;  // left as it is
  // The context reads Operations: every row written so far must be committed first.
  CommitPending();
  if (HasMember(pMsg, L"MsgData")) {
    ElementPtr pData;
    GetMemberObject(pMsg, L"MsgData", pData);
    SetMemberReal(pData, L"NoBreakDownTime", GetNoBreakDownTime());
    int32_t nProcessId = GetMsgApp(pMsg);
    SetMemberString(pData, L"BreakDownLastOps", GetBreakDownLastOps(nProcessId));
    WideText strLastCmd = GetBreakDownLastCmd(nProcessId);
    if (!strLastCmd.empty()) SetMemberString(pData, L"BreakDownLastCmd", strLastCmd);
    // MsgData is written back as a string holding its serialized object. BreakDownLastOps is
    // always added, possibly empty, while BreakDownLastCmd is added only when found.
    SetMemberString(pMsg, L"MsgData", ElementToText(pData));
  }
  strMsg = ElementToText(pMsg);
  return true;
}

WideText CSqliteSaveMgr::GetBreakDownLastCmd(int32_t nProcessId) {
  if (!IsOpen()) return WideText();
  CommitPending();
  std::string strSql =
      "select MsgValue from Operations where RunPeriodId = " + std::to_string(m_nRunPeriodId);
  // A process id of 0 matches any process; negative ids are still filtered. The result is empty
  // when the database is closed, the query fails or no CommandFlg 2 row exists.
  if (nProcessId != 0) strSql += " and ProcessId = " + std::to_string(nProcessId);
  strSql += " and CommandFlg = 2";
  strSql += " ORDER BY id DESC LIMIT 1 ;";
  std::vector<std::string> vecRows;
  if (!QueryTable(strSql, 0, vecRows) || vecRows.empty()) return WideText();
  return GetCommandName(DecodeStoreValue(Context(), vecRows.front()));
}

WideText CSqliteSaveMgr::GetBreakDownLastOps(int32_t nProcessId) {
  if (!IsOpen()) return WideText();
  CommitPending();
  const int nLimit = 10;
  // The subquery finds the newest CommandFlg 0 row of this run period (and of the process when the
  // id is above 0). The outer query takes up to 10 rows with larger ids, newest first. When no
  // such row exists, the comparison with NULL matches nothing, giving an empty result.
  std::string strSql =
      "select MsgValue from Operations where id > (select id from Operations where RunPeriodId "
      "=" + std::to_string(m_nRunPeriodId);
  if (nProcessId > 0) strSql += " and ProcessId = " + std::to_string(nProcessId);
  strSql += " and CommandFlg = 0 ORDER BY id DESC LIMIT 1)";
  strSql += " ORDER BY id DESC LIMIT " + std::to_string(nLimit) + ";";
  std::string strJoined;
  // Names are joined newest first. Rows A, B, C in insertion order give "C-B-A", and rows whose
  // command name comes out empty are left out.
  bool blnOk = QueryTable(strSql, 0, [this, &strJoined](const std::string& strValue) {
    std::string strName = GetCommandName(DecodeStoreValue(Context(), strValue)).ToUtf8String();
    if (strName.empty()) return;
    if (!strJoined.empty()) strJoined += "-";
    strJoined += strName;
  });
  if (!blnOk) return WideText();
  return WideText::FromUtf8(strJoined);
}
