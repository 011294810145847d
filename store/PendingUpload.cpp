// The progress record of a pending upload (see PendingUpload.h).
#include "store/PendingUpload.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include "foundation/AtomicFile.h"
#include "foundation/FileHandles.h"
#include "foundation/SafeOpen.h"

namespace {

constexpr char kSuffix[] = ".pending";
constexpr char kTempSuffix[] = ".tmp";
// A record is a few hundred bytes; anything much larger is not one of ours.
constexpr off_t kMaxRecordBytes = 64 * 1024;
// Backoff starts at 30 seconds and doubles per failed pass, capped at one hour.
constexpr int64_t kFirstBackoffSeconds = 30;
constexpr int64_t kMaxBackoffSeconds = 3600;

// Only the part after the last slash: "dir/LogsBakdb2.db" gives "LogsBakdb2.db", and a path
// without a slash is its own name.
std::string NameOf(const std::string& strPath) {
  const size_t nSlash = strPath.rfind('/');
  return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

}  // namespace

std::string PendingPathFor(const std::string& strDbPath) { return strDbPath + kSuffix; }

bool WritePendingRecord(const std::string& strDbPath, const PendingRecord& record) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  const std::string strName = NameOf(strDbPath);
  writer.StartObject();
  writer.Key("file");
  // Lengths are passed explicitly, so the whole string is written rather than stopping at a NUL.
  writer.String(strName.data(), static_cast<rapidjson::SizeType>(strName.size()));
  writer.Key("judged");
  writer.Int64(record.nJudged);
  writer.Key("attempts");
  writer.Int64(record.nAttempts);
  writer.Key("lastError");
  writer.String(record.strLastError.data(),
                static_cast<rapidjson::SizeType>(record.strLastError.size()));
  writer.Key("nextRetryAt");
  writer.Int64(record.nNextRetryAt);
  writer.Key("rotatedAt");
  writer.Int64(record.nRotatedAt);
  writer.EndObject();

  std::string strError;
  // The error text is discarded; callers see only the bool.
  return WriteFileAtomically(PendingPathFor(strDbPath),
                             std::string_view(buffer.GetString(), buffer.GetSize()), strError);
}

bool ReadPendingRecord(const std::string& strDbPath, PendingRecord& record) {
  // A link or a FIFO under the record's name is no record: never followed, never waited on.
  UniqueFd fd(OpenRegularFile(PendingPathFor(strDbPath), O_RDONLY));
  if (fd.Get() < 0) return false;
  struct stat st {};
  // The size is checked before allocating, so the buffer never exceeds 64 KiB.
  if (fstat(fd.Get(), &st) != 0 || st.st_size > kMaxRecordBytes) {
    return false;
  }
  std::string strText(static_cast<size_t>(st.st_size), '\0');
  size_t nRead = 0;
  while (nRead < strText.size()) {
    const ssize_t n = read(fd.Get(), &strText[nRead], strText.size() - nRead);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the loop, and the text is cut to what was read, so a
    // truncated file fails to parse instead of yielding garbage.
    if (n <= 0) break;
    nRead += static_cast<size_t>(n);
  }
  strText.resize(nRead);
  rapidjson::Document doc;
  doc.Parse(strText.data(), strText.size());
  if (doc.HasParseError() || !doc.IsObject()) return false;
  PendingRecord out;
  // The name always comes from the path; the stored "file" member is never read.
  out.strFile = NameOf(strDbPath);
  auto readInt = [&doc](const char* szName, int64_t& nOut) {
    auto it = doc.FindMember(szName);
    if (it != doc.MemberEnd() && it->value.IsInt64()) nOut = it->value.GetInt64();
  };
  readInt("judged", out.nJudged);
  readInt("attempts", out.nAttempts);
  readInt("nextRetryAt", out.nNextRetryAt);
  readInt("rotatedAt", out.nRotatedAt);
  auto itError = doc.FindMember("lastError");
  if (itError != doc.MemberEnd() && itError->value.IsString()) {
    out.strLastError.assign(itError->value.GetString(), itError->value.GetStringLength());
  }
  // The counts are checked only after all members are read, and on any false return the caller's
  // record is left untouched.
  if (out.nJudged < 0 || out.nAttempts < 0) return false;
  record = out;
  return true;
}

bool RemovePendingRecord(const std::string& strDbPath) {
  const std::string strPath = PendingPathFor(strDbPath);
  // A leftover temporary file is removed first; failure here is ignored.
  unlink((strPath + kTempSuffix).c_str());
  // A record that was already missing (ENOENT) counts as success.
  return unlink(strPath.c_str()) == 0 || errno == ENOENT;
}

int64_t PendingBackoffSeconds(int64_t nAttempts, double fJitter) {
  int64_t nBase = kFirstBackoffSeconds;
  // With nAttempts 0 or 1 the loop does not run and the base is 30. With 3, the base goes 60 then
  // 120. With 8 it would reach 3840, and the next line cuts that to 3600.
  for (int64_t i = 1; i < nAttempts && nBase < kMaxBackoffSeconds; ++i) nBase *= 2;
  nBase = std::min(nBase, kMaxBackoffSeconds);
  const double fClamped = std::min(1.2, std::max(0.8, fJitter));
  // Jitter outside [0.8, 1.2] is clamped, +0.5 rounds to the nearest second, and the result is at
  // least 1. For example, 30 × 0.8 gives 24.
  return std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(nBase) * fClamped + 0.5));
}
