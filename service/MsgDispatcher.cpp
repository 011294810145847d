// What each telemetry text does: classification, counting, rotations, the store's rows.
#include "service/MsgDispatcher.h"

#include <cctype>

#include "cipher/Redactor.h"
#include "document/ElementText.h"
#include "message/MsgDecoder.h"
#include "store/SqliteSaveMgr.h"

CMsgDispatcher::CMsgDispatcher(CSqliteSaveMgr* pSaveMgr, IDispatchTarget* pTarget)
    : m_pSaveMgr(pSaveMgr), m_pTarget(pTarget) {}

void CMsgDispatcher::SetMaxCommandCount(int32_t nMaxCommandCount) {
  if (nMaxCommandCount > 0) m_nMaxCommandCount = nMaxCommandCount;
}

void CMsgDispatcher::SetCarriedRunStart(const WideText& strRunStart) {
  if (strRunStart.empty() || !m_strLastRunStart.empty()) return;
  m_strLastRunStart = strRunStart;
  if (m_pSaveMgr) m_pSaveMgr->SetRunStartForNewFile(strRunStart);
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

bool CMsgDispatcher::MayBeCrashRecord(const std::string& strUtf8) {
  // A key spelled with escapes could hide "MsgType": such a text is taken for a crash.
  if (strUtf8.find("\\u") != std::string::npos) return true;
  static const char kKey[] = "\"MsgType\"";
  for (size_t nAt = strUtf8.find(kKey); nAt != std::string::npos;
       nAt = strUtf8.find(kKey, nAt + 1)) {
    size_t i = nAt + sizeof(kKey) - 1;
    auto skipBlanks = [&] {
      while (i < strUtf8.size() && std::isspace(static_cast<unsigned char>(strUtf8[i]))) ++i;
    };
    skipBlanks();
    if (i >= strUtf8.size() || strUtf8[i] != ':') continue;
    ++i;
    skipBlanks();
    if (i < strUtf8.size() && strUtf8[i] == '"') ++i;  // a type given as text
    skipBlanks();
    if (i < strUtf8.size() && strUtf8[i] == '0' + kMsgFault &&
        (i + 1 >= strUtf8.size() || !std::isdigit(static_cast<unsigned char>(strUtf8[i + 1])))) {
      return true;
    }
  }
  return false;
}

bool CMsgDispatcher::DispatchMessage(const WideText& strMsg, bool blnMoreQueued) {
  if (strMsg.empty()) return false;
  if (m_pSaveMgr) m_pSaveMgr->HoldCommits(true);
  Dispatch(0, strMsg, Mode::kLive);
  if (m_pSaveMgr && !blnMoreQueued) m_pSaveMgr->HoldCommits(false);
  return true;
}

CMsgDispatcher::TextClass CMsgDispatcher::Dispatch(uint64_t nSeq, const WideText& strMsg,
                                                   Mode mode) {
  TextClass cls;
  if (strMsg.empty()) {
    // The retry timer's turn (the intake never hands on an empty text).
    cls.blnControl = true;
    if (m_pSaveMgr) m_pSaveMgr->RetryHeld();
    return cls;
  }
  // Rows held while the file could not be written go first, if it takes them now.
  if (m_pSaveMgr && m_pSaveMgr->IsHolding()) m_pSaveMgr->RetryHeld();
  SyncCount();

  // ---- classify ----
  ElementPtr pMsg;
  std::string strUtf8;
  const WideText strText = PrepareText(strMsg, &pMsg, &strUtf8);
  if (IsEmpty(pMsg) && m_pSaveMgr) {
    // Refused by the reader's bounds (too many values, too deep): said, not silently lost.
    ElementTextStatus eStatus = ElementTextStatus::kParsed;
    ParseElementUtf8(strUtf8.data(), strUtf8.size(), &eStatus);
    if (eStatus == ElementTextStatus::kTooManyValues || eStatus == ElementTextStatus::kTooDeep) {
      m_pSaveMgr->Context().WriteLog(WideText(L"CMsgDispatcher: text refused, ") +
                                     WideText::FromUtf8(DescribeElementTextStatus(eStatus)));
    }
  }
  cls.nType = m_pSaveMgr ? GetMsgType(pMsg, m_pSaveMgr->Context()) : 0;
  cls.nProcessId = GetMsgApp(pMsg);
  cls.blnRunStart = cls.nType == kMsgRunStart;
  cls.blnCrash = cls.nType == kMsgFault;
  cls.blnRepeatedCrash = cls.blnCrash && m_setCrashed.count(cls.nProcessId) != 0;
  // No file open after a failed open: nothing to rotate; the rows are held until one opens.
  const bool blnNoFile = m_pSaveMgr && !m_pSaveMgr->IsOpen() && m_pSaveMgr->IsHolding();
  cls.blnLimit = m_nMsgCount + 1 >= m_nMaxCommandCount && !blnNoFile;

  // ---- act ----
  ++m_nMsgCount;
  if (m_pRedactionMemory) {
    // Both forms: the text as the host sent it, and as it is stored and later uploaded.
    for (const WideText* pText : {&strMsg, &strText}) {
      for (const std::wstring& strValue : CRedactor::CollectUserValues(*pText)) {
        m_pRedactionMemory->NoteUserValue(strValue);
      }
    }
  }
  if (!m_pSaveMgr) return cls;
  if (cls.blnLimit) {
    // The new file counts from zero; the message itself is always given on: stored, or
    // held when the file cannot be written.
    m_nMsgCount = 0;
    Rotate();
  }
  m_pSaveMgr->BeginText(nSeq);
  if (cls.blnRunStart) {
    m_strLastRunStart = strText;
    m_pSaveMgr->SetRunStartForNewFile(strText);
    m_setCrashed.erase(cls.nProcessId);
  }
  const std::string strStored = m_pSaveMgr->SaveParsedMessage(strText, pMsg, &strUtf8);
  if (cls.blnRunStart && mode == Mode::kLive && m_pTarget) m_pTarget->AppStart(cls.nProcessId);
  if (cls.blnCrash && !cls.blnRepeatedCrash) {
    m_setCrashed.insert(cls.nProcessId);
    // Before the rotation commits the row: the dump is the service's before the host
    // hears that its record is stored.
    if (m_pTarget && !strStored.empty()) {
      m_pTarget->OnCrashStored(strStored, mode == Mode::kReplay);
    }
    m_pSaveMgr->EndText(nSeq);
    Rotate();
    if (mode == Mode::kLive && m_pTarget) m_pTarget->AppCrashExit(cls.nProcessId);
    return cls;
  }
  m_pSaveMgr->EndText(nSeq);
  return cls;
}

void CMsgDispatcher::SyncCount() const {
  if (!m_pSaveMgr || m_pSaveMgr->GetOpenSerial() == m_nSeenOpenSerial) return;
  // A file opened since the last text (the start, a rotation, or the store making a file
  // again): the count goes on from what the file holds, so a restart does not restart it.
  m_nSeenOpenSerial = m_pSaveMgr->GetOpenSerial();
  m_nMsgCount = static_cast<int32_t>(m_pSaveMgr->GetMaxOperationId());
}

int32_t CMsgDispatcher::GetMsgCount() const {
  SyncCount();
  return m_nMsgCount;
}

bool CMsgDispatcher::Rotate() {
  m_pSaveMgr->Close();
  if (m_pTarget) m_pTarget->InitUploadDbMgr();
  if (!m_pSaveMgr->Open(m_pSaveMgr->GetDbFolder())) return false;
  SyncCount();
  // The new file continues the last run: its run period begins with the run start (no
  // second application start).
  m_pSaveMgr->InsertRunPeriod(m_strLastRunStart, true);
  return true;
}
