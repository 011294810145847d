#pragma once
// The intake journal: every telemetry text the intake accepts is appended here, once per
// loop turn and with one write, before its "ACK" goes out; the worker stores the texts in
// the live database later and records in the same transaction the highest journal sequence
// it has committed (the database's user_version). At start-up the records above that mark
// are stored again, in order, exactly once. A journal whose records are all committed is
// deleted, one segment file at a time.
//
// Files: "Logsdb.journal.<16 decimal digits>" in the database folder (CDbFolderFiles
// names them), numbered in the order they were made. A record is
//   u32 payload length | u32 CRC-32 of (sequence, payload) | u64 sequence | payload
// (little-endian), the payload being the text in the store's encoding (AES-128 under the
// store key, Base64), so the journal is never plainer than the database.
//
// Threads: Load before anything else (start-up, main thread); Append and the folder checks
// on the event-loop thread; TrimUpTo on the worker; the figures (GetWaiting) on any thread.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "cipher/StoreValueCodec.h"
#include "foundation/FileHandles.h"
#include "foundation/Mutex.h"

struct JournalRecord {
  uint64_t nSeq = 0;
  std::string strText;  // UTF-8, as received
};

class CIntakeJournal {
 public:
  using LogFn = std::function<void(const std::string&)>;
  // The system calls the journal makes on its files, each with the system call's contract
  // (-1 and errno on failure). Tests put a fault injector here; the defaults are the calls
  // themselves.
  struct FileIo {
    std::function<int(const char* szPath, int nFlags, mode_t nMode)> fnOpen;
    std::function<ssize_t(int fd, void* pData, size_t nBytes)> fnRead;
    std::function<ssize_t(int fd, const void* pData, size_t nBytes)> fnWrite;
    std::function<int(int fd, off_t nLength)> fnFtruncate;
    std::function<int(int fd)> fnFdatasync;
    std::function<int(const char* szPath)> fnUnlink;
  };
  static FileIo SystemFileIo();
  // Makes the database folder again (private, locked) after it was deleted or replaced;
  // false with a reason when it cannot be made now.
  using FolderFn = std::function<bool(std::string& strReason)>;

  // A segment is closed and a new one begun once it holds this many bytes.
  static constexpr int64_t kSegmentBytes = 4 << 20;
  // Bytes of header before each payload.
  static constexpr size_t kHeaderBytes = 16;
  // A length above this is damage, never a record: a text is at most the intake's 1 MiB
  // control text, and its encoded form (AES padding, Base64) is at most 4/3 of that.
  static constexpr uint32_t kMaxPayloadBytes = 4u << 20;

  // strKey: the store key (its first 16 bytes are the AES key).
  CIntakeJournal(std::string strFolder, const std::string& strKey, LogFn fnLog);
  ~CIntakeJournal() = default;
  CIntakeJournal(const CIntakeJournal&) = delete;
  CIntakeJournal& operator=(const CIntakeJournal&) = delete;

  // Reads every segment of the folder in order. Records with a sequence above nAfterSeq are
  // appended to vecRecords in journal order. A segment is read up to its first record whose
  // length runs past the end of the file or whose checksum fails; it is cut there, with a
  // log line naming the bytes dropped. A record that does not decrypt (another store key)
  // is skipped with a log line. Answers the highest sequence seen (0 when none). Run once,
  // before the first Append.
  uint64_t Load(uint64_t nAfterSeq, std::vector<JournalRecord>& vecRecords);

  // fdatasync after every append ("JournalSync" 1): the texts then survive a power loss.
  void SetSync(bool blnSync) { m_blnSync = blnSync; }
  void SetFolderMaker(FolderFn fnMakeFolder) { m_fnMakeFolder = std::move(fnMakeFolder); }

  // Event-loop thread: appends the records (sequences ascending) with one write. True when
  // all of them are in the journal. False (one log line per stretch of failures) when the
  // folder or the disk refused them: nothing of this call stays in the file (a short
  // write is cut back to the last whole record), and the next call tries again, in a
  // fresh segment when the file went away. vecTexts[i] is the UTF-8 text of sequence
  // nFirstSeq + i.
  bool Append(uint64_t nFirstSeq, const std::vector<const std::string*>& vecTexts);

  // Worker: deletes the segments whose records all have a sequence at most nMark. The
  // segment being written is kept unless blnWithCurrent (no writer any more).
  void TrimUpTo(uint64_t nMark, bool blnWithCurrent = false);

  // Any thread: bytes the journal's files hold, and the highest sequence appended.
  int64_t GetBytes() const;
  uint64_t GetLastSeq() const;

  // The encoded payload of a text, and its inverse (false when it does not decode).
  std::string Encode(const std::string& strText) const { return m_codec.Encode(strText); }
  bool Decode(const std::string& strPayload, std::string& strText) const;

  // Tests: the path of the segment being written (empty before the first Append).
  std::string TEST_CurrentPath() const;
  // Tests: the file calls to make instead of the system's, set before Load and Append.
  void TEST_SetFileIo(FileIo io) { m_io = std::move(io); }
  // Tests: a segment size below kSegmentBytes, set before the first Append.
  void TEST_SetSegmentBytes(int64_t nBytes) { m_nSegmentBytes = nBytes; }

 private:
  struct Segment {
    uint64_t nNumber = 0;
    uint64_t nLastSeq = 0;  // 0: holds no record
    int64_t nBytes = 0;
  };
  std::string PathOf(uint64_t nNumber) const;
  // Loop thread: a segment to write to, in place under its name; false when none.
  bool EnsureWritable() REQUIRES(m_mutex);
  bool OpenNewSegment() REQUIRES(m_mutex);
  void LogFailure(const std::string& strLine) REQUIRES(m_mutex);

  const std::string m_strFolder;
  const CStoreValueCodec m_codec;
  const LogFn m_fnLog;
  FolderFn m_fnMakeFolder;                  // set before the first Append
  bool m_blnSync = false;                   // likewise
  FileIo m_io = SystemFileIo();             // likewise
  int64_t m_nSegmentBytes = kSegmentBytes;  // likewise

  mutable CMutex m_mutex;
  std::deque<Segment> m_segments GUARDED_BY(m_mutex);  // oldest first; the last may be open
  uint64_t m_nNextNumber GUARDED_BY(m_mutex) = 1;
  // The last segment, open for appending (the loop thread's; a trim with blnWithCurrent
  // closes it once no writer is left).
  UniqueFd m_fd GUARDED_BY(m_mutex);
  dev_t m_nDev GUARDED_BY(m_mutex) = 0;  // of m_fd
  ino_t m_nIno GUARDED_BY(m_mutex) = 0;
  bool m_blnFailing GUARDED_BY(m_mutex) = false;  // the last Append failed; its line is written
};
