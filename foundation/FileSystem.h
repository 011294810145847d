#pragma once
// Folder and path operations of the service: a find-first/find-next folder listing, the
// folder and existence tests, folder creation with missing parents, tree copying and the
// split of a path into folder and name. Paths accept '/' and '\' as separators; '\' is
// turned into '/' before any system call, which receives the local 8-bit form.
// Nothing here throws or keeps shared state; failures are results (false, -1, empty text).
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/WideText.h"

// FindEntry::nAttributes values.
constexpr uint32_t kFindAttrFolder = 16;  // type code with the value-4 bit set: folders
                                          // ("." and ".." too), block devices, sockets
constexpr uint32_t kFindAttrLink = 64;    // symbolic link

// The record a listing fills, one entry at a time.
struct FindEntry {
  uint32_t nAttributes;  // kFindAttrFolder, kFindAttrLink or 0
  int64_t nChangeTime;   // status change, seconds since 1970-01-01 UTC; 0 when stat failed
  int64_t nAccessTime;   // last access; 0 when stat failed
  int64_t nWriteTime;    // last modification; 0 when stat failed
  int64_t nSize;         // bytes (of the link target for a link); 0 when stat failed
  char szName[260];      // entry name, at most 259 bytes, zero-terminated
  uint64_t nInode;       // file serial number
  char szFolder[1024];   // the listed folder exactly as passed in; empty when 1024+ bytes
};

// A listing handle: a small positive number naming an open listing, or kInvalidFindHandle.
// Handles are looked up in a table, so a stale or made-up handle is simply invalid.
using FindHandle = intptr_t;
constexpr FindHandle kInvalidFindHandle = -1;

// Opens szFolder for listing and reads its first entry into *pEntry. A null or empty path,
// a null record, or a folder that cannot be opened (or yields no entry) gives
// kInvalidFindHandle. The times and size come from stat of szFolder + "/" + name, and are
// 0 when that fails or the folder is too long for the record. Close with FindClose.
FindHandle FindFirstEntry(const char* szFolder, FindEntry* pEntry);
// Clears *pEntry and reads the next entry into it: 0, or -1 for an invalid handle, a null
// record or the end of the listing. "." and ".." are returned like any other entry.
int FindNextEntry(FindHandle hFind, FindEntry* pEntry);
// Ends the listing; an invalid handle is ignored.
void FindClose(FindHandle hFind);

// Closes a listing handle when it goes out of scope.
class ScopedFindHandle {
 public:
  explicit ScopedFindHandle(FindHandle hFind) : m_hFind(hFind) {}
  ~ScopedFindHandle() { FindClose(m_hFind); }
  ScopedFindHandle(const ScopedFindHandle&) = delete;
  ScopedFindHandle& operator=(const ScopedFindHandle&) = delete;
  FindHandle get() const { return m_hFind; }
  bool valid() const { return m_hFind != kInvalidFindHandle; }

 private:
  FindHandle m_hFind;
};

// True when stat succeeds and the path is a folder. nFlags 1 also requires write access;
// nFlags 2 requires read access instead. The service passes 0.
bool IsDirectory(const WideText& strPath, int nFlags = 0);

// Resolves "." and ".." textually: "/a/./b/../c" gives "/a/c". A ".." with nothing left to
// remove (the root included) gives the empty text. The result ends with '/' only when the
// input ended with '/' or '\'. Relative paths stay relative: "a/./b" gives "a/b".
WideText NormalizePath(const WideText& strPath);

// The path, trimmed of blanks, tabs and line ends, names something: "." always exists; a
// path stat finds exists; for an absolute path each component stat cannot reach is looked
// up by exact name in its folder's listing (so a dangling link exists).
bool PathExists(const WideText& strPath);

// stat finds strPath as it stands (links followed, nothing trimmed): the quick check of a
// file the caller named itself.
bool StatFinds(const std::string& strPath);

// Everything up to and including the last '/' after trailing '/' are removed:
// "/a/b/" and "/a/b" both give "/a/"; empty when no '/' remains.
WideText ParentFolder(const WideText& strPath);

// Creates the folder and its missing parents (mode 0777 less the umask). True when the
// folder exists afterwards; false for an empty path, a path naming a file, or a failed
// creation (folders already created stay). A path without any '/' cannot be created.
bool MakeDirectories(const WideText& strPath);

// True when PathExists, otherwise the result of MakeDirectories.
bool EnsureDirectory(const WideText& strPath);

// Copies the tree under strSource into strDestination (created as needed). Fails for an
// empty path, a source that is no folder, or a destination inside the source (also through
// links); succeeds without copying when the destination is the source itself or one of its
// entries. Symbolic links are copied as the files they point to, unless that target lies
// inside the destination entry. Sockets, pipes and device nodes are skipped. The first
// failure stops the walk; what was copied stays.
bool CopyDirectory(const WideText& strSource, const WideText& strDestination);

// Copies one file (a folder is handed to CopyDirectory) in 1024-byte blocks, creating the
// destination's parent folders, and gives the copy the source's access and modification
// times. Fails for an empty path, a destination that is the source or the folder holding
// it, a source that is neither a regular file nor a folder, or any read, write or close
// error (a partial copy stays).
bool CopyFile(const WideText& strSource, const WideText& strDestination);

// Capacity, in wide characters with the terminator, that SplitPath assumes for its buffers
// unless told otherwise.
constexpr size_t kSplitPathCapacity = 1024;

// Splits szPath after its last '/' (or '\'): the folder part keeps the separator, the name
// part is the rest (the whole path when there is no separator). Each non-empty part is
// copied, zero-terminated and with '\' turned into '/', into its buffer when that buffer is
// not null; an empty part leaves its buffer untouched. False for a null path, or when a
// part bound for a given buffer does not fit into nCapacity characters (nothing is
// written then).
bool SplitPath(const wchar_t* szPath, wchar_t* szFolder, wchar_t* szName,
               size_t nCapacity = kSplitPathCapacity);
