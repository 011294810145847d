// ReadStoreKeyFromConfig: "StoreKey" of a service configuration file, through RapidJSON.
#include "tools/inspect/StoreKeyConfig.h"

#include <rapidjson/document.h>

#include <cstdlib>
#include <fstream>

#include "cipher/StoreValueCodec.h"

namespace {

// The file's lines joined without their line ends (as the service reads it), parsed.
bool ParseConfig(const std::string& strPath, rapidjson::Document& doc, std::string& strError) {
  // The file is opened in binary mode so that line ends reach getline unchanged; a missing or
  // unreadable file fails here, before any parsing.
  std::ifstream in(strPath, std::ios::binary);
  if (!in) {
    strError = strPath + ": cannot read the configuration file";
    return false;
  }
  std::string strText, strLine;
  while (std::getline(in, strLine)) strText += strLine;
  doc.Parse(strText.c_str(), strText.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    strError = strPath + ": not a JSON object";
    return false;
  }
  return true;
}

}  // namespace

bool ReadReportKeysFromConfig(const std::string& strPath, int64_t& nMaxDiskUsage,
                              bool& bRedactUsers, std::string& strError) {
  rapidjson::Document doc;
  if (!ParseConfig(strPath, doc, strError)) return false;
  // The value is reset before the lookup, so an absent key, a non-integer value or a value such as
  // -5 or 0 all leave 0.
  nMaxDiskUsage = 0;
  auto it = doc.FindMember("MaxDiskUsage");
  if (it != doc.MemberEnd() && it->value.IsInt64() && it->value.GetInt64() > 0) {
    nMaxDiskUsage = it->value.GetInt64();
  }
  it = doc.FindMember("RedactUsers");
  // Only the integer 1 turns redaction on; true, "1" or 2 all give false.
  bRedactUsers = it != doc.MemberEnd() && it->value.IsInt() && it->value.GetInt() == 1;
  return true;
}

std::string ReadRedactSalt(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  std::string strLine;
  const std::string kKey = "RedactSalt=";
  while (std::getline(in, strLine)) {
    // The '\r' from a CRLF file is stripped so that the returned salt does not end in it.
    if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
    // rfind with position 0 is a prefix test: the key must start the line, and the first matching
    // line wins whatever INI section it sits in.
    if (strLine.rfind(kKey, 0) == 0) return strLine.substr(kKey.size());
  }
  return std::string();
}

std::string DefaultSettingsPath() {
  const char* szConfig = std::getenv("XDG_CONFIG_HOME");
  std::string strBase;
  // Only an absolute XDG_CONFIG_HOME is used; a relative or empty value falls back to HOME.
  if (szConfig && szConfig[0] == '/') {
    strBase = szConfig;
  } else if (const char* szHome = std::getenv("HOME")) {
    strBase = std::string(szHome) + "/.config";
  }
  // With neither variable set, the result is an empty path rather than a relative one.
  return strBase.empty() ? std::string() : strBase + "/Unknown Organization/logsysd.ini";
}

bool ReadStoreKeyFromConfig(const std::string& strPath, std::string& strKey,
                            std::string& strError) {
  rapidjson::Document doc;
  if (!ParseConfig(strPath, doc, strError)) return false;
  // The default is set first, so an absent or non-string "StoreKey" still yields a key; assigning
  // with the explicit length keeps any embedded NUL bytes.
  strKey = kDefaultStoreKey;
  auto it = doc.FindMember("StoreKey");
  if (it != doc.MemberEnd() && it->value.IsString()) {
    strKey.assign(it->value.GetString(), it->value.GetStringLength());
  }
  return true;
}
