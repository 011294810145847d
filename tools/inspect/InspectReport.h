#pragma once
// What the inspector found in one telemetry database, ready for the text, JSON and HTML
// writers. Texts are UTF-8 as stored; times are the rows' "DataTime" (local time).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct RunPeriodRow {
  int64_t nRunPeriodId = 0;
  int64_t nProcessId = 0;
  std::string strProductName, strProductVer, strProductLan, strLicenseType, strLicenseKey;
  std::string strStartTime;  // the run-start row; empty when there is none
  std::string strEndTime;    // the run-end row; empty while the run goes on
  bool bDecoded = true;      // false when the run-start value did not decode
};

struct UserRow {
  int64_t nRunPeriodId = 0, nProcessId = 0;
  std::string strUserId, strUserName, strUserAccount, strTime;
  bool bDecoded = true;
};

struct CommandUse {
  std::string strName;
  int64_t nCount = 0;
  double dblShare = 0;  // percent of the process's counted commands (unknown ones included)
  std::string strCategory, strAction;
};

// One process's command usage in one run period.
struct ProcessUsage {
  int64_t nRunPeriodId = 0, nProcessId = 0;
  // "reports": the rows the service wrote when it closed the file; "operations": counted
  // here from the command records because the period has no Reports rows yet (live file).
  std::string strSource;
  double dblHours = -1;  // "NoBreakDownTime" of the Reports rows; -1 when unknown
  std::vector<CommandUse> vecCommands;  // most used first, then by name
};

struct CrashRow {
  int64_t nId = 0, nRunPeriodId = 0, nProcessId = 0;
  std::string strTime, strDrawing, strDumpFile, strLastOps, strLastCmd;
  double dblHours = -1;  // "NoBreakDownTime"; -1 when absent
  bool bDecoded = true;
};

// A stored value that could not be read, named by table and row id.
struct ValueProblem {
  std::string strTable;
  int64_t nRowId = 0;
  std::string strWhat;
};

struct InspectReport {
  std::string strPath;
  std::map<std::string, int64_t> mapRowCounts;  // table -> rows; absent tables left out
  int64_t nSchemaVersion = -1;
  int64_t nValuesRead = 0;
  int64_t nValuesUndecodable = 0;  // did not decrypt, or decrypted to non-UTF-8
  int64_t nValuesNotJson = 0;      // decoded, but not a JSON object
  std::vector<RunPeriodRow> vecRuns;
  std::vector<UserRow> vecUsers;
  std::vector<ProcessUsage> vecUsage;
  std::vector<CrashRow> vecCrashes;
  std::vector<ValueProblem> vecProblems;  // the first kMaxProblemsListed of them
  // Command uses summed over every process, by category then action (empty names for
  // commands the tables do not know).
  std::map<std::string, std::map<std::string, int64_t>> mapCategoryUse;
  // Command records (Operations rows of begun commands) per local hour "YYYY-MM-DD HH",
  // from the rows' stored time; nothing needs decoding for it.
  std::map<std::string, int64_t> mapCommandsPerHour;
  // The same command records per process id (no decoding either).
  std::map<int64_t, int64_t> mapCommandsPerProcess;
};

constexpr size_t kMaxProblemsListed = 50;
