// The intake journal: append per loop turn, replay at start-up, trim behind the store.
#include "store/IntakeJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "store/DbFolderFiles.h"

namespace {

void PutU32(std::string& strOut, uint32_t n) {
  for (int i = 0; i < 4; ++i) strOut.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}
void PutU64(std::string& strOut, uint64_t n) {
  for (int i = 0; i < 8; ++i) strOut.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}
uint32_t GetU32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t GetU64(const unsigned char* p) {
  return uint64_t{GetU32(p)} | uint64_t{GetU32(p + 4)} << 32;
}

// CRC-32 (zlib's) of the sequence's 8 bytes followed by the payload.
uint32_t RecordCrc(const unsigned char* pSeq, const char* pPayload, size_t nPayload) {
  uLong nCrc = crc32(0L, Z_NULL, 0);
  nCrc = crc32(nCrc, pSeq, 8);
  // zlib takes uInt lengths: a payload is bounded far below 4 GiB.
  nCrc = crc32(nCrc, reinterpret_cast<const Bytef*>(pPayload), static_cast<uInt>(nPayload));
  return static_cast<uint32_t>(nCrc);
}

std::string ErrnoText(int nErr) { return std::strerror(nErr); }

// Writes all of strData at the end of fd; false (errno set) when it could not.
bool WriteAll(const CIntakeJournal::FileIo& io, int fd, const std::string& strData) {
  size_t nDone = 0;
  while (nDone < strData.size()) {
    const ssize_t n = io.fnWrite(fd, strData.data() + nDone, strData.size() - nDone);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    nDone += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

CIntakeJournal::FileIo CIntakeJournal::SystemFileIo() {
  FileIo io;
  io.fnOpen = [](const char* szPath, int nFlags, mode_t nMode) {
    return ::open(szPath, nFlags, nMode);
  };
  io.fnRead = [](int fd, void* pData, size_t nBytes) { return ::read(fd, pData, nBytes); };
  io.fnWrite = [](int fd, const void* pData, size_t nBytes) { return ::write(fd, pData, nBytes); };
  io.fnFtruncate = [](int fd, off_t nLength) { return ::ftruncate(fd, nLength); };
  io.fnFdatasync = [](int fd) { return ::fdatasync(fd); };
  io.fnUnlink = [](const char* szPath) { return ::unlink(szPath); };
  return io;
}

CIntakeJournal::CIntakeJournal(std::string strFolder, const std::string& strKey, LogFn fnLog)
    : m_strFolder(std::move(strFolder)), m_codec(strKey), m_fnLog(std::move(fnLog)) {}

std::string CIntakeJournal::PathOf(uint64_t nNumber) const {
  return m_strFolder + "/" + CDbFolderFiles::JournalName(nNumber);
}

bool CIntakeJournal::Decode(const std::string& strPayload, std::string& strText) const {
  return m_codec.Decode(strPayload, strText) == DecodeStatus::kOk;
}

uint64_t CIntakeJournal::Load(uint64_t nAfterSeq, std::vector<JournalRecord>& vecRecords) {
  std::vector<uint64_t> vecNumbers;
  if (DIR* pDir = ::opendir(m_strFolder.c_str())) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(pDir, ::closedir);
    while (dirent* pEntry = ::readdir(pDir)) {
      uint64_t nNumber = 0;
      if (CDbFolderFiles::ParseJournalName(pEntry->d_name, nNumber)) vecNumbers.push_back(nNumber);
    }
  }
  std::sort(vecNumbers.begin(), vecNumbers.end());
  uint64_t nHighest = 0;
  CMutexLock lock(m_mutex);
  for (uint64_t nNumber : vecNumbers) {
    m_nNextNumber = std::max(m_nNextNumber, nNumber + 1);
    const std::string strPath = PathOf(nNumber);
    // Never follow a link out of the folder, never wait on a FIFO.
    UniqueFd fd(m_io.fnOpen(strPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0));
    struct stat st {};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      m_fnLog("CIntakeJournal: " + strPath + " is not a journal file, left alone");
      continue;
    }
    // Record by record: memory stays within one record however large a file under a
    // journal's name is.
    auto readExact = [&](char* pOut, size_t nWant) {
      size_t nGot = 0;
      while (nGot < nWant) {
        const ssize_t n = m_io.fnRead(fd.Get(), pOut + nGot, nWant - nGot);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        nGot += static_cast<size_t>(n);
      }
      return nGot == nWant;
    };
    Segment segment;
    segment.nNumber = nNumber;
    const uint64_t nFileBytes = static_cast<uint64_t>(st.st_size);
    uint64_t nPos = 0;
    unsigned char header[kHeaderBytes];
    std::string strPayload;
    while (readExact(reinterpret_cast<char*>(header), kHeaderBytes)) {
      const uint32_t nLength = GetU32(header);
      if (nLength > kMaxPayloadBytes) break;
      strPayload.resize(nLength);
      if (!readExact(&strPayload[0], nLength)) break;
      if (RecordCrc(header + 8, strPayload.data(), nLength) != GetU32(header + 4)) break;
      const uint64_t nSeq = GetU64(header + 8);
      if (nSeq > nAfterSeq) {
        JournalRecord record;
        record.nSeq = nSeq;
        if (Decode(strPayload, record.strText)) {
          vecRecords.push_back(std::move(record));
        } else {
          m_fnLog("CIntakeJournal: record " + std::to_string(nSeq) + " of " + strPath +
                  " does not decrypt under the store key; skipped");
        }
      }
      segment.nLastSeq = std::max(segment.nLastSeq, nSeq);
      nHighest = std::max(nHighest, nSeq);
      nPos += kHeaderBytes + nLength;
    }
    if (nPos < nFileBytes) {
      // A write the process did not live to finish (or damage): everything from the first
      // bad record on is dropped, so the next start reads the same records.
      m_fnLog("CIntakeJournal: " + strPath + " ends in a torn record; " +
              std::to_string(nFileBytes - nPos) + " bytes dropped");
      if (m_io.fnFtruncate(fd.Get(), static_cast<off_t>(nPos)) != 0) {
        m_fnLog("CIntakeJournal: cannot cut " + strPath + ": " + ErrnoText(errno));
      }
    }
    segment.nBytes = static_cast<int64_t>(nPos);
    m_segments.push_back(segment);
  }
  // Records of several segments are in sequence order already; a sort keeps replay in
  // order even if a file was renamed by hand.
  std::stable_sort(vecRecords.begin(), vecRecords.end(),
                   [](const JournalRecord& a, const JournalRecord& b) { return a.nSeq < b.nSeq; });
  return nHighest;
}

bool CIntakeJournal::OpenNewSegment() {
  const uint64_t nNumber = m_nNextNumber++;
  const std::string strPath = PathOf(nNumber);
  // A stale entry of that name (never ours: numbers only grow) is removed, not followed.
  m_io.fnUnlink(strPath.c_str());
  UniqueFd fd(m_io.fnOpen(
      strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
      0600));
  struct stat st {};
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0) {
    LogFailure("CIntakeJournal: cannot create " + strPath + ": " + ErrnoText(errno));
    return false;
  }
  m_fd = std::move(fd);
  m_nDev = st.st_dev;
  m_nIno = st.st_ino;
  Segment segment;
  segment.nNumber = nNumber;
  m_segments.push_back(segment);
  return true;
}

bool CIntakeJournal::EnsureWritable() {
  if (m_fd.Get() >= 0 && !m_segments.empty()) {
    // The file under its name must still be the one written: a deleted, moved or replaced
    // folder (or file) takes the texts with it otherwise.
    struct stat st {};
    const bool blnInPlace = ::stat(PathOf(m_segments.back().nNumber).c_str(), &st) == 0 &&
                            st.st_dev == m_nDev && st.st_ino == m_nIno;
    if (blnInPlace && m_segments.back().nBytes < m_nSegmentBytes) return true;
    m_fd.Close();
    if (!blnInPlace) {
      // The records in the file that went away are the worker's to store; nothing of it
      // is deleted by a trim any more.
      m_fnLog("CIntakeJournal: the journal or its folder went away; a new one is begun");
      m_segments.pop_back();
    }
  }
  struct stat stFolder {};
  if (::lstat(m_strFolder.c_str(), &stFolder) != 0 || !S_ISDIR(stFolder.st_mode)) {
    std::string strReason = "no folder";
    if (!m_fnMakeFolder || !m_fnMakeFolder(strReason)) {
      LogFailure("CIntakeJournal: the database folder cannot be made again: " + strReason);
      return false;
    }
  }
  return OpenNewSegment();
}

void CIntakeJournal::LogFailure(const std::string& strLine) {
  if (m_blnFailing) return;  // one line per stretch of failures
  m_blnFailing = true;
  m_fnLog(strLine);
}

bool CIntakeJournal::Append(uint64_t nFirstSeq, const std::vector<const std::string*>& vecTexts) {
  if (vecTexts.empty()) return true;
  std::string strData;
  for (size_t i = 0; i < vecTexts.size(); ++i) {
    const std::string strPayload = Encode(*vecTexts[i]);
    const uint64_t nSeq = nFirstSeq + i;
    const size_t nStart = strData.size();
    PutU32(strData, static_cast<uint32_t>(strPayload.size()));
    PutU32(strData, 0);  // the checksum, below
    PutU64(strData, nSeq);
    strData += strPayload;
    const uint32_t nCrc =
        RecordCrc(reinterpret_cast<const unsigned char*>(strData.data() + nStart + 8),
                  strPayload.data(), strPayload.size());
    for (int b = 0; b < 4; ++b) strData[nStart + 4 + b] = static_cast<char>((nCrc >> (8 * b)) & 0xff);
  }
  CMutexLock lock(m_mutex);
  if (!EnsureWritable()) return false;
  Segment& segment = m_segments.back();
  if (!WriteAll(m_io, m_fd.Get(), strData) || (m_blnSync && m_io.fnFdatasync(m_fd.Get()) != 0)) {
    const int nErr = errno;
    // Nothing of this call stays: the next start must not meet half a record, nor a
    // record whose "ACK" said "held" and is then stored twice.
    if (m_io.fnFtruncate(m_fd.Get(), static_cast<off_t>(segment.nBytes)) != 0) {
      // The file cannot even be cut: a fresh segment next time; the torn tail of this one
      // is cut when it is read.
      m_fd.Close();
    }
    LogFailure("CIntakeJournal: append failed, texts held in memory: " + ErrnoText(nErr));
    return false;
  }
  if (m_blnFailing) {
    m_blnFailing = false;
    m_fnLog("CIntakeJournal: appending again");
  }
  segment.nBytes += static_cast<int64_t>(strData.size());
  segment.nLastSeq = nFirstSeq + vecTexts.size() - 1;
  return true;
}

void CIntakeJournal::TrimUpTo(uint64_t nMark, bool blnWithCurrent) {
  CMutexLock lock(m_mutex);
  while (!m_segments.empty()) {
    const Segment& segment = m_segments.front();
    const bool blnCurrent = m_segments.size() == 1 && m_fd.Get() >= 0;
    if (blnCurrent && !blnWithCurrent) break;
    if (segment.nLastSeq > nMark) break;
    m_io.fnUnlink(PathOf(segment.nNumber).c_str());
    if (blnCurrent) m_fd.Close();
    m_segments.pop_front();
  }
}

int64_t CIntakeJournal::GetBytes() const {
  CMutexLock lock(m_mutex);
  int64_t nBytes = 0;
  for (const Segment& segment : m_segments) nBytes += segment.nBytes;
  return nBytes;
}

uint64_t CIntakeJournal::GetLastSeq() const {
  CMutexLock lock(m_mutex);
  uint64_t nLast = 0;
  for (const Segment& segment : m_segments) nLast = std::max(nLast, segment.nLastSeq);
  return nLast;
}

std::string CIntakeJournal::TEST_CurrentPath() const {
  CMutexLock lock(m_mutex);
  if (m_segments.empty() || m_fd.Get() < 0) return std::string();
  return PathOf(m_segments.back().nNumber);
}
