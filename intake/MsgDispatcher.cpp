// Counting, backslash doubling and rotation at the message limit for every queued text.
#include "intake/MsgDispatcher.h"

#include "document/ElementText.h"
#include "foundation/ServiceContext.h"
#include "store/SqliteSaveMgr.h"

CMsgDispatcher::CMsgDispatcher(CSqliteSaveMgr* pSaveMgr) : m_pSaveMgr(pSaveMgr) {
  if (m_pSaveMgr) m_pSaveMgr->SetMsgDispatcher(this);
}

void CMsgDispatcher::SetMaxCommandCount(int32_t nMaxCommandCount) {
  if (nMaxCommandCount > 0) m_nMaxCommandCount = nMaxCommandCount;
}

WideText CMsgDispatcher::PrepareText(const WideText& strMsg, ElementPtr* pParsed) {
  ElementPtr pMsg;
  WideText strResult = strMsg;
  if (strResult.ReplaceAll(L"\\", L"\\\\") == 0) {
    pMsg = ParseElementText(strResult);  // nothing to double
  } else {
    pMsg = ParseElementText(strResult);
    if (IsEmpty(pMsg)) {
      // Doubling broke an escape (a \" inside a string): keep the text as received when
      // that one is valid, rather than lose the message.
      ElementPtr pReceived = ParseElementText(strMsg);
      if (!IsEmpty(pReceived)) {
        strResult = strMsg;
        pMsg = pReceived;
      }
    }
  }
  if (pParsed) *pParsed = pMsg;
  return strResult;
}

bool CMsgDispatcher::DispatchMessage(const WideText& strMsg, bool blnMoreQueued) {
  if (strMsg.empty()) return false;
  ++m_nMsgCount;
  ElementPtr pMsg;
  WideText strText = PrepareText(strMsg, &pMsg);
  if (!m_pSaveMgr) return true;
  if (blnMoreQueued) m_pSaveMgr->HoldCommits(true);
  if (m_nMsgCount < m_nMaxCommandCount) {
    m_pSaveMgr->SaveParsedMessage(strText, pMsg);
  } else {
    // Rotate: Close commits and writes the Reports rows; the service renames the file.
    m_pSaveMgr->Close();
    if (IServiceContext* pContext = GetServiceContext()) pContext->InitUploadDbMgr();
    m_nMsgCount = 0;
    if (m_pSaveMgr->Open(m_pSaveMgr->GetDbFolder())) {
      m_pSaveMgr->InsertRunPeriod(m_strLastRunStart, true);  // no second AppStart
      m_pSaveMgr->SaveParsedMessage(strText, pMsg);
    }
  }
  if (!blnMoreQueued) m_pSaveMgr->HoldCommits(false);
  return true;
}
