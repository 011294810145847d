// The core application object over Qt 5.
#include "host/KxCoreApplicationImpl.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHostInfo>
#include <QLocale>
#include <QNetworkInterface>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimeZone>

namespace {

// wchar_t holds UCS-4 on the platforms we build for, so these conversions are lossless.
QString ToQ(const WideText& str) { return QString::fromStdWString(str.str()); }
// Converts through std::wstring in both directions.
WideText FromQ(const QString& q) { return WideText(q.toStdWString()); }

}  // namespace

// Organisation and application names are left to Qt's defaults (the service sets none): the
// settings live in the user-scope INI file named after the executable.

bool KxCoreApplicationImpl::ReadSetting(const WideText& strKey, WideText& strValue) {
  // A fresh QSettings is built on every call, so a read sees what WriteSetting synced. A missing
  // key gives a null QVariant whose toString is empty, so strValue becomes the empty text.
  QSettings settings(QSettings::IniFormat, QSettings::UserScope,
                     QCoreApplication::organizationName(), QCoreApplication::applicationName());
  strValue = FromQ(settings.value(ToQ(strKey), QVariant()).toString());
  return true;
}

bool KxCoreApplicationImpl::WriteSetting(const WideText& strKey, const WideText& strValue) {
  QSettings settings(QSettings::IniFormat, QSettings::UserScope,
                     QCoreApplication::organizationName(), QCoreApplication::applicationName());
  settings.setValue(ToQ(strKey), ToQ(strValue));
  settings.sync();  // the object closes at the end of the scope; sync makes the write explicit
  return true;
}

WideText KxCoreApplicationImpl::GetApplicationDir() {
  return FromQ(QCoreApplication::applicationDirPath());
}

WideText KxCoreApplicationImpl::GetAppDataDir() {
  return FromQ(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

WideText KxCoreApplicationImpl::GetDocumentsDir() {
  return FromQ(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
}

WideText KxCoreApplicationImpl::GetDataDir() {
  // DataLocation is the deprecated name of AppLocalDataLocation; same folder, no warning.
  return FromQ(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
}

WideText KxCoreApplicationImpl::GetTimeZoneName() {
  // The standard-time name is returned even while daylight saving time is in effect, rendered in
  // the default QLocale.
  return FromQ(QTimeZone::systemTimeZone().displayName(QTimeZone::StandardTime,
                                                       QTimeZone::DefaultName, QLocale()));
}

void KxCoreApplicationImpl::GetScreenSize(int& nWidth, int& nHeight) {
  // A plain QCoreApplication, or none at all, has no screens to ask, so the outs keep their
  // values.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  const QString strPlatform = QGuiApplication::platformName();
  if (strPlatform == QLatin1String("offscreen") || strPlatform == QLatin1String("minimal")) {
    return;
  }
  QScreen* pScreen = QGuiApplication::primaryScreen();
  if (!pScreen) return;
  const QRect rect = pScreen->geometry();
  // QRect::right() is left() + width() - 1, so adding 1 gives the pixel count. A screen spanning x
  // 0 to 1919 gives 1920.
  nWidth = rect.right() - rect.left() + 1;
  nHeight = rect.bottom() - rect.top() + 1;
}

void KxCoreApplicationImpl::GetMacAddresses(TextList& vecOut) {
  // Interfaces are taken in Qt's order. The first one that is valid, running and neither loopback
  // nor point-to-point supplies the only address appended, and nothing is appended when none
  // qualifies.
  const auto interfaces = QNetworkInterface::allInterfaces();
  for (const QNetworkInterface& iface : interfaces) {
    const auto flags = iface.flags();
    if (!iface.isValid()) continue;
    if (flags & (QNetworkInterface::IsLoopBack | QNetworkInterface::IsPointToPoint)) continue;
    if (!(flags & QNetworkInterface::IsRunning)) continue;
    vecOut.push_back(FromQ(iface.hardwareAddress()));
    return;
  }
}

WideText KxCoreApplicationImpl::GetHostName() { return FromQ(QHostInfo::localHostName()); }

WideText KxCoreApplicationImpl::MapOsType(const WideText& strProductType) {
  // Only the exact text "osx" is renamed; every other product type passes through unchanged.
  if (strProductType == WideText(L"osx")) return WideText(L"macos");
  return strProductType;
}

WideText KxCoreApplicationImpl::GetOsType() { return MapOsType(FromQ(QSysInfo::productType())); }

WideText KxCoreApplicationImpl::GetOsVersion() {
  // The type comes through MapOsType, so the record starts with "macos" where Qt says "osx". The
  // four parts are joined by commas.
  WideText str = GetOsType();
  str += L",";
  str += FromQ(QSysInfo::productVersion());
  str += L",";
  str += FromQ(QSysInfo::kernelVersion());
  str += L",";
  str += FromQ(QSysInfo::currentCpuArchitecture());
  return str;
}

WideText KxCoreApplicationImpl::ToWide(const std::string& strNarrow, int nCodePage) {
  // Empty input returns before the code page is looked at.
  if (strNarrow.empty()) return WideText();
  if (nCodePage == 65001) {
    // Every code page is decoded as UTF-8. For 65001, strnlen stops at the first zero byte, so
    // "ab\0cd" gives "ab"; other numbers pass the full size and keep the zero byte.
    return WideText::FromUtf8(strNarrow.c_str(), strnlen(strNarrow.c_str(), strNarrow.size()));
  }
  return WideText::FromUtf8(strNarrow.data(), strNarrow.size());
}

std::string KxCoreApplicationImpl::ToNarrow(const WideText& strText, int nCodePage) {
  if (strText.empty()) return std::string();
  std::string str = strText.ToUtf8String();
  if (nCodePage == 65001) {
    // For 65001 the UTF-8 result is cut at its first zero byte, so text holding code point 0 ends
    // there.
    const size_t nZero = str.find('\0');
    if (nZero != std::string::npos) str.resize(nZero);
  }
  return str;
}
