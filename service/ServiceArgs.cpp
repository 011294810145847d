// The start-up argument string.
#include "service/ServiceArgs.h"

#include <cstring>
#include <cwchar>

CommandLine ClassifyCommandLine(int argc, const char* const* argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return CommandLine::kHelp;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return CommandLine::kVersion;
  // "--help" or "--version" alongside other words ends up here as a bad option. An empty word has
  // '\0' first and is not an option.
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') return CommandLine::kBadOption;
  }
  return CommandLine::kService;
}

WideText JoinArguments(int argc, char** argv) {
  WideText strJoined;
  for (int i = 1; i < argc; ++i) {
    AppendLocal8Bit(strJoined, argv[i]);
    // A blank goes only between words, so nothing trails the last one, but an empty word still
    // gets its blank.
    if (i + 1 < argc) strJoined += L" ";
  }
  return strJoined;
}

ServiceArgs ParseServiceArgs(const WideText& strArgs) {
  ServiceArgs args;
  const std::wstring& str = strArgs.str();
  const size_t nBegin = str.find_first_not_of(L' ');
  // A text of nothing but blanks yields the defaults; because a non-blank exists past this point,
  // nEnd is never below nBegin.
  if (nBegin == std::wstring::npos) return args;
  const size_t nEnd = str.find_last_not_of(L' ');
  const std::wstring strTrimmed = str.substr(nBegin, nEnd - nBegin + 1);

  TextList vecFields;
  size_t nPos = 0;
  // Example: "a;;b;c;" gives "a", "", "b", "c". The final separator leaves nPos at the size, so
  // the loop ends without an empty field.
  while (nPos < strTrimmed.size()) {
    const size_t nSep = strTrimmed.find(L';', nPos);
    if (nSep == std::wstring::npos) {
      vecFields.emplace_back(strTrimmed.substr(nPos));
      break;
    }
    vecFields.emplace_back(strTrimmed.substr(nPos, nSep - nPos));
    nPos = nSep + 1;
  }
  if (vecFields.size() < 4) return args;

  args.strRootFolder = vecFields[0];
  args.strProductKey = vecFields[1];
  // Reads like atoi: leading blanks and a sign, trailing text ignored.
  args.blnUpload = wcstol(vecFields[2].c_str(), nullptr, 10) == 1;
  args.strAppTag = vecFields[3];
  // Fields past the sixth are ignored.
  if (vecFields.size() >= 5) args.strSubFolder1 = vecFields[4];
  if (vecFields.size() >= 6) args.strSubFolder2 = vecFields[5];
  return args;
}

WideText BuildDbFolder(const WideText& strDataDir, const ServiceArgs& args) {
  WideText strFolder = strDataDir;
  // Example: root "R", empty product key and sub-folder "S" give strDataDir + "/R/Logs/S".
  if (!args.strRootFolder.empty()) strFolder += WideText(L"/") + args.strRootFolder;
  if (!args.strProductKey.empty()) strFolder += WideText(L"/") + args.strProductKey;
  strFolder += L"/Logs";
  if (!args.strSubFolder1.empty()) strFolder += WideText(L"/") + args.strSubFolder1;
  if (!args.strSubFolder2.empty()) strFolder += WideText(L"/") + args.strSubFolder2;
  return strFolder;
}

namespace {

bool HasParentStep(const WideText& strField) {
  const std::wstring& str = strField.str();
  size_t nPos = 0;
  // The test is <= so that the segment after a trailing "/" or an empty string is still checked.
  // The comparison matches only a segment that is exactly "..", so "a/../b" is caught and "a..b"
  // is not.
  while (nPos <= str.size()) {
    size_t nSep = str.find(L'/', nPos);
    if (nSep == std::wstring::npos) nSep = str.size();
    if (str.compare(nPos, nSep - nPos, L"..") == 0) return true;
    nPos = nSep + 1;
  }
  return false;
}

}  // namespace

bool AreFolderFieldsSafe(const ServiceArgs& args) {
  return !HasParentStep(args.strRootFolder) && !HasParentStep(args.strProductKey) &&
         !HasParentStep(args.strSubFolder1) && !HasParentStep(args.strSubFolder2);
}
