// Telemetry texts written by a small JSON writer of our own, so that the library needs
// nothing but the C++ standard library. Strings are escaped the way common JSON writers
// do: quote, backslash and control characters; other bytes (UTF-8) pass unchanged.
#include "logsys/messages.h"

namespace logsys {
inline namespace v1 {
namespace {

// Appends JSON to one string with no nesting stack. m_bFirst alone decides whether a comma is due:
// Key sets it so that the value or Begin after it writes none, Str and Int clear it after their
// value, and End clears it so the outer object's next member gets a comma.
class JsonOut {
 public:
  void Begin() {
    Sep();
    m_str += '{';
    m_bFirst = true;
  }
  void End() {
    m_str += '}';
    m_bFirst = false;
  }
  void Key(std::string_view strKey) {
    Sep();
    Quote(strKey);
    m_str += ':';
    m_bFirst = true;
  }
  void Str(std::string_view strKey, std::string_view strValue) {
    Key(strKey);
    Quote(strValue);
    m_bFirst = false;
  }
  void StrIfAny(std::string_view strKey, std::string_view strValue) {
    if (!strValue.empty()) Str(strKey, strValue);
  }
  void Int(std::string_view strKey, int64_t nValue) {
    Key(strKey);
    m_str += std::to_string(nValue);
    m_bFirst = false;
  }
  // Moves the text out; the writer is not meant for reuse afterwards.
  std::string Take() { return std::move(m_str); }

 private:
  // A comma before every member but the first of its object.
  void Sep() {
    // The empty check keeps the outermost Begin from writing a leading comma.
    if (!m_bFirst && !m_str.empty()) m_str += ',';
  }
  void Quote(std::string_view s) {
    static const char kHex[] = "0123456789ABCDEF";
    m_str += '"';
    for (char ch : s) {
      const unsigned char c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          m_str += "\\\"";
          break;
        case '\\':
          m_str += "\\\\";
          break;
        case '\b':
          m_str += "\\b";
          break;
        case '\f':
          m_str += "\\f";
          break;
        case '\n':
          m_str += "\\n";
          break;
        case '\r':
          m_str += "\\r";
          break;
        case '\t':
          m_str += "\\t";
          break;
        default:
          if (c < 0x20) {
            m_str += "\\u00";
            m_str += kHex[c >> 4];
            m_str += kHex[c & 0xF];
          } else {
            m_str += ch;
          }
      }
    }
    m_str += '"';
  }

  std::string m_str;
  bool m_bFirst = true;  // no member written yet in the innermost open object
};

// Writes {"MsgType":n,"MsgApp":"app", <extra top-level members>, "MsgData":{<data>}}.
template <typename TopFn, typename DataFn>
std::string Message(int nType, std::string_view strApp, TopFn top, DataFn data) {
  // The top callable writes between MsgApp and MsgData. For example, BuildRunEnd("cad") yields
  // {"MsgType":6,"MsgApp":"cad","MsgData":{}}, and no stray comma appears because Begin resets
  // m_bFirst.
  JsonOut w;
  w.Begin();
  w.Int("MsgType", nType);
  w.Str("MsgApp", strApp);
  top(w);
  w.Key("MsgData");
  w.Begin();
  data(w);
  w.End();
  w.End();
  return w.Take();
}

// FileName is left out when empty, while every number is always written, zero included.
void CommandMembers(JsonOut& w, const CommandFields& c) {
  w.StrIfAny("FileName", c.strFileName);
  w.Int("STime", c.nSTime);
  w.Int("ETime", c.nETime);
  w.Int("CpuRatio", c.nCpuRatio);
  w.Int("RamRatio", c.nRamRatio);
  w.Int("DiskRatio", c.nDiskRatio);
}

}  // namespace

std::string BuildRunStart(std::string_view strApp, const ProductFields& p) {
  return Message(
      1, strApp, [](JsonOut&) {},
      [&](JsonOut& w) {
        // Empty product fields are omitted entirely, whereas BuildUser and BuildCrash always write
        // their strings, even when empty.
        w.StrIfAny("ProductName", p.strProductName);
        w.StrIfAny("ProductVer", p.strProductVer);
        w.StrIfAny("ProductLan", p.strProductLan);
        w.StrIfAny("LicenseType", p.strLicenseType);
        w.StrIfAny("LicenseKey", p.strLicenseKey);
        w.StrIfAny("DeviceId", p.strDeviceId);
        w.StrIfAny("DeviceIp", p.strDeviceIp);
        w.StrIfAny("DeviceOS", p.strDeviceOS);
      });
}

std::string BuildUser(std::string_view strApp, int64_t nUserId, std::string_view strUserName,
                      std::string_view strUserAccount) {
  return Message(
      2, strApp, [](JsonOut&) {},
      [&](JsonOut& w) {
        w.Int("UserId", nUserId);
        w.Str("UserName", strUserName);
        w.Str("UserAccount", strUserAccount);
      });
}

std::string BuildCommand(std::string_view strApp, const CommandFields& c) {
  return Message(
      3, strApp, [](JsonOut&) {},
      [&](JsonOut& w) {
        w.Str("CommandName", c.strName);
        CommandMembers(w, c);
      });
}

std::string BuildOperation(std::string_view strApp, const CommandFields& c, bool bCommandBegin) {
  // Without a command begin, the layout matches BuildCommand's data except for the message type.
  if (!bCommandBegin) {
    return Message(
        5, strApp, [](JsonOut&) {},
        [&](JsonOut& w) {
          w.Str("CommandName", c.strName);
          CommandMembers(w, c);
        });
  }
  // With a command begin, a top-level CmdName is added and CommandName becomes a nested object
  // holding MsgType and CommandName. Because End clears m_bFirst, the shared members that follow
  // get their leading comma.
  return Message(
      5, strApp, [&](JsonOut& w) { w.Str("CmdName", c.strName); },
      [&](JsonOut& w) {
        w.Key("CommandName");
        w.Begin();
        w.Str("MsgType", "commandBegin");
        w.Str("CommandName", c.strName);
        w.End();
        CommandMembers(w, c);
      });
}

std::string BuildCrash(std::string_view strApp, std::string_view strDrawing,
                       std::string_view strDumpFile) {
  return Message(
      4, strApp, [](JsonOut&) {},
      [&](JsonOut& w) {
        w.Str("DwgFileName", strDrawing);
        w.Str("DumpFileName", strDumpFile);
      });
}

std::string BuildRunEnd(std::string_view strApp) {
  return Message(
      6, strApp, [](JsonOut&) {}, [](JsonOut&) {});
}

// The JSON is appended after a fixed prefix exactly as given, with no escaping or length field.
std::string TelemetryControlText(std::string_view strJson) {
  std::string s = "74;2025;";
  s += strJson;
  return s;
}
std::string ExitControlText(std::string_view strApp) {
  // The app name is appended as is, so any semicolon in it passes into the control text.
  std::string s = "2026;";
  s += strApp;
  return s;
}
std::string HeartbeatControlText() { return "2027;0"; }
std::string UploadControlText(bool bAllowed) { return bAllowed ? "2028;1" : "2028;0"; }

}  // namespace v1
}  // namespace logsys
