#pragma once
// The start-up argument string: ";"-separated root folder, product key, upload allowed,
// application tag and two optional folder levels; and the database folder built from it.
#include "foundation/WideText.h"

struct ServiceArgs {
  WideText strRootFolder;        // field 1
  WideText strProductKey;        // field 2
  bool blnUpload = false;        // field 3 reads as the decimal integer 1
  WideText strAppTag = L"KxQi";  // field 4
  WideText strSubFolder1;        // field 5 (optional)
  WideText strSubFolder2;        // field 6 (optional)
};

// What the command line asks for, decided before anything else runs.
enum class CommandLine {
  kService,     // an argument string (possibly empty): start the service with it
  kHelp,        // "--help" as the only argument
  kVersion,     // "--version" as the only argument
  kBadOption,   // a word that starts with "-" and is none of the above: usage, status 2
};
// Any word starting with "-" is taken as an option: "-h", "--HELP", "--help x" and
// "--version=1" are mistaken options, never an argument string whose fields would create
// folders named after them. Every other command line is an argument string as before.
CommandLine ClassifyCommandLine(int argc, const char* const* argv);

// The argv words after the program name, each decoded from the local 8-bit encoding,
// joined with single blanks.
WideText JoinArguments(int argc, char** argv);

// Trims blanks (U+0020 only) at both ends and splits at every ";" like a line reader:
// empty fields between separators count, a separator at the very end adds no field. With
// fewer than four fields every member keeps its default.
ServiceArgs ParseServiceArgs(const WideText& strArgs);

// strDataDir, then "/" and each non-empty level of root folder and product key, "/Logs",
// then "/" and each non-empty sub-folder.
WideText BuildDbFolder(const WideText& strDataDir, const ServiceArgs& args);

// False when a folder field (root folder, product key, either sub-folder) is ".." or holds a
// ".." component between "/" separators: the database folder must stay below the data
// location. The entry routine then answers "param error.", as for missing arguments.
bool AreFolderFieldsSafe(const ServiceArgs& args);
