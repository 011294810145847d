#pragma once
// The system services object of service slot 2.
#include "host/KxRxSystemServices.h"

// Holds one code page number, 23 after construction. Not synchronised: the code-page
// tables that use it run on one thread.
class CommonServicesImpl : public KxRxSystemServices {
 public:
  CommonServicesImpl() = default;
  ~CommonServicesImpl() override = default;

  std::unique_ptr<KxFileBuffer> OpenFileBuffer(const WideText& strPath, uint32_t nAccess,
                                               uint32_t nShare,
                                               uint32_t nDisposition) override;
  bool CanAccessFile(const WideText& strPath, uint32_t nAccess) override;
  int64_t GetFileSize(const WideText& strPath) override;
  void SetCodePage(int32_t nCodePage) override { m_nCodePage = nCodePage; }
  int32_t GetCodePage() override { return m_nCodePage; }

  static constexpr uint32_t kReadAccess = 0x80000000u;
  static constexpr uint32_t kWriteAccess = 0x40000000u;

 private:
  int32_t m_nCodePage = 23;
};
