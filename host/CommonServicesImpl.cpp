// The system services object of service slot 2.
#include "host/CommonServicesImpl.h"

#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<KxFileBuffer> CommonServicesImpl::OpenFileBuffer(const WideText& strPath,
                                                                 uint32_t nAccess,
                                                                 uint32_t /*nShare*/,
                                                                 uint32_t /*nDisposition*/) {
  // An empty path, or one whose first code point is 0, gives null before any conversion or file
  // call. nShare and nDisposition are not used.
  if (strPath.empty() || strPath[0] == L'\0') return nullptr;
  const std::string strNarrow = strPath.ToUtf8String();
  // The write bit decides alone, so access with both bits set opens for writing. "wb" creates the
  // file or truncates an existing one.
  if (nAccess & kWriteAccess) {
    KxFileHandle hFile(fopen(strNarrow.c_str(), "wb"));
    if (!hFile) return nullptr;
    return std::make_unique<KxWrFileBuf>(std::move(hFile));
  }
  KxFileHandle hFile(fopen(strNarrow.c_str(), "rb"));
  if (!hFile) return nullptr;
  return std::make_unique<KxRdFileBuf>(std::move(hFile));
}

bool CommonServicesImpl::CanAccessFile(const WideText& strPath, uint32_t nAccess) {
  // Paths starting with "rx:" are refused without touching the file system.
  if (strPath.length() >= 3 && strPath[0] == L'r' && strPath[1] == L'x' && strPath[2] == L':') {
    return false;
  }
  const std::string strNarrow = strPath.ToUtf8String();
  // Read access (bit 31) becomes R_OK (4), write access (bit 30) W_OK (2).
  const int nMode = static_cast<int>((nAccess >> 29) & 6);
  // For both bits, 0xC0000000 >> 29 is 6 (R_OK | W_OK). With neither bit the mode is 0 (F_OK),
  // which only checks that the path exists.
  if (access(strNarrow.c_str(), nMode) != 0) return false;
  struct stat st {};
  // access also succeeds for folders, so stat checks the type. A folder, or a stat failure, gives
  // false.
  if (stat(strNarrow.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

int64_t CommonServicesImpl::GetFileSize(const WideText& strPath) {
  struct stat st {};
  // Any stat failure, such as a missing file, gives -1.
  if (stat(strPath.ToUtf8String().c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}
