#pragma once
// The texts a host application sends to the service: the six telemetry messages (JSON
// objects with "MsgType", "MsgApp" and "MsgData") and the control texts that carry them
// or announce an exit, a heartbeat or the upload switch.
#include <cstdint>
#include <string>

// Members of a run start's "MsgData" (MsgType 1). Empty members are left out.
struct ProductFields {
  std::string strProductName, strProductVer, strProductLan, strLicenseType, strLicenseKey;
  std::string strDeviceId, strDeviceIp, strDeviceOS;
};

// Members of a command or operation record's "MsgData" (MsgType 3 and 5). Times are
// milliseconds since 1970-01-01 UTC; ratios are percentages 0..100.
struct CommandFields {
  std::string strName;      // "CommandName"
  std::string strFileName;  // "FileName"; left out when empty
  int64_t nSTime = 0, nETime = 0;
  int nCpuRatio = 0, nRamRatio = 0, nDiskRatio = 0;
};

// Each builder returns one compact JSON object text. strApp is the process id as decimal
// text ("MsgApp"); the service stores nothing for an id below 1.
std::string BuildRunStart(const std::string& strApp, const ProductFields& product);
std::string BuildUser(const std::string& strApp, int64_t nUserId, const std::string& strUserName,
                      const std::string& strUserAccount);
std::string BuildCommand(const std::string& strApp, const CommandFields& command);
// A command begin carries "CommandName" as an object {"MsgType":"commandBegin",...} inside
// "MsgData" and the name at the top level as "CmdName", so that the service both marks the
// row as a begin and can still read the command's name from it.
std::string BuildOperation(const std::string& strApp, const CommandFields& command,
                           bool bCommandBegin);
std::string BuildCrash(const std::string& strApp, const std::string& strDrawing,
                       const std::string& strDumpFile);
std::string BuildRunEnd(const std::string& strApp);

// Checks that strJson can travel as a telemetry message: one JSON object with a "MsgType"
// member. A ";" or an escaped quote inside strings is fine: the service takes the whole rest
// of a "74;2025;" text and stores a text as received when doubling its backslashes would
// break it. False with the reason in strError.
bool CheckTelemetryText(const std::string& strJson, std::string& strError);

// Control texts.
std::string TelemetryControlText(const std::string& strJson);  // "74;2025;" + JSON
std::string ExitControlText(const std::string& strApp);        // "2026;" + name
std::string HeartbeatControlText();                            // "2027;0"
std::string UploadControlText(bool bAllowed);                  // "2028;1" or "2028;0"
