#pragma once
// What the privacy filter remembers: the user names and accounts it has seen (the most
// recent kMaxNames of them, kept across restarts in the database folder, encrypted with
// the store's key), the local user's login names and home folders, the host name, and the
// tokens it made in this run (so a token it made is never taken for a name).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cipher/NameMatcher.h"
#include "foundation/Mutex.h"

// Case folding of one code point for tokens and member names: ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic capitals become small letters; every other code point
// stays. One code point in, one out. Names are matched in text through their match key
// (cipher/NameMatcher.h), which is wider; tokens keep this folding so they never change.
wchar_t FoldChar(wchar_t ch);
std::wstring FoldCase(const std::wstring& strText);
// A letter or digit of an alphabetic script (ASCII, Latin, Greek, Cyrillic): what a path
// must not follow directly to start there.
bool IsWordChar(wchar_t ch);

// Thread-safe: any thread may note, ask and take snapshots at the same time. Noting takes
// one short lock and never waits for a snapshot being built, so the event loop may note.
// Bounds: values longer than kMaxValueChars are not kept; the learned names are the most
// recent kMaxNames (noting a kept name again makes it recent); the local user's and the
// host's names (kMaxPinned at most) are never dropped; at most kMaxTokens tokens are kept.
class CRedactionMemory {
 public:
  static constexpr size_t kMaxValueChars = 256;
  static constexpr size_t kMaxNames = 4096;
  static constexpr size_t kMaxPinned = 64;
  static constexpr size_t kMaxTokens = 65536;
  // Names whose match key is shorter are never searched inside other texts, only matched
  // as a whole value.
  static constexpr size_t kMinSearchChars = 3;
  // A snapshot searches the names learned since the large automaton was built with a small
  // one; past this many the large one is built again. Noting N names one by one, each
  // followed by a snapshot, so costs about N * 2 * kMaxRecentNames names' worth of building.
  static constexpr size_t kMaxRecentNames = 64;
  // The file in the database folder that keeps the names across restarts.
  static constexpr const char* kFileName = "redaction.names";
  // A larger file is not read (the bounds above keep a real one far below).
  static constexpr int64_t kMaxFileBytes = 8 << 20;
  // Saves after a change are at least this far apart.
  static constexpr std::chrono::milliseconds kSaveInterval{1000};

  enum class Kind {
    kUser,  // a user name, account or login: replaced by its "u-" token
    kHome,  // a home folder: replaced by its "u-" token where a path starts with it
    kHost,  // the host name: replaced by its "h-" token
  };
  struct Name {
    std::wstring strFolded;  // FoldCase of the name: what its token is made from
    Kind kind;
  };
  // Names and the automaton over their keys; pattern i of matcher is vecNames[i].
  struct Bank {
    explicit Bank(std::vector<Name> vecNamesIn);
    std::vector<Name> vecNames;
    CNameMatcher matcher;
  };
  // The names at one moment. pBase may still hold names dropped since it was built (they
  // stay masked a while longer); every kept name is in pBase or pRecent.
  struct Snapshot {
    std::shared_ptr<const Bank> pBase;
    std::shared_ptr<const Bank> pRecent;
    std::map<std::wstring, Name> mapShortUsers;  // by match key: user values too short to search
  };

  enum class LoadResult {
    kLoaded,      // the names were read (and are now known)
    kMissing,     // no file: a first start
    kNotRegular,  // a symlink, FIFO, folder or device under the name: not opened, not read
    kCorrupt,     // does not decrypt under the key, or not this file's format, or too large
    kIoError,     // open or read failed otherwise
  };
  static const char* LoadResultText(LoadResult result);

  CRedactionMemory() = default;
  ~CRedactionMemory();  // stops saving (see StopSaving)
  CRedactionMemory(const CRedactionMemory&) = delete;
  CRedactionMemory& operator=(const CRedactionMemory&) = delete;

  // One value seen under a user member. An account "DOMAIN\name" or "DOMAIN/name" and an
  // address "name@domain" also give their name part; a full name ("Given Family",
  // "Family, Given") also gives each of its words.
  void NoteUserValue(const std::wstring& strValue);
  void NoteHomeFolder(const std::wstring& strPath);
  void NoteHostName(const std::wstring& strName);
  // The login name and home folder of the account this process runs as (the password
  // database, $HOME, $USER, $LOGNAME). Never dropped.
  void NoteLocalUser();

  void NoteMadeToken(const std::string& strToken);
  bool IsMadeToken(const std::wstring& strValue) const;

  // The names as they are now; the same object until the names change. Builds what
  // changed (never under the lock that noting takes), so not for the event loop.
  std::shared_ptr<const Snapshot> GetSnapshot() const;
  // Every name kept, oldest first (the never-dropped ones before the learned ones).
  std::vector<Name> GetNames() const;
  // Counts every change of the kept set of names.
  uint64_t GetGeneration() const;

  // ---- across restarts ----
  // Adds the names of the file at strPath, encrypted under strKey (the store key, UTF-8).
  // The file is opened without following a symlink and without blocking, and read only
  // when it is a regular file of at most kMaxFileBytes. strError: why, for the log.
  LoadResult Load(const std::string& strPath, const std::string& strKey, std::string& strError);
  // Writes every kept name to strPath, encrypted under strKey, replacing the file at once
  // (a temporary file created anew beside it, flushed, renamed). False with strError.
  // Any thread but the event loop's; saves of one path must not overlap (StartSaving's
  // thread is the only saver while it runs).
  bool Save(const std::string& strPath, const std::string& strKey, std::string& strError) const;

  // Starts the saver thread: after each change of the names it saves to strPath, at most
  // once per kSaveInterval; fnLog (may be null) gets a line per failed save. False when it
  // runs already. The memory owns the thread.
  bool StartSaving(std::string strPath, std::string strKey,
                   std::function<void(const std::string&)> fnLog);
  // Saves what changed since the last save, then stops and joins the saver thread. Any
  // thread but the saver; a no-op when it does not run.
  void StopSaving();

 private:
  using NameKey = std::pair<std::wstring, Kind>;
  struct Entry {
    std::wstring strKey;  // the match key
    bool blnPinned = false;
    uint64_t nSeq = 0;  // when last noted (learned names)
  };
  void Add(std::wstring strFolded, Kind kind, bool blnPinned) EXCLUDES(m_mutex);
  void NoteUserValue(const std::wstring& strValue, bool blnPinned);
  void SaverLoop();
  std::string Serialize() const;

  mutable CMutex m_mutex;
  std::map<NameKey, Entry> m_mapNames GUARDED_BY(m_mutex);
  std::map<uint64_t, NameKey> m_mapRecency GUARDED_BY(m_mutex);  // learned names, oldest first
  std::map<std::wstring, Name> m_mapShortUsers GUARDED_BY(m_mutex);
  size_t m_nPinned GUARDED_BY(m_mutex) = 0;
  uint64_t m_nSeq GUARDED_BY(m_mutex) = 0;
  uint64_t m_nGeneration GUARDED_BY(m_mutex) = 0;
  mutable std::vector<NameKey> m_vecSinceBase GUARDED_BY(m_mutex);  // added since the base was built
  std::unordered_set<std::wstring> m_setMadeTokens GUARDED_BY(m_mutex);
  mutable std::shared_ptr<const Bank> m_pBase GUARDED_BY(m_mutex);
  mutable std::shared_ptr<const Snapshot> m_pSnapshot GUARDED_BY(m_mutex);
  mutable uint64_t m_nSnapshotGeneration GUARDED_BY(m_mutex) = 0;
  // One builder at a time; held while building, without m_mutex.
  mutable CMutex m_mutexBuild ACQUIRED_BEFORE(m_mutex);

  // The saver thread's state.
  CCondVar m_condSave;  // signalled on a change and on StopSaving
  std::string m_strSavePath GUARDED_BY(m_mutex);
  std::string m_strSaveKey GUARDED_BY(m_mutex);
  std::function<void(const std::string&)> m_fnSaveLog GUARDED_BY(m_mutex);
  bool m_blnSaving GUARDED_BY(m_mutex) = false;
  bool m_blnStopSaving GUARDED_BY(m_mutex) = false;
  uint64_t m_nSavedGeneration GUARDED_BY(m_mutex) = 0;
  std::thread m_hSaver;  // started by StartSaving, joined by StopSaving
};
