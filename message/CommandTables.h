#pragma once
// The built-in command tables that classify every command the user ran (category, action,
// label) and decide which commands the usage statistics keep.
#include <map>
#include <string>

#include "foundation/WideText.h"

// Keys compare code point by code point: exact and case-sensitive.
using CommandTable = std::map<WideText, WideText>;

// Command name -> action: "drawCommand" (41), "editCommand" (259) or "annotation" (57).
extern const CommandTable CommandActionTable;
// Action or system command name -> category (11 rows).
extern const CommandTable ActionCategoryTable;

// Both tables are filled during static initialisation and read-only afterwards, so the
// lookups may run on any thread without a lock. Static initialisers of other files must
// not call them.

// The action of a listed command; a key of ActionCategoryTable gives itself; else empty.
WideText GetCommandAction(const WideText& strName);
// The category of the command's action (or of the name itself); empty when unknown.
WideText GetCommandCategory(const WideText& strName);
// Empty for a name only ActionCategoryTable knows; the name itself otherwise.
WideText GetCommandLabel(const WideText& strName);
// The name is a key of either table.
bool IsKnownCommand(const WideText& strName);
// The UTF-8 form (decoded with the local 8-bit encoding first).
bool IsKnownCommand(const std::string& strNameUtf8);
