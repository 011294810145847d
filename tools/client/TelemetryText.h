#pragma once
// The telemetry texts and control texts of the client library under the tools' names, and
// the check that a text from a session file can travel as a telemetry message.
#include <logsys/messages.h>

#include <string>

using logsys::BuildCommand;
using logsys::BuildCrash;
using logsys::BuildOperation;
using logsys::BuildRunEnd;
using logsys::BuildRunStart;
using logsys::BuildUser;
using logsys::CommandFields;
using logsys::ExitControlText;
using logsys::HeartbeatControlText;
using logsys::ProductFields;
using logsys::TelemetryControlText;
using logsys::UploadControlText;

// Checks that strJson can travel as a telemetry message: one JSON object with a "MsgType"
// member. A ";" or an escaped quote inside strings is fine: the service takes the whole rest
// of a "74;2025;" text and stores a text as received when doubling its backslashes would
// break it. False with the reason in strError.
bool CheckTelemetryText(const std::string& strJson, std::string& strError);
