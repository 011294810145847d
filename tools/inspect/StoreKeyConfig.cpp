// ReadStoreKeyFromConfig: "StoreKey" of a service configuration file, through RapidJSON.
#include "tools/inspect/StoreKeyConfig.h"

#include <fstream>

#include <rapidjson/document.h>

#include "cipher/StoreValueCodec.h"

bool ReadStoreKeyFromConfig(const std::string& strPath, std::string& strKey,
                            std::string& strError) {
  std::ifstream in(strPath, std::ios::binary);
  if (!in) {
    strError = strPath + ": cannot read the configuration file";
    return false;
  }
  std::string strText, strLine;
  while (std::getline(in, strLine)) strText += strLine;
  rapidjson::Document doc;
  doc.Parse(strText.c_str(), strText.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    strError = strPath + ": not a JSON object";
    return false;
  }
  strKey = kDefaultStoreKey;
  auto it = doc.FindMember("StoreKey");
  if (it != doc.MemberEnd() && it->value.IsString()) {
    strKey.assign(it->value.GetString(), it->value.GetStringLength());
  }
  return true;
}
