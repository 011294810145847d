#pragma once
// The system services interface that the code-page tables of the file-buffer classes use.
#include <cstdint>
#include <memory>

#include "foundation/WideText.h"
#include "host/KxFileBuffer.h"
#include "host/KxMyObject.h"

class KxRxSystemServices : public KxMyObject {
 public:
  ~KxRxSystemServices() override = default;

  // Access bit 0x40000000 opens for writing, anything else for reading. Null for an empty
  // path, a path starting with code point 0, or a file that cannot be opened.
  virtual std::unique_ptr<KxFileBuffer> OpenFileBuffer(const WideText& strPath,
                                                       uint32_t nAccess, uint32_t nShare,
                                                       uint32_t nDisposition) = 0;
  // Read (0x80000000) and write (0x40000000) access bits map to the platform access check.
  // False for folders and for paths beginning with "rx:".
  virtual bool CanAccessFile(const WideText& strPath, uint32_t nAccess) = 0;
  // Size in bytes, or -1 when the file cannot be examined.
  virtual int64_t GetFileSize(const WideText& strPath) = 0;
  virtual void SetCodePage(int32_t nCodePage) = 0;
  virtual int32_t GetCodePage() = 0;
};
