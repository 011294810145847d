#pragma once
// The three views of an inspection: aligned text tables for people, one JSON document
// for machines, and a self-contained HTML page (inline CSS and SVG, no external assets).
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
// One page: the files and their delivery state, a chart of command records per hour over
// time (inline SVG), the joined runs, the crashes, then each file's tables.
std::string RenderFolderHtml(const FolderReport& report);
// Vertical bars, one per hour from the first to the last hour with records (hours without
// records are bars of 0); more than kMaxHourBars hours are summed per day instead.
std::string SvgCommandsPerHour(const std::map<std::string, int64_t>& mapPerHour);
constexpr size_t kMaxHourBars = 24 * 31;
