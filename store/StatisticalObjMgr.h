#pragma once
// Product information of the run period being uploaded, taken from its run-start message;
// the event records of that period report it.
#include "foundation/WideText.h"

// Owned by one upload manager and used only by its upload thread.
class CStatisticalObjMgr {
 public:
  CStatisticalObjMgr() = default;
  virtual ~CStatisticalObjMgr() = default;
  CStatisticalObjMgr(const CStatisticalObjMgr&) = delete;
  CStatisticalObjMgr& operator=(const CStatisticalObjMgr&) = delete;

  // Assigns all five fields from the run-start message text; a member the message lacks
  // leaves its field empty (never the previous period's value).
  void SetProductInfo(const WideText& strRunStartMsg);

  WideText m_strLicenseType;  // "LicenseType"
  WideText m_strLicenseKey;   // "LicenseKey"; a secret: never logged in clear
  WideText m_strProductName;  // "ProductName"
  WideText m_strProductVer;   // "ProductVer"
  WideText m_strProductLan;   // "ProductLan"
};
