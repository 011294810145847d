// Product information of one run period (see StatisticalObjMgr.h).
#include "store/StatisticalObjMgr.h"

#include "message/MsgDecoder.h"

// All five fields come from a single parsed ProductInfo, so no field can keep a value from an
// earlier call.
void CStatisticalObjMgr::SetProductInfo(const WideText& strRunStartMsg) {
  const ProductInfo info = GetProductInfo(strRunStartMsg);
  m_strLicenseType = info.m_strLicenseType;
  m_strLicenseKey = info.m_strLicenseKey;
  m_strProductName = info.m_strProductName;
  m_strProductVer = info.m_strProductVer;
  m_strProductLan = info.m_strProductLan;
}
