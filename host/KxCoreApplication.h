#pragma once
// The core application object: the one place the service learns about the machine it runs
// on (settings, folders, time zone, screen, network, operating system, text conversions).
#include "foundation/WideText.h"
#include "host/KxMyObject.h"

// Every operation may be called from any thread unless it says otherwise; none fails
// loudly: missing information gives empty texts.
class KxCoreApplication : public KxMyObject {
 public:
  ~KxCoreApplication() override = default;

  // The persisted setting strKey, or the empty text when it was never written. Always true.
  virtual bool ReadSetting(const WideText& strKey, WideText& strValue) = 0;
  // Stores strValue under strKey and writes the store before returning. Always true.
  virtual bool WriteSetting(const WideText& strKey, const WideText& strValue) = 0;
  // Folder of the running executable.
  virtual WideText GetApplicationDir() = 0;
  virtual WideText GetAppDataDir() = 0;
  virtual WideText GetDocumentsDir() = 0;
  // The writable application data location; the database folder lies below it.
  virtual WideText GetDataDir() = 0;
  virtual WideText GetTimeZoneName() = 0;
  // Pixel size of the primary screen; both outs untouched when there is none. Main thread.
  virtual void GetScreenSize(int& nWidth, int& nHeight) = 0;
  // Appends at most one hardware address (see HostInfo::DeviceId).
  virtual void GetMacAddresses(TextList& vecOut) = 0;
  virtual WideText GetHostName() = 0;
  virtual WideText GetOsVersion() = 0;
  virtual WideText GetOsType() = 0;
  // Always UTF-8 whatever nCodePage says. 65001 stops at the first zero byte (ToWide) or
  // cuts the result at its first zero byte (ToNarrow); other numbers keep zero bytes.
  virtual WideText ToWide(const std::string& strNarrow, int nCodePage) = 0;
  virtual std::string ToNarrow(const WideText& strText, int nCodePage) = 0;
};
