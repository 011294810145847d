#pragma once
// The privacy switches of the service: rewrites the JSON members that carry drawing paths
// and user names, wherever they appear in a text (an event record's "extra", a diagnostic
// log line that quotes a message), so that only file names and salted tokens remain.
#include <string>

#include "foundation/WideText.h"

// Immutable after construction, so any thread may use one object at the same time.
//
// What is rewritten, in any text holding JSON (whole or quoted inside a longer line; a JSON
// string that itself holds a JSON object or array is rewritten inside as well):
//  - blnPaths: the string values of "FileName", "DwgFileName" and "DumpFileName" become
//    the text after their last '/' or '\'; every other string value that is an absolute
//    path ("/...", "~/...", "\\...", "X:\..." or "X:/...") is cut the same way.
//  - blnUsers: the string values of "UserName" and "UserAccount" become UserToken of the
//    value. Empty values and values that are tokens already stay, so applying it twice
//    (a record built for upload, then logged) changes nothing more.
// Member names are matched exactly; values are compared and hashed after JSON unescaping,
// so equal names give equal tokens however they were escaped. Text that is not JSON passes
// through unchanged; an unterminated string ends the scan.
class CRedactor {
 public:
  CRedactor() = default;  // both switches off: Apply returns its input
  CRedactor(bool blnPaths, bool blnUsers, std::string strSalt);

  bool IsActive() const { return m_blnPaths || m_blnUsers; }
  bool RedactsPaths() const { return m_blnPaths; }
  bool RedactsUsers() const { return m_blnUsers; }

  WideText Apply(const WideText& strText) const;

  // "u-" followed by the first 16 lowercase hex digits of HMAC-SHA256(salt, UTF-8 name).
  static std::string UserToken(const std::string& strSalt, const std::string& strName);
  // The file name of a path: the text after its last '/' or '\' (all of it when none).
  static std::wstring FileNameOf(const std::wstring& strPath);
  static bool LooksLikeAbsolutePath(const std::wstring& strValue);
  // "u-" followed by exactly 16 lowercase hex digits.
  static bool IsUserToken(const std::wstring& strValue);
  // 32 random bytes as 64 lowercase hex digits (the per-installation salt); empty only when
  // neither OpenSSL nor the kernel can give random bytes.
  static std::string MakeSalt();

 private:
  // Rewrites the JSON strings of strIn; nDepth bounds the recursion into strings that hold
  // JSON (a peer can nest them).
  std::wstring Rewrite(const std::wstring& strIn, int nDepth) const;
  // The new value of one unescaped string, or false when it stays.
  bool RewriteValue(const std::wstring& strMember, const std::wstring& strValue, int nDepth,
                    std::wstring& strOut) const;

  bool m_blnPaths = false;
  bool m_blnUsers = false;
  std::string m_strSalt;
};
