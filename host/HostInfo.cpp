// Fills the host information record once from the core application object.
#include "host/HostInfo.h"

#include <string>

#include "host/KxCoreApplication.h"

void FillHostInfo(KxCoreApplication* pCore, HostInfo& info) {
  // Resetting first means a null pCore leaves every text field empty, and Manufacturer stays empty
  // on both paths.
  info = HostInfo();
  info.Manufacturer = WideText();
  int nWidth = 0;
  int nHeight = 0;
  if (pCore) {
    info.TimeZoneName = pCore->GetTimeZoneName();
    TextList vecMacs;
    pCore->GetMacAddresses(vecMacs);
    if (!vecMacs.empty()) info.DeviceId = vecMacs.front();
    pCore->GetScreenSize(nWidth, nHeight);
  }
  // The sizes stay 0 without a core or a screen, giving "0x0". A 1920 by 1080 screen gives
  // "1920x1080".
  info.ScreenSize = WideText(std::to_wstring(nWidth) + L"x" + std::to_wstring(nHeight));
  if (pCore) {
    info.DeviceName = pCore->GetHostName();
    info.OsVersion = pCore->GetOsVersion();
    info.OsType = pCore->GetOsType();
  }
}
