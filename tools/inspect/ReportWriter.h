#pragma once
// The three views of an inspection: aligned text tables for people, one JSON document
// for machines, and a self-contained HTML page (inline CSS and SVG, no external assets).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/inspect/FolderInspector.h"
#include "tools/inspect/InspectReport.h"

// szOpenEnd: what the End column shows for a run without an end row in this file.
std::string RenderText(const InspectReport& report, const char* szOpenEnd = "(running)");
// {"databases":[...]}: one object per inspected file, in the order given.
std::string RenderJson(const std::vector<InspectReport>& vecReports);
// One page: the chart of command use by category summed over every file, then each
// file's tables.
// szOpenEnd as for RenderText.
std::string RenderHtml(const std::vector<InspectReport>& vecReports,
                       const char* szOpenEnd = "(running)");

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string HtmlEscape(const std::string& strText);

// ---- a whole database folder ----
// Text: the files with their delivery state, runs joined across files, crashes with their
// dump archives, command records per hour, then each file's own tables. Every heading
// says what its numbers are.
std::string RenderFolderText(const FolderReport& report);
// {"folder":..,"files":[..],"runs":[..],"crashes":[..],"commandsPerHour":[..],
//  "dumpArchives":[..],"databases":[..]}.
std::string RenderFolderJson(const FolderReport& report);
// The service's "MaxDiskUsage" when its configuration sets none (256 MiB).
constexpr int64_t kReportDefaultDiskBudget = 268435456;

// What the folder page shows beyond the files themselves.
struct FolderHtmlOptions {
  std::string strStatusJson;   // the folder's status.json; empty: none could be read
  std::string strStatusError;  // why not, when empty
  int64_t tGenerated = 0;      // unix seconds the page is made at; 0: now
  int64_t nDiskBudget = 0;     // "MaxDiskUsage" of --config; 0: the service's default
  // "RedactUsers" is on: user names and accounts are shown as the salted tokens the
  // service uploads (under strSalt, the installation's "RedactSalt"; empty: a salt made
  // for this page, so the tokens hide the names but match nothing uploaded).
  bool bUserTokens = false;
  std::string strSalt;
  // Files the service set aside as unreadable ("*.unreadable" in the folder).
  std::vector<std::string> vecUnreadableFiles;
};

// One self-contained page for the whole folder: the service's status, totals, commands
// and crashes over a continuous time axis, use per product and per user, the runs (named
// by product and start), the crashes, each file's delivery outcome, the use by category,
// then each file's own tables. Every empty section says "none".
std::string RenderFolderHtml(const FolderReport& report,
                             const FolderHtmlOptions& options = FolderHtmlOptions());

// One bar of the time chart.
struct TimeBucket {
  int64_t tStart = 0;  // local wall-clock label of its start, counted as UTC seconds
  int64_t nCommands = 0;
  int64_t nCrashes = 0;
};
// Buckets from the first to the last record with nothing left out (empty ones are 0).
struct TimeAxis {
  enum class Unit { kHour, kDay, kWeek };
  Unit unit = Unit::kHour;
  std::vector<TimeBucket> vecBuckets;
};
// Spans up to kMaxHourlySpanHours get one bucket per hour, up to kMaxDailySpanDays one per
// day, longer ones one per week (starting Mondays); at most kMaxTimeBuckets are made.
// Keys are "YYYY-MM-DD HH" (local time as stored); other keys are skipped.
TimeAxis BuildTimeAxis(const std::map<std::string, int64_t>& mapCommandsPerHour,
                       const std::map<std::string, int64_t>& mapCrashesPerHour);
constexpr int64_t kMaxHourlySpanHours = 72;
constexpr int64_t kMaxDailySpanDays = 180;
constexpr size_t kMaxTimeBuckets = 1000;
// The chart (inline SVG): a bar of commands per bucket, a mark above it where crashes
// were, a value axis, and a time axis labelled with times and dates (not bucket keys).
std::string SvgActivityOverTime(const TimeAxis& axis);
// The chart of command records alone.
std::string SvgCommandsPerHour(const std::map<std::string, int64_t>& mapPerHour);
