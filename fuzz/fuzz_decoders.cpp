// The telemetry decoders over arbitrary text: none may crash or throw, and each text
// decoder must agree with its counterpart over the message parsed once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "document/ElementText.h"
#include "message/MsgDecoder.h"

namespace {

// Aborting marks the current input as a failure.
void Check(bool blnOk, const char* szWhat) {
  if (!blnOk) {
    std::fprintf(stderr, "decoders disagree: %s\n", szWhat);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  // Lenient UTF-8 decoding turns invalid bytes into U+FFFD, so every input yields some text.
  const WideText strMsg = WideText::FromUtf8(reinterpret_cast<const char*>(pData), nSize);
  // The message is parsed once, and each text decoder is compared with its counterpart over this
  // element.
  const ElementPtr pMsg = ParseElementText(strMsg);
  Check(GetMsgType(strMsg, NoServiceContext()) == GetMsgType(pMsg, NoServiceContext()),
        "GetMsgType");
  Check(GetMsgApp(strMsg) == GetMsgApp(pMsg), "GetMsgApp");
  Check(GetCommandName(strMsg) == GetCommandName(pMsg), "GetCommandName");
  Check(IsCommandBegin(strMsg) == IsCommandBegin(pMsg), "IsCommandBegin");
  ElementPtr pDataText, pDataParsed;
  const bool blnText = GetMsgDataObject(strMsg, pDataText);
  const bool blnParsed = GetMsgDataObject(pMsg, pDataParsed);
  Check(blnText == blnParsed, "GetMsgDataObject");
  // The two data objects are distinct elements, so they are compared through their text form.
  if (blnText) Check(ElementToText(pDataText) == ElementToText(pDataParsed), "MsgData object");
  (void)GetMsgDataText(strMsg);
  const FaultInfo fault = GetFaultInfo(strMsg);
  const ProductInfo product = GetProductInfo(strMsg);
  // Decoded member lengths, in code points, are bounded by the input's byte count.
  Check(fault.m_strDwgFileName.size() <= nSize && product.m_strProductName.size() <= nSize,
        "decoded member longer than the message");
  int32_t nValue = 0;
  (void)ReadDecimalInt32(strMsg, nValue);
  return 0;
}
