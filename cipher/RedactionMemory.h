#pragma once
// What the privacy filter remembers for the life of the process, in memory only: the user
// names and accounts it has seen, the local user's login names and home folders, the host
// name, and the tokens it made (so a token it made is never taken for a name).
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/Mutex.h"

// Case folding of one code point for comparisons and tokens: ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic capitals become small letters; every other code point
// stays. One code point in, one out, so folded and unfolded texts index alike.
wchar_t FoldChar(wchar_t ch);
std::wstring FoldCase(const std::wstring& strText);
// A letter or digit of an alphabetic script (ASCII, Latin, Greek, Cyrillic): the characters
// that a name occurrence must not touch on either side. Ideographs and other scripts count
// as boundaries, so a name in such a script is found wherever it stands.
bool IsWordChar(wchar_t ch);

// Thread-safe: any thread may note, ask and take snapshots at the same time.
// Bounds: values longer than kMaxValueChars are not kept, and at most kMaxNames names and
// kMaxTokens tokens are kept; beyond the bound new ones are not remembered (the member-
// based rules still apply to them).
class CRedactionMemory {
 public:
  static constexpr size_t kMaxValueChars = 256;
  static constexpr size_t kMaxNames = 16384;
  static constexpr size_t kMaxTokens = 65536;
  // Shorter values are never searched inside other texts, only matched as a whole value.
  static constexpr size_t kMinSearchChars = 3;

  enum class Kind {
    kUser,  // a user name, account or login: replaced by its "u-" token
    kHome,  // a home folder: replaced by its "u-" token where a path starts with it
    kHost,  // the host name: replaced by its "h-" token
  };
  struct Name {
    std::wstring strFolded;
    Kind kind;
  };
  // The names at one moment: searchable ones longest first, short ones as whole values.
  struct Snapshot {
    std::vector<Name> vecSearch;
    // The indexes into vecSearch of the names that start with a folded character, in
    // vecSearch's order: a search looks only at the names that can match where it stands.
    std::unordered_map<wchar_t, std::vector<size_t>> mapByFirst;
    std::set<std::wstring> setShortUsers;  // folded user values under kMinSearchChars
  };

  CRedactionMemory() = default;
  CRedactionMemory(const CRedactionMemory&) = delete;
  CRedactionMemory& operator=(const CRedactionMemory&) = delete;

  // One value seen under a user member. An account "DOMAIN\name" or "DOMAIN/name" and an
  // address "name@domain" also give their name part.
  void NoteUserValue(const std::wstring& strValue);
  void NoteHomeFolder(const std::wstring& strPath);
  void NoteHostName(const std::wstring& strName);
  // The login name and home folder of the account this process runs as (the password
  // database, $HOME, $USER, $LOGNAME).
  void NoteLocalUser();

  void NoteMadeToken(const std::string& strToken);
  bool IsMadeToken(const std::wstring& strValue) const;

  // The names as they are now; the same object until a name is added.
  std::shared_ptr<const Snapshot> GetSnapshot() const;

 private:
  void Add(std::wstring strFolded, Kind kind) EXCLUDES(m_mutex);

  mutable CMutex m_mutex;
  std::set<std::pair<std::wstring, Kind>> m_setNames GUARDED_BY(m_mutex);
  std::unordered_set<std::wstring> m_setMadeTokens GUARDED_BY(m_mutex);
  mutable std::shared_ptr<const Snapshot> m_pSnapshot GUARDED_BY(m_mutex);  // null: rebuild
};
