#pragma once
// The "MsgValue" form of the telemetry store, read strictly: AES-128-ECB with PKCS#7
// padding under the first 16 bytes of the store key, carried as standard Base64. Unlike
// the service's own decoder it tells a value that does not decrypt from one that does, so
// a reader (the inspector) can count damaged rows instead of showing garbage.
// Stateless after construction: any thread may call a const codec.
#include <cstddef>
#include <string>

// The service's default for the configuration key "StoreKey". The one literal of it: every
// other copy (the wide form included) is derived from this one.
inline constexpr char kDefaultStoreKey[] = "ZEBRAHOLDSWINTERLAMP";

namespace storekey_detail {

template <size_t N>
struct WideAscii {
  wchar_t sz[N];
};

constexpr bool IsAscii(const char* sz) {
  for (; *sz; ++sz) {
    if (static_cast<unsigned char>(*sz) >= 0x80) return false;
  }
  return true;
}

// Each ASCII character widened to the same code point, the terminating NUL included.
template <size_t N>
constexpr WideAscii<N> Widen(const char (&sz)[N]) {
  WideAscii<N> out{};
  for (size_t i = 0; i < N; ++i) out.sz[i] = static_cast<wchar_t>(sz[i]);
  return out;
}

// An ASCII key's UTF-8 bytes are its characters, so widening is the exact wide form.
static_assert(IsAscii(kDefaultStoreKey), "the default store key must stay ASCII");
inline constexpr WideAscii<sizeof(kDefaultStoreKey)> kDefaultKeyChars = Widen(kDefaultStoreKey);

}  // namespace storekey_detail

// kDefaultStoreKey as wide text, for the service's wide configuration values.
inline constexpr const wchar_t* kDefaultStoreKeyWide = storekey_detail::kDefaultKeyChars.sz;

enum class DecodeStatus {
  kOk,         // decrypted to UTF-8 text
  kPlain,      // stored unencrypted (debug mode): starts with '{' or '['
  kEmpty,      // empty value
  kNotBase64,  // not whole groups of the standard alphabet
  kNoDecrypt,  // not whole cipher blocks, or the padding is wrong (wrong key, damage)
  kNotUtf8,    // decrypted, but the bytes are not UTF-8 (wrong key, damage)
};

// A short English phrase for reports: "ok", "plain", "empty", "not Base64",
// "does not decrypt", "decrypts to non-UTF-8 bytes".
const char* DecodeStatusText(DecodeStatus status);

class CStoreValueCodec {
 public:
  // Only the first 16 bytes of strKey are used; IsUsable is false for a shorter key (the
  // service refuses such a key, so nothing was written under it).
  explicit CStoreValueCodec(const std::string& strKey = kDefaultStoreKey);
  bool IsUsable() const { return m_strKey.size() >= kKeyBytes; }

  // The stored text of strValue, or a failure status (strText is then empty).
  DecodeStatus Decode(const std::string& strValue, std::string& strText) const;
  // The stored form of strText (Base64 of the ciphertext); empty in, empty out. Empty as
  // well when the key is not usable or the cipher fails.
  std::string Encode(const std::string& strText) const;

 private:
  static constexpr size_t kKeyBytes = 16;  // AES-128
  std::string m_strKey;                    // the key text as given; kKeyBytes or more when usable
};
