// Telemetry texts written with RapidJSON's writer, so names and file names are escaped
// correctly whatever they hold.
#include "tools/client/TelemetryText.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void Str(JsonWriter& w, const char* szKey, const std::string& strValue) {
  w.Key(szKey);
  w.String(strValue.c_str(), static_cast<rapidjson::SizeType>(strValue.size()));
}

void StrIfAny(JsonWriter& w, const char* szKey, const std::string& strValue) {
  if (!strValue.empty()) Str(w, szKey, strValue);
}

// Writes {"MsgType":n,"MsgApp":"app", <extra top-level members>, "MsgData":{<data>}}.
template <typename TopFn, typename DataFn>
std::string Message(int nType, const std::string& strApp, TopFn top, DataFn data) {
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  w.StartObject();
  w.Key("MsgType");
  w.Int(nType);
  Str(w, "MsgApp", strApp);
  top(w);
  w.Key("MsgData");
  w.StartObject();
  data(w);
  w.EndObject();
  w.EndObject();
  return sb.GetString();
}

void CommandMembers(JsonWriter& w, const CommandFields& c) {
  StrIfAny(w, "FileName", c.strFileName);
  w.Key("STime");
  w.Int64(c.nSTime);
  w.Key("ETime");
  w.Int64(c.nETime);
  w.Key("CpuRatio");
  w.Int(c.nCpuRatio);
  w.Key("RamRatio");
  w.Int(c.nRamRatio);
  w.Key("DiskRatio");
  w.Int(c.nDiskRatio);
}

}  // namespace

std::string BuildRunStart(const std::string& strApp, const ProductFields& p) {
  return Message(1, strApp, [](JsonWriter&) {}, [&](JsonWriter& w) {
    StrIfAny(w, "ProductName", p.strProductName);
    StrIfAny(w, "ProductVer", p.strProductVer);
    StrIfAny(w, "ProductLan", p.strProductLan);
    StrIfAny(w, "LicenseType", p.strLicenseType);
    StrIfAny(w, "LicenseKey", p.strLicenseKey);
    StrIfAny(w, "DeviceId", p.strDeviceId);
    StrIfAny(w, "DeviceIp", p.strDeviceIp);
    StrIfAny(w, "DeviceOS", p.strDeviceOS);
  });
}

std::string BuildUser(const std::string& strApp, int64_t nUserId, const std::string& strUserName,
                      const std::string& strUserAccount) {
  return Message(2, strApp, [](JsonWriter&) {}, [&](JsonWriter& w) {
    w.Key("UserId");
    w.Int64(nUserId);
    Str(w, "UserName", strUserName);
    Str(w, "UserAccount", strUserAccount);
  });
}

std::string BuildCommand(const std::string& strApp, const CommandFields& c) {
  return Message(3, strApp, [](JsonWriter&) {}, [&](JsonWriter& w) {
    Str(w, "CommandName", c.strName);
    CommandMembers(w, c);
  });
}

std::string BuildOperation(const std::string& strApp, const CommandFields& c,
                           bool bCommandBegin) {
  if (!bCommandBegin) {
    return Message(5, strApp, [](JsonWriter&) {}, [&](JsonWriter& w) {
      Str(w, "CommandName", c.strName);
      CommandMembers(w, c);
    });
  }
  return Message(5, strApp, [&](JsonWriter& w) { Str(w, "CmdName", c.strName); },
                 [&](JsonWriter& w) {
                   w.Key("CommandName");
                   w.StartObject();
                   Str(w, "MsgType", "commandBegin");
                   Str(w, "CommandName", c.strName);
                   w.EndObject();
                   CommandMembers(w, c);
                 });
}

std::string BuildCrash(const std::string& strApp, const std::string& strDrawing,
                       const std::string& strDumpFile) {
  return Message(4, strApp, [](JsonWriter&) {}, [&](JsonWriter& w) {
    Str(w, "DwgFileName", strDrawing);
    Str(w, "DumpFileName", strDumpFile);
  });
}

std::string BuildRunEnd(const std::string& strApp) {
  return Message(6, strApp, [](JsonWriter&) {}, [](JsonWriter&) {});
}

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

std::string TelemetryControlText(const std::string& strJson) { return "74;2025;" + strJson; }
std::string ExitControlText(const std::string& strApp) { return "2026;" + strApp; }
std::string HeartbeatControlText() { return "2027;0"; }
std::string UploadControlText(bool bAllowed) { return bAllowed ? "2028;1" : "2028;0"; }
