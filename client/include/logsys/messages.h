#pragma once
// The texts a host application sends to the service: the six telemetry messages (JSON
// objects with "MsgType", "MsgApp" and "MsgData") and the control texts that carry them
// or announce an exit, a heartbeat or the upload switch. Texts are UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

#include "logsys/export.h"

namespace logsys {
inline namespace v1 {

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

// Each builder returns one compact JSON object text, ready for Client::Send. strApp is the
// process id as decimal text ("MsgApp"); the service stores nothing for an id below 1.
LOGSYS_CLIENT_API std::string BuildRunStart(std::string_view strApp, const ProductFields& product);
LOGSYS_CLIENT_API std::string BuildUser(std::string_view strApp, int64_t nUserId,
                                        std::string_view strUserName,
                                        std::string_view strUserAccount);
LOGSYS_CLIENT_API std::string BuildCommand(std::string_view strApp, const CommandFields& command);
// A command begin carries "CommandName" as an object {"MsgType":"commandBegin",...} inside
// "MsgData" and the name at the top level as "CmdName", so that the service both marks the
// row as a begin and can still read the command's name from it.
LOGSYS_CLIENT_API std::string BuildOperation(std::string_view strApp, const CommandFields& command,
                                             bool bCommandBegin);
LOGSYS_CLIENT_API std::string BuildCrash(std::string_view strApp, std::string_view strDrawing,
                                         std::string_view strDumpFile);
LOGSYS_CLIENT_API std::string BuildRunEnd(std::string_view strApp);

// Control texts.
LOGSYS_CLIENT_API std::string TelemetryControlText(std::string_view strJson);  // "74;2025;" + JSON
LOGSYS_CLIENT_API std::string ExitControlText(std::string_view strApp);        // "2026;" + name
LOGSYS_CLIENT_API std::string HeartbeatControlText();                          // "2027;0"
LOGSYS_CLIENT_API std::string UploadControlText(bool bAllowed);  // "2028;1" or "2028;0"

}  // namespace v1
}  // namespace logsys
