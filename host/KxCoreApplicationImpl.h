#pragma once
// The core application object over Qt 5.
#include "host/KxCoreApplication.h"

// Holds no state: each settings call opens and closes its own QSettings object. Needs a
// live Qt application object for the folders and names it answers.
class KxCoreApplicationImpl : public KxCoreApplication {
 public:
  KxCoreApplicationImpl() = default;
  ~KxCoreApplicationImpl() override = default;

  bool ReadSetting(const WideText& strKey, WideText& strValue) override;
  bool WriteSetting(const WideText& strKey, const WideText& strValue) override;
  WideText GetApplicationDir() override;
  WideText GetAppDataDir() override;
  WideText GetDocumentsDir() override;
  WideText GetDataDir() override;
  WideText GetTimeZoneName() override;
  // A virtual screen of the "offscreen" or "minimal" platform is not the machine's: with
  // either platform the outs are left untouched, as on a machine without a screen.
  void GetScreenSize(int& nWidth, int& nHeight) override;
  void GetMacAddresses(TextList& vecOut) override;
  WideText GetHostName() override;
  WideText GetOsVersion() override;
  WideText GetOsType() override;
  WideText ToWide(const std::string& strNarrow, int nCodePage) override;
  std::string ToNarrow(const WideText& strText, int nCodePage) override;

  // The "osx" to "macos" rule of GetOsType, on a given product type.
  static WideText MapOsType(const WideText& strProductType);
};
