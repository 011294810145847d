#pragma once
// The "MsgValue" form of the telemetry store, read strictly: AES-128-ECB with PKCS#7
// padding under the first 16 bytes of the store key, carried as standard Base64. Unlike
// the service's own decoder it tells a value that does not decrypt from one that does, so
// the inspector can count damaged rows instead of showing garbage.
#include <string>

// Service default for the configuration key "StoreKey".
constexpr const char* kDefaultStoreKey = "ZEBRAHOLDSWINTERLAMP";

enum class DecodeStatus {
  kOk,         // decrypted to UTF-8 text
  kPlain,      // stored unencrypted (debug mode): starts with '{' or '['
  kEmpty,      // empty value
  kNotBase64,  // not whole groups of the standard alphabet
  kNoDecrypt,  // not whole cipher blocks, or the padding is wrong (wrong key, damage)
  kNotUtf8,    // decrypted, but the bytes are not UTF-8 (wrong key, damage)
};

const char* DecodeStatusText(DecodeStatus status);

class CStoreValueCodec {
 public:
  // Only the first 16 bytes of strKey are used; IsUsable is false for a shorter key.
  explicit CStoreValueCodec(const std::string& strKey = kDefaultStoreKey);
  bool IsUsable() const { return m_strKey.size() >= 16; }

  // The stored text of strValue, or a failure status (strText is then empty).
  DecodeStatus Decode(const std::string& strValue, std::string& strText) const;
  // The stored form of strText (Base64 of the ciphertext); empty in, empty out.
  std::string Encode(const std::string& strText) const;

 private:
  std::string m_strKey;  // the key text as given; 16 or more bytes when usable
};

// Reads "StoreKey" from a service configuration file (one JSON object; its lines are
// joined without their line ends, as the service reads it). An absent key gives the
// default. False with a reason when the file cannot be read or is not a JSON object.
bool ReadStoreKeyFromConfig(const std::string& strPath, std::string& strKey,
                            std::string& strError);
