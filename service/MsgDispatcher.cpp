// Counting, backslash doubling and rotation at the message limit for every queued text.
#include "service/MsgDispatcher.h"

#include "cipher/Redactor.h"
#include "document/ElementText.h"
#include "message/MsgDecoder.h"
#include "store/SqliteSaveMgr.h"

CMsgDispatcher::CMsgDispatcher(CSqliteSaveMgr* pSaveMgr) : m_pSaveMgr(pSaveMgr) {
  if (m_pSaveMgr) m_pSaveMgr->SetMsgDispatcher(this);
}

void CMsgDispatcher::SetMaxCommandCount(int32_t nMaxCommandCount) {
  if (nMaxCommandCount > 0) m_nMaxCommandCount = nMaxCommandCount;
}

WideText CMsgDispatcher::PrepareText(const WideText& strMsg, ElementPtr* pParsed,
                                     std::string* pUtf8) {
  // The text is parsed from its UTF-8 form, which the store's encoding reuses.
  WideText strResult = strMsg;
  std::string strUtf8;
  ElementPtr pMsg;
  if (strResult.ReplaceAll(L"\\", L"\\\\") == 0) {
    strUtf8 = strResult.ToUtf8String();  // nothing to double
    pMsg = ParseElementUtf8(strUtf8.data(), strUtf8.size());
  } else {
    strUtf8 = strResult.ToUtf8String();
    pMsg = ParseElementUtf8(strUtf8.data(), strUtf8.size());
    if (IsEmpty(pMsg)) {
      // Doubling broke an escape (a \" inside a string): keep the text as received when
      // that one is valid, rather than lose the message.
      std::string strReceived = strMsg.ToUtf8String();
      ElementPtr pReceived = ParseElementUtf8(strReceived.data(), strReceived.size());
      if (!IsEmpty(pReceived)) {
        strResult = strMsg;
        strUtf8.swap(strReceived);
        pMsg = pReceived;
      }
    }
  }
  if (pParsed) *pParsed = pMsg;
  if (pUtf8) pUtf8->swap(strUtf8);
  return strResult;
}

bool CMsgDispatcher::DispatchMessage(const WideText& strMsg, bool blnMoreQueued) {
  if (strMsg.empty()) return false;
  // Rows held while the file could not be written go first, if it takes them now.
  if (m_pSaveMgr && m_pSaveMgr->IsHolding()) m_pSaveMgr->RetryHeld();
  ElementPtr pMsg;
  std::string strUtf8;
  const WideText strText = PrepareText(strMsg, &pMsg, &strUtf8);
  Dispatch(strMsg, strText, pMsg, strUtf8, blnMoreQueued);
  return true;
}

bool CMsgDispatcher::DispatchWithoutRotation(const WideText& strMsg) {
  if (strMsg.empty() || !m_pSaveMgr || !m_pSaveMgr->IsOpen() || m_pSaveMgr->IsHolding()) {
    return false;
  }
  // The next text is the one that rotates (see the invariant above).
  if (m_nMsgCount + 1 >= m_nMaxCommandCount) return false;
  ElementPtr pMsg;
  std::string strUtf8;
  const WideText strText = PrepareText(strMsg, &pMsg, &strUtf8);
  const int32_t nType = GetMsgType(pMsg, m_pSaveMgr->Context());
  // A run start counts the applications; a crash record rotates and may end the service.
  if (nType == kMsgRunStart || nType == kMsgFault) return false;
  Dispatch(strMsg, strText, pMsg, strUtf8, true);
  return true;
}

void CMsgDispatcher::Dispatch(const WideText& strMsg, const WideText& strText,
                              const ElementPtr& pMsg, std::string& strUtf8, bool blnMoreQueued) {
  ++m_nMsgCount;
  if (m_pRedactionMemory) {
    // Both forms: the text as the host sent it, and as it is stored and later uploaded.
    for (const WideText* pText : {&strMsg, &strText}) {
      for (const std::wstring& strValue : CRedactor::CollectUserValues(*pText)) {
        m_pRedactionMemory->NoteUserValue(strValue);
      }
    }
  }
  if (!m_pSaveMgr) return;
  if (blnMoreQueued) m_pSaveMgr->HoldCommits(true);
  // No file open after a failed open: nothing to rotate; the rows are held until one opens.
  const bool blnNoFile = !m_pSaveMgr->IsOpen() && m_pSaveMgr->IsHolding();
  if (m_nMsgCount < m_nMaxCommandCount || blnNoFile) {
    m_pSaveMgr->SaveParsedMessage(strText, pMsg, &strUtf8);
  } else {
    // The new file counts from zero (the reopen sets the count of a file that was not
    // moved). The message itself is always given on: stored, or held when the file cannot
    // be written.
    m_nMsgCount = 0;
    m_pSaveMgr->Rotate();
    m_pSaveMgr->SaveParsedMessage(strText, pMsg, &strUtf8);
  }
  if (!blnMoreQueued) m_pSaveMgr->HoldCommits(false);
}
