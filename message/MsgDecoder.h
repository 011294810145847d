#pragma once
// Decoders of the telemetry message format: a JSON object text with "MsgType" (1 run
// start, 2 user, 3 command, 4 crash, 5 operation, 6 run end), "MsgApp" (process id as
// decimal text) and "MsgData" (an object; a stored crash record holds it as a string).
// Functions of their text alone (GetMsgType also tells a log why it gave up): any thread;
// none throws or changes the text. A text whose root is not a JSON object reads like one
// that does not parse.
#include <cstdint>

#include "document/ElementPtr.h"
#include "foundation/ServiceContext.h"
#include "foundation/WideText.h"

// From a crash record's "MsgData"; empty members when absent.
struct FaultInfo {
  WideText m_strDwgFileName;   // "DwgFileName"
  WideText m_strDumpFileName;  // "DumpFileName"
};

// From a run start's "MsgData"; empty members when absent.
struct ProductInfo {
  WideText m_strLicenseType;  // "LicenseType"
  WideText m_strLicenseKey;   // "LicenseKey"
  WideText m_strProductName;  // "ProductName"
  WideText m_strProductVer;   // "ProductVer"
  WideText m_strProductLan;   // "ProductLan"
};

// Message types as stored.
enum MsgTypeCode : int32_t {
  kMsgRunStart = 1,
  kMsgUser = 2,
  kMsgCommand = 3,
  kMsgFault = 4,
  kMsgOperation = 5,
  kMsgRunEnd = 6,
};

// "MsgType" read as an integer (a string of digits counts); -1 when the text does not
// parse, the member is absent or null, or reading fails (then the text is written to log).
int32_t GetMsgType(const WideText& strMsg, ILogSink& log);
// "MsgApp" as text read like std::stoi; -1 when absent, without leading digits or out of
// the 32-bit range.
int32_t GetMsgApp(const WideText& strMsg);
// A string "MsgData" gives its content, any other its JSON text; empty when absent.
WideText GetMsgDataText(const WideText& strMsg);
// Top-level "CommandName", then "CmdName", then the same two inside an object "MsgData";
// the first present member wins even when empty.
WideText GetCommandName(const WideText& strMsg);
// "MsgData"/"CommandName"/"MsgType" equals "commandBegin" ignoring case.
bool IsCommandBegin(const WideText& strMsg);
FaultInfo GetFaultInfo(const WideText& strMsg);
ProductInfo GetProductInfo(const WideText& strMsg);
// The "MsgData" value: a string member is parsed as JSON text. False (pData unchanged)
// when absent or when that string does not parse.
bool GetMsgDataObject(const WideText& strMsg, ElementPtr& pData);

// The same decoders over a message parsed once (ParseElementText); an empty handle reads
// as text that does not parse.
int32_t GetMsgType(const ElementPtr& pMsg, ILogSink& log);
int32_t GetMsgApp(const ElementPtr& pMsg);
WideText GetCommandName(const ElementPtr& pMsg);
bool IsCommandBegin(const ElementPtr& pMsg);
bool GetMsgDataObject(const ElementPtr& pMsg, ElementPtr& pData);

// std::stoi's reading of a decimal text: leading white space, a sign, digits up to the
// first other character. False without digits or outside the 32-bit range.
bool ReadDecimalInt32(const WideText& strText, int32_t& nValue);
