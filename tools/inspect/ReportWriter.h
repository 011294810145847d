#pragma once
// The three views of an inspection: aligned text tables for people, one JSON document
// for machines, and a self-contained HTML page (inline CSS and SVG, no external assets).
#include <string>
#include <vector>

#include "tools/inspect/InspectReport.h"

std::string RenderText(const InspectReport& report);
// {"databases":[...]}: one object per inspected file, in the order given.
std::string RenderJson(const std::vector<InspectReport>& vecReports);
// One page: the chart of command use by category summed over every file, then each
// file's tables.
std::string RenderHtml(const std::vector<InspectReport>& vecReports);

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string HtmlEscape(const std::string& strText);
