// Read-only walk over a telemetry database. Everything is read inside one read
// transaction, so a live file gives one consistent snapshot even while the service
// commits (WAL mode lets a reader and the writer run side by side).
#include "tools/inspect/StoreInspector.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <tuple>

#include <rapidjson/document.h>

#include "foundation/WideText.h"
#include "message/CommandTables.h"

namespace {

struct SqliteClose {
  // sqlite3_close_v2 and sqlite3_finalize are harmless no-ops on null, so the holders may wrap
  // handles from failed calls.
  void operator()(sqlite3* p) const { sqlite3_close_v2(p); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;
struct StmtFinalize {
  void operator()(sqlite3_stmt* p) const { sqlite3_finalize(p); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// How long a read waits while the service holds a lock (a checkpoint), in milliseconds.
constexpr int kBusyTimeoutMs = 5000;

SqliteStmt Prepare(sqlite3* pDb, const char* szSql) {
  sqlite3_stmt* p = nullptr;
  // A length of -1 reads the SQL up to its NUL. On failure, any partial statement is finalized and
  // null is returned; every caller tests for it and skips its table.
  if (sqlite3_prepare_v2(pDb, szSql, -1, &p, nullptr) != SQLITE_OK) {
    sqlite3_finalize(p);
    return nullptr;
  }
  return SqliteStmt(p);  // the holder finalizes it
}

std::string Column(sqlite3_stmt* p, int n) {
  // Text is fetched before the byte count, the order SQLite asks for. Using the count keeps
  // embedded NULs, and a NULL column gives an empty string.
  const unsigned char* sz = sqlite3_column_text(p, n);
  return sz ? std::string(reinterpret_cast<const char*>(sz),
                          static_cast<size_t>(sqlite3_column_bytes(p, n)))
            : std::string();
}

std::string JsonString(const rapidjson::Value& obj, const char* szName) {
  if (!obj.IsObject()) return {};
  auto it = obj.FindMember(szName);
  if (it == obj.MemberEnd()) return {};
  const rapidjson::Value& v = it->value;
  // Numbers are turned into text so numeric ids still show; a double goes through to_string, so
  // 1.5 gives "1.500000". Booleans, null, arrays and objects give an empty string.
  if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
  if (v.IsInt64()) return std::to_string(v.GetInt64());
  if (v.IsUint64()) return std::to_string(v.GetUint64());
  if (v.IsDouble()) return std::to_string(v.GetDouble());
  return {};
}

double JsonNumber(const rapidjson::Value& obj, const char* szName, double dblDefault) {
  if (!obj.IsObject()) return dblDefault;
  auto it = obj.FindMember(szName);
  if (it == obj.MemberEnd()) return dblDefault;
  // Strings go through atof, so "2.5h" gives 2.5 and "abc" gives 0, not the default; null or
  // boolean values give the default.
  if (it->value.IsNumber()) return it->value.GetDouble();
  if (it->value.IsString()) return std::atof(it->value.GetString());
  return dblDefault;
}

// The command a record names, looked up as the service does: top-level "CommandName",
// then "CmdName", then the same two inside a "MsgData" object; the first present wins.
std::string CommandNameOf(const rapidjson::Value& msg) {
  for (const char* sz : {"CommandName", "CmdName"}) {
    // The first name present wins even when its value is null or empty: a null "CommandName"
    // returns "" and "CmdName" is not consulted.
    if (msg.HasMember(sz)) return JsonString(msg, sz);
  }
  auto it = msg.FindMember("MsgData");
  if (it != msg.MemberEnd() && it->value.IsObject()) {
    for (const char* sz : {"CommandName", "CmdName"}) {
      if (it->value.HasMember(sz)) return JsonString(it->value, sz);
    }
  }
  return {};
}

// Reads the "MsgData" object of a stored record, which crash records keep as a string
// holding the object's JSON text.
bool MsgDataOf(const rapidjson::Value& msg, rapidjson::Document& data) {
  auto it = msg.FindMember("MsgData");
  if (it == msg.MemberEnd()) return false;
  if (it->value.IsString()) {
    // A string value is parsed as its own document; only an object counts.
    data.Parse(it->value.GetString(), it->value.GetStringLength());
    return !data.HasParseError() && data.IsObject();
  }
  if (!it->value.IsObject()) return false;
  // An object is deep-copied into data's allocator, so data stays valid after msg is gone; arrays
  // and scalars give false.
  data.CopyFrom(it->value, data.GetAllocator());
  return true;
}

// Per-inspection state: the counters and problem list of the report.
class Reader {
 public:
  // Holds references only: the codec and report must outlive the reader.
  Reader(const CStoreValueCodec& codec, InspectReport& report) : m_codec(codec), m_report(report) {}

  // Decodes and parses one stored value; false (and counted) when it cannot be read.
  bool Read(const char* szTable, int64_t nRowId, const std::string& strValue,
            rapidjson::Document& doc) {
    // Every value is counted before decoding, so the values read equal the readable values plus
    // the undecodable ones plus the non-JSON ones.
    ++m_report.nValuesRead;
    std::string strText;
    DecodeStatus status = m_codec.Decode(strValue, strText);
    // kPlain, a value stored without encoding, is accepted just like a decoded one.
    if (status != DecodeStatus::kOk && status != DecodeStatus::kPlain) {
      ++m_report.nValuesUndecodable;
      Problem(szTable, nRowId, DecodeStatusText(status));
      return false;
    }
    doc.Parse(strText.c_str(), strText.size());
    if (doc.HasParseError() || !doc.IsObject()) {
      ++m_report.nValuesNotJson;
      Problem(szTable, nRowId, "decoded, but not a JSON object");
      return false;
    }
    return true;
  }

 private:
  void Problem(const char* szTable, int64_t nRowId, const char* szWhat) {
    // Past kMaxProblemsListed, problems are still counted by the counters above but no longer
    // listed.
    if (m_report.vecProblems.size() < kMaxProblemsListed) {
      m_report.vecProblems.push_back({szTable, nRowId, szWhat});
    }
  }

  const CStoreValueCodec& m_codec;
  InspectReport& m_report;
};

void Classify(CommandUse& use) {
  // The name goes through WideText because the command tables look up wide text.
  WideText strName = WideText::FromUtf8(use.strName);
  use.strCategory = GetCommandCategory(strName).ToUtf8String();
  use.strAction = GetCommandAction(strName).ToUtf8String();
}

void SortCommands(std::vector<CommandUse>& vec) {
  std::sort(vec.begin(), vec.end(), [](const CommandUse& a, const CommandUse& b) {
    // Most used first, with ties broken by ascending name: counts 5 "b", 5 "a" and 9 "c" sort as
    // c, a, b. Unreadable rows with count -1 sort last.
    return a.nCount != b.nCount ? a.nCount > b.nCount : a.strName < b.strName;
  });
}

void ReadRunPeriods(sqlite3* pDb, Reader& reader, InspectReport& report) {
  SqliteStmt st = Prepare(pDb,
                          "SELECT id, RunPeriodId, ProcessId, MsgValue, StartEndFlg, DataTime "
                          "FROM RunPeriod ORDER BY id");
  if (!st) return;
  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    const int64_t nId = sqlite3_column_int64(st.get(), 0);
    const int64_t nRun = sqlite3_column_int64(st.get(), 1);
    const int64_t nPid = sqlite3_column_int64(st.get(), 2);
    // A non-zero StartEndFlg marks a start row; zero marks an end.
    const bool bStart = sqlite3_column_int64(st.get(), 4) != 0;
    const std::string strTime = Column(st.get(), 5);
    rapidjson::Document doc;
    // End rows are decoded too, and count among the values read, though only start rows use the
    // contents.
    const bool bDecoded = reader.Read("RunPeriod", nId, Column(st.get(), 3), doc);
    if (bStart) {
      RunPeriodRow row;
      row.nRunPeriodId = nRun;
      row.nProcessId = nPid;
      row.strStartTime = strTime;
      row.bDecoded = bDecoded;
      rapidjson::Document data;
      // Product fields are filled only from a decoded object; an undecodable start row is still
      // kept, with bDecoded false.
      if (bDecoded && MsgDataOf(doc, data)) {
        row.strProductName = JsonString(data, "ProductName");
        row.strProductVer = JsonString(data, "ProductVer");
        row.strProductLan = JsonString(data, "ProductLan");
        row.strLicenseType = JsonString(data, "LicenseType");
        row.strLicenseKey = JsonString(data, "LicenseKey");
      }
      report.vecRuns.push_back(std::move(row));
      continue;
    }
    // A run end closes the latest open run of the same period and process.
    auto it = std::find_if(report.vecRuns.rbegin(), report.vecRuns.rend(),
                           [&](const RunPeriodRow& r) {
                             return r.nRunPeriodId == nRun && r.nProcessId == nPid &&
                                    r.strEndTime.empty();
                           });
    if (it != report.vecRuns.rend()) {
      it->strEndTime = strTime;
    } else {
      // An end with no open start still gets a row, with an empty start time, so it is not lost.
      RunPeriodRow row;
      row.nRunPeriodId = nRun;
      row.nProcessId = nPid;
      row.strEndTime = strTime;
      report.vecRuns.push_back(std::move(row));
    }
  }
}

void ReadUsers(sqlite3* pDb, Reader& reader, InspectReport& report) {
  SqliteStmt st = Prepare(
      pDb, "SELECT id, RunPeriodId, ProcessId, MsgValue, DataTime FROM Users ORDER BY id");
  if (!st) return;
  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    UserRow row;
    const int64_t nId = sqlite3_column_int64(st.get(), 0);
    row.nRunPeriodId = sqlite3_column_int64(st.get(), 1);
    row.nProcessId = sqlite3_column_int64(st.get(), 2);
    row.strTime = Column(st.get(), 4);
    rapidjson::Document doc, data;
    row.bDecoded = reader.Read("Users", nId, Column(st.get(), 3), doc);
    if (row.bDecoded && MsgDataOf(doc, data)) {
      row.strUserId = JsonString(data, "UserId");
      row.strUserName = JsonString(data, "UserName");
      row.strUserAccount = JsonString(data, "UserAccount");
    }
    // Every row is kept, undecodable ones included.
    report.vecUsers.push_back(std::move(row));
  }
}

void ReadReports(sqlite3* pDb, Reader& reader, InspectReport& report) {
  SqliteStmt st = Prepare(
      pDb, "SELECT id, RunPeriodId, ProcessId, CommandName, MsgValue FROM Reports ORDER BY id");
  if (!st) return;
  // Keyed by (run period, process), so the usage comes out ordered by run and then process, not by
  // row id.
  std::map<std::pair<int64_t, int64_t>, ProcessUsage> mapUsage;
  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    const int64_t nId = sqlite3_column_int64(st.get(), 0);
    const int64_t nRun = sqlite3_column_int64(st.get(), 1);
    const int64_t nPid = sqlite3_column_int64(st.get(), 2);
    // The first row of a pair creates its entry.
    ProcessUsage& usage = mapUsage[{nRun, nPid}];
    usage.nRunPeriodId = nRun;
    usage.nProcessId = nPid;
    usage.strSource = "reports";
    CommandUse use;
    use.strName = Column(st.get(), 3);
    rapidjson::Document doc, data;
    if (reader.Read("Reports", nId, Column(st.get(), 4), doc) && MsgDataOf(doc, data)) {
      use.nCount = static_cast<int64_t>(JsonNumber(data, "UseCount", 0));
      use.dblShare = JsonNumber(data, "UseRate", 0);
      // The current hours are passed as the default, so a row without the figure keeps the value
      // of an earlier row; otherwise the last readable value wins.
      usage.dblHours = JsonNumber(data, "NoBreakDownTime", usage.dblHours);
      std::string strName = JsonString(data, "CommandName");
      // The name inside the value overrides the column only when it is not empty.
      if (!strName.empty()) use.strName = strName;
    } else {
      // Negative counts are left out of the category sums, which take only positive counts.
      use.nCount = -1;  // the row exists, its figures do not read
    }
    Classify(use);
    usage.vecCommands.push_back(std::move(use));
  }
  for (auto& [key, usage] : mapUsage) {
    SortCommands(usage.vecCommands);
    report.vecUsage.push_back(std::move(usage));
  }
}

// Counts the command records of run periods that have no Reports rows yet: the service
// writes those only when it closes the file.
void CountOperations(sqlite3* pDb, Reader& reader, InspectReport& report) {
  std::set<int64_t> setReported;
  // Skipping is by run period alone: a period with Reports rows for one process also skips the
  // Operations of its other processes.
  for (const ProcessUsage& u : report.vecUsage) setReported.insert(u.nRunPeriodId);
  SqliteStmt st = Prepare(pDb,
                          "SELECT id, RunPeriodId, ProcessId, MsgValue FROM Operations "
                          "WHERE CommandFlg = 0 ORDER BY id");
  if (!st) return;
  // (run period, process) -> command -> count, all names (the share counts them all).
  std::map<std::pair<int64_t, int64_t>, std::map<std::string, int64_t>> mapCounts;
  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    const int64_t nRun = sqlite3_column_int64(st.get(), 1);
    if (setReported.count(nRun)) continue;
    rapidjson::Document doc;
    if (!reader.Read("Operations", sqlite3_column_int64(st.get(), 0), Column(st.get(), 3),
                     doc)) {
      continue;
    }
    // Unreadable rows are skipped. Records with no name are counted under "", so they still enter
    // the total.
    ++mapCounts[{nRun, sqlite3_column_int64(st.get(), 2)}][CommandNameOf(doc)];
  }
  for (auto& [key, counts] : mapCounts) {
    ProcessUsage usage;
    usage.nRunPeriodId = key.first;
    usage.nProcessId = key.second;
    usage.strSource = "operations";
    int64_t nTotal = 0;
    for (auto& [name, n] : counts) nTotal += n;
    for (auto& [name, n] : counts) {
      // As the service's statistics: only commands its tables know get a row.
      if (name.empty() || !IsKnownCommand(WideText::FromUtf8(name))) continue;
      CommandUse use;
      use.strName = name;
      use.nCount = n;
      // The share is taken over all counted records, unknown and unnamed ones included. With 3
      // records of a known command and 1 unknown, the total is 4, the known command gets 75 and
      // the unknown one gets no row, so shares can sum below 100.
      use.dblShare = nTotal > 0 ? static_cast<double>(n) * 100.0 / nTotal : 0;
      Classify(use);
      usage.vecCommands.push_back(std::move(use));
    }
    SortCommands(usage.vecCommands);
    report.vecUsage.push_back(std::move(usage));
  }
}

void ReadFaults(sqlite3* pDb, Reader& reader, InspectReport& report) {
  SqliteStmt st = Prepare(
      pDb, "SELECT id, RunPeriodId, ProcessId, MsgValue, DataTime FROM Fault ORDER BY id");
  if (!st) return;
  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    CrashRow row;
    row.nId = sqlite3_column_int64(st.get(), 0);
    row.nRunPeriodId = sqlite3_column_int64(st.get(), 1);
    row.nProcessId = sqlite3_column_int64(st.get(), 2);
    row.strTime = Column(st.get(), 4);
    rapidjson::Document doc, data;
    row.bDecoded = reader.Read("Fault", row.nId, Column(st.get(), 3), doc);
    if (row.bDecoded && MsgDataOf(doc, data)) {
      row.strDrawing = JsonString(data, "DwgFileName");
      row.strDumpFile = JsonString(data, "DumpFileName");
      row.strLastOps = JsonString(data, "BreakDownLastOps");
      row.strLastCmd = JsonString(data, "BreakDownLastCmd");
      // -1 when the value has no NoBreakDownTime; an undecoded row keeps the struct's default.
      row.dblHours = JsonNumber(data, "NoBreakDownTime", -1);
    }
    report.vecCrashes.push_back(std::move(row));
  }
}

}  // namespace

bool CStoreInspector::Inspect(const std::string& strPath, InspectReport& report,
                              std::string& strError) const {
  // Reset first, so a failure returns a report holding at most the path and the row counts.
  report = InspectReport();
  report.strPath = strPath;
  sqlite3* pRaw = nullptr;
  // Without a create flag, a missing file fails to open instead of being created empty.
  const int nRc = sqlite3_open_v2(strPath.c_str(), &pRaw, SQLITE_OPEN_READONLY, nullptr);
  SqliteDb db(pRaw);  // closes even a handle whose open failed
  if (nRc != SQLITE_OK) {
    // The handle's message is used when there is a handle, otherwise the generic text of the
    // return code.
    strError = strPath + ": cannot open read-only: " +
               (pRaw ? sqlite3_errmsg(pRaw) : sqlite3_errstr(nRc));
    return false;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);

  // One snapshot for every query below.
  if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    strError = strPath + ": " + sqlite3_errmsg(db.get());
    return false;
  }
  std::set<std::string> setTables;
  {
    SqliteStmt st = Prepare(db.get(), "SELECT name FROM sqlite_master WHERE type = 'table'");
    if (!st) {
      strError = strPath + ": not a readable SQLite database: " + sqlite3_errmsg(db.get());
      return false;
    }
    while (sqlite3_step(st.get()) == SQLITE_ROW) setTables.insert(Column(st.get(), 0));
  }
  // Rows are counted only for the known tables that exist; a failed count leaves that table out of
  // mapRowCounts.
  static const char* const kTables[] = {"Version", "RunPeriod", "Users",
                                        "Operations", "Fault", "Reports"};
  for (const char* szTable : kTables) {
    if (!setTables.count(szTable)) continue;
    SqliteStmt st = Prepare(db.get(), (std::string("SELECT count(*) FROM ") + szTable).c_str());
    if (st && sqlite3_step(st.get()) == SQLITE_ROW) {
      report.mapRowCounts[szTable] = sqlite3_column_int64(st.get(), 0);
    }
  }
  // Checked after the counts, so even a file refused here carries its row counts in the report.
  if (!setTables.count("RunPeriod") || !setTables.count("Operations")) {
    strError = strPath + ": not a telemetry database (no RunPeriod and Operations tables)";
    return false;
  }
  if (setTables.count("Version")) {
    // Only the row with id 1 is read; without it, nSchemaVersion keeps its default.
    SqliteStmt st = Prepare(db.get(), "SELECT idVersion FROM Version WHERE id = 1");
    if (st && sqlite3_step(st.get()) == SQLITE_ROW) {
      report.nSchemaVersion = sqlite3_column_int64(st.get(), 0);
    }
  }

  Reader reader(m_codec, report);
  ReadRunPeriods(db.get(), reader, report);
  if (setTables.count("Users")) ReadUsers(db.get(), reader, report);
  // Reports must be read before CountOperations, which skips every run period that has Reports
  // rows.
  if (setTables.count("Reports")) ReadReports(db.get(), reader, report);
  CountOperations(db.get(), reader, report);
  if (setTables.count("Fault")) ReadFaults(db.get(), reader, report);
  {
    SqliteStmt st = Prepare(db.get(),
                            "SELECT substr(DataTime, 1, 13), count(*) FROM Operations "
                            "WHERE CommandFlg = 0 GROUP BY 1");
    while (st && sqlite3_step(st.get()) == SQLITE_ROW) {
      const std::string strHour = Column(st.get(), 0);
      // The first 13 characters form the "YYYY-MM-DD HH" key; a NULL or shorter DataTime gives a
      // key of another length and is dropped.
      if (strHour.size() == 13) report.mapCommandsPerHour[strHour] += sqlite3_column_int64(st.get(), 1);
    }
  }
  {
    SqliteStmt st = Prepare(db.get(),
                            "SELECT ProcessId, count(*) FROM Operations "
                            "WHERE CommandFlg = 0 GROUP BY 1");
    while (st && sqlite3_step(st.get()) == SQLITE_ROW) {
      // Keyed by process id alone, so the same pid in two run periods is summed into one figure.
      report.mapCommandsPerProcess[sqlite3_column_int64(st.get(), 0)] +=
          sqlite3_column_int64(st.get(), 1);
    }
  }
  // The result is ignored: nothing was written, and COMMIT only ends the read snapshot.
  sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);

  for (const ProcessUsage& u : report.vecUsage) {
    for (const CommandUse& c : u.vecCommands) {
      // Summed from the usage in memory after the transaction: unreadable rows (-1) and zero
      // counts are left out.
      if (c.nCount > 0) report.mapCategoryUse[c.strCategory][c.strAction] += c.nCount;
    }
  }
  return true;
}
