// The session files' telemetry check, with RapidJSON's reader (the tools may use it; the
// client library itself needs nothing beyond the standard library).
#include "tools/client/TelemetryText.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

bool CheckTelemetryText(const std::string& strJson, std::string& strError) {
  rapidjson::Document doc;
  doc.Parse(strJson.c_str(), strJson.size());
  if (doc.HasParseError()) {
    strError = std::string("not valid JSON (") + rapidjson::GetParseError_En(doc.GetParseError()) +
               " at offset " + std::to_string(doc.GetErrorOffset()) + ")";
    return false;
  }
  if (!doc.IsObject()) {
    strError = "not a JSON object";
    return false;
  }
  if (!doc.HasMember("MsgType")) {
    strError = "no \"MsgType\" member";
    return false;
  }
  return true;
}
