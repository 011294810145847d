#pragma once
// The privacy filter: rewrites what leaves the machine so that, with "RedactPaths", no path
// but its last component and, with "RedactUsers", no user name, account, login, home
// folder or host name remains. One scanner over JSON text serves the upload payload (just
// before it is encrypted) and the diagnostic log's lines.
#include <memory>
#include <string>
#include <vector>

#include "cipher/RedactionMemory.h"
#include "foundation/WideText.h"

// Const operations may run on any thread at the same time; the memory is shared and
// thread-safe.
//
// Where the filter looks. FilterPayload takes the upload payload: a JSON array of event
// records (or one record). A record's own members (type, category, action, label,
// product, version, language, session, time, device facts, "dumpGzipData"...) are never
// touched, except "deviceName", which becomes HostToken under blnUsers. Everything inside
// "extra" is the host's: every string there, at any depth, inside arrays, and inside
// strings that themselves hold JSON (to kMaxNesting levels) goes through the rules below;
// text in "extra" that is not JSON at all is treated as one free text. Apply takes any text
// (a log line) and treats all of it as the host's.
//
// The rules for one string value, by the member it belongs to (names compared without
// case; a member's claim covers everything below it):
//  - a user member (UserName, UserAccount, Email, Mail, Login, LoginName, Account, HomeDir,
//    Owner, Author), blnUsers: the whole value becomes UserToken, unless it is a token
//    this filter made (a value merely shaped like one is tokenised again);
//  - "deviceName", blnUsers: HostToken of the whole value, the same exception;
//  - a path member (FileName, DwgFileName, DumpFileName), blnPaths: its last component;
//  - any other value: with blnPaths every path-like run in it is cut to its last
//    component (CutPathRuns); then with blnUsers every name the memory holds is replaced
//    by its token (ReplaceNames) in any spelling (the match key of cipher/NameMatcher.h:
//    NFKC, full case folding, accents and format characters aside) wherever no letter
//    touches it (digits do not bind: "lea2024.dwg" holds "lea"). A value that still holds
//    "\uXXXX" escapes or percent-encoding as text is judged decoded as well, and sent
//    decoded when that form holds a path or a name.
// A record's own member names are never rewritten; the host's member names (inside
// "extra", and anywhere in a log line) are free text like a value, while the claims of
// the rules above follow the name as written. Values are compared and hashed after JSON
// unescaping.
class CRedactor {
 public:
  static constexpr int kMaxNesting = 4;

  CRedactor() = default;  // both switches off: every text passes unchanged
  // Without a memory the redactor keeps one of its own (no names; the tokens it makes).
  CRedactor(bool blnPaths, bool blnUsers, std::string strSalt,
            std::shared_ptr<CRedactionMemory> pMemory = nullptr);

  bool IsActive() const { return m_blnPaths || m_blnUsers; }
  bool RedactsPaths() const { return m_blnPaths; }
  bool RedactsUsers() const { return m_blnUsers; }
  CRedactionMemory& Memory() const { return *m_pMemory; }

  // The upload payload (UTF-8). False when nothing changed (strOut is then untouched, so a
  // switched-off filter costs no copy and sends exactly the input).
  bool FilterPayload(const std::string& strPayload, std::string& strOut) const;
  // Any text, all of it the host's (a diagnostic log line).
  WideText Apply(const WideText& strText) const;

  // The string values under user members anywhere in a JSON text (a stored message), in
  // order: what the memory is to learn from it.
  static std::vector<std::wstring> CollectUserValues(const WideText& strText);

  // "u-" and the first 16 lowercase hex digits of HMAC-SHA256(salt, UTF-8 of the name
  // folded to small letters), so a name gives the same token in any case.
  static std::string UserToken(const std::string& strSalt, const std::string& strName);
  // The same with "h-", for host names.
  static std::string HostToken(const std::string& strSalt, const std::string& strName);
  // The text after the last '/' or '\' (all of it when none).
  static std::wstring FileNameOf(const std::wstring& strPath);
  // Every path-like run in free text cut to its last component: drive paths ("C:\", "C:/"),
  // drive-relative paths with a folder ("D:Folder\a.dwg"), network paths with either slash
  // ("\\srv\share", "//srv/share"), "file:" URLs, "~/..." and "~account/...", and POSIX
  // paths of at least two components ("/a/b"). A run may hold spaces (a
  // folder "My Plans"); it ends at a character no file name holds ('"', '<', '>', '|',
  // '*', '?', control characters), before a blank that starts another path, or before a
  // component of more than kMaxRunSpaces blanks (prose, not a folder).
  static std::wstring CutPathRuns(const std::wstring& strText);
  static constexpr int kMaxRunSpaces = 3;
  // "u-" followed by exactly 16 lowercase hex digits.
  static bool IsUserToken(const std::wstring& strValue);
  // 32 random bytes as 64 lowercase hex digits (the per-installation salt); empty only when
  // neither OpenSSL nor the kernel can give random bytes.
  static std::string MakeSalt();

  // The claim a member puts on its value (see the class comment); public for the scanner.
  enum class Claim { kOwn, kSkip, kHost, kUser, kPath, kDevice, kCollect };

 private:
  friend class CRedactScanner;
  // The new text of one unescaped string value under claim, or false when it stays.
  bool RewriteValue(Claim claim, const std::wstring& strValue, int nDepth,
                    const CRedactionMemory::Snapshot& names, std::wstring& strOut) const;
  // Free text under the host's claim: paths, then names, in the text as written and, when
  // it holds escapes or percent-encoding, decoded.
  std::wstring RewriteFreeText(const std::wstring& strText,
                               const CRedactionMemory::Snapshot& names) const;
  std::wstring RewritePlainText(const std::wstring& strText,
                                const CRedactionMemory::Snapshot& names) const;
  std::wstring ReplaceNames(const std::wstring& strText,
                            const CRedactionMemory::Snapshot& names) const;
  std::string MakeToken(CRedactionMemory::Kind kind, const std::wstring& strFolded) const;

  bool m_blnPaths = false;
  bool m_blnUsers = false;
  std::string m_strSalt;
  std::shared_ptr<CRedactionMemory> m_pMemory = std::make_shared<CRedactionMemory>();
};
