// Host information: the record's fields, the operating-system type, text conversions, the
// system services' file checks, and the Qt answers on a headless platform.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QSettings>
#include <filesystem>
#include <fstream>

#include "host/CommonServicesImpl.h"
#include "host/HostInfo.h"
#include "host/KxCoreApplicationImpl.h"
#include "support/TempDir.h"

// Qt's offscreen platform keeps its screen objects until process exit; LeakSanitizer must
// not count those against us. Only read when the tests run under the sanitizer.
extern "C" const char* __lsan_default_suppressions() {
  // The stacks in Qt's libraries are short (no frame pointers): name each allocation of
  // the screen object set.
  return "leak:libqoffscreen.so\n"
         "leak:QPlatformScreen::QPlatformScreen\n"
         "leak:QScreen::QScreen\n"
         "leak:QWindowSystemInterface::handleScreenAdded\n"
         "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
         "leak:QObject::QObject\n";
}

namespace {

// Answers fixed facts; the screen only when given one.
class FixedCore : public KxCoreApplicationImpl {
 public:
  // Both outputs are written only when a positive width was set. Otherwise the caller's width and
  // height are left untouched.
  void GetScreenSize(int& nWidth, int& nHeight) override {
    if (m_nWidth > 0) {
      nWidth = m_nWidth;
      nHeight = m_nHeight;
    }
  }
  // Appends rather than replaces, so anything the caller already holds in vecOut stays in front of
  // the given addresses.
  void GetMacAddresses(TextList& vecOut) override {
    vecOut.insert(vecOut.end(), m_vecMacs.begin(), m_vecMacs.end());
  }
  // These fixed answers come back unchanged in every record that RecordFields checks, whatever the
  // case.
  WideText GetTimeZoneName() override { return L"UTC"; }
  WideText GetHostName() override { return L"box"; }
  WideText GetOsVersion() override { return L"debian,12,6.1,x86_64"; }
  WideText GetOsType() override { return L"debian"; }
  // Zero width means no screen is reported. The height is copied out only together with a positive
  // width.
  int m_nWidth = 0;
  int m_nHeight = 0;
  TextList m_vecMacs;
};

// Each case fills a fresh record from a fresh FixedCore. A screen of 1920 by 1080 becomes
// "1920x1080", width first. With no interface DeviceId is empty, and with two addresses only the
// first becomes DeviceId.
TEST(HostInfoTest, RecordFields) {
  struct Case {
    const char* szName;
    int nWidth, nHeight;
    TextList vecMacs;
    const wchar_t* szScreen;
    const wchar_t* szDeviceId;
  };
  const Case cases[] = {
      {"no screen, no interface", 0, 0, {}, L"0x0", L""},
      {"a screen", 1920, 1080, {L"AA:BB:CC:DD:EE:FF"}, L"1920x1080", L"AA:BB:CC:DD:EE:FF"},
      {"first address wins", 0, 0, {L"01:02:03:04:05:06", L"0A:0B:0C:0D:0E:0F"}, L"0x0",
       L"01:02:03:04:05:06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    FixedCore core;
    core.m_nWidth = c.nWidth;
    core.m_nHeight = c.nHeight;
    core.m_vecMacs = c.vecMacs;
    HostInfo info;
    // The preset value shows that filling the record empties Manufacturer rather than keeping what
    // was there.
    info.Manufacturer = L"stale";
    FillHostInfo(&core, info);
    EXPECT_EQ(WideText(c.szScreen), info.ScreenSize);
    EXPECT_EQ(WideText(c.szDeviceId), info.DeviceId);
    EXPECT_EQ(WideText(L"UTC"), info.TimeZoneName);
    EXPECT_EQ(WideText(L"box"), info.DeviceName);
    EXPECT_EQ(WideText(L"debian,12,6.1,x86_64"), info.OsVersion);
    EXPECT_EQ(WideText(L"debian"), info.OsType);
    EXPECT_EQ(WideText(), info.Manufacturer);
  }
  HostInfo empty;
  // A null core is accepted. The screen still reads "0x0" and the text fields stay empty.
  FillHostInfo(nullptr, empty);
  EXPECT_EQ(WideText(L"0x0"), empty.ScreenSize);
  EXPECT_TRUE(empty.DeviceName.empty());
}

// Only the exact lowercase "osx" is renamed. Other spellings, other names and empty text pass
// through as given.
TEST(HostInfoTest, OsTypeRenamesOnlyExactOsx) {
  struct Case {
    const wchar_t* szIn;
    const wchar_t* szOut;
  };
  const Case cases[] = {{L"osx", L"macos"}, {L"macos", L"macos"}, {L"OSX", L"OSX"},
                        {L"debian", L"debian"}, {L"", L""}};
  for (const Case& c : cases) {
    EXPECT_EQ(WideText(c.szOut), KxCoreApplicationImpl::MapOsType(c.szIn));
  }
}

// Under code page 65001 both directions stop at the first zero character, leaving only "a" or "x".
// Under code page 0 the whole text is converted, including the zero and what follows it.
TEST(HostInfoTest, ConversionsAreUtf8AndCutOnlyForCodePage65001) {
  KxCoreApplicationImpl core;
  // The explicit length keeps the embedded zero byte: 'a', a zero, then two bytes that the
  // code-page-0 case expects back as one wide character.
  const std::string strBytes("a\0\xC3\xBC", 4);
  EXPECT_EQ(WideText(L"a"), core.ToWide(strBytes, 65001));
  EXPECT_EQ(WideText(std::wstring(L"a\0\u00fc", 3)), core.ToWide(strBytes, 0));
  EXPECT_EQ(WideText(), core.ToWide("", 65001));
  // Three wide characters with a zero in the middle. Converted whole under code page 0 they become
  // five bytes, the last character taking three.
  const WideText strText(std::wstring(L"x\0\u6587", 3));
  EXPECT_EQ("x", core.ToNarrow(strText, 65001));
  EXPECT_EQ(std::string("x\0\xE6\x96\x87", 5), core.ToNarrow(strText, 0));
  EXPECT_EQ("", core.ToNarrow(WideText(), 0));
}

TEST(HostInfoTest, SystemServicesFileChecks) {
  testsupport::TempDir dir("logsys-host");
  ASSERT_TRUE(dir.Ok());
  const std::string strDir = dir.Path();
  const std::string strFile = strDir + "/f.bin";
  // The temporary ofstream is destroyed at the end of this statement, which flushes and closes it,
  // so the file holds its five bytes before any check runs.
  std::ofstream(strFile) << "12345";
  CommonServicesImpl services;
  struct Case {
    const char* szName;
    std::string strPath;
    uint32_t nAccess;
    bool blnAccess;
  };
  // Only the plain file path passes, for reading and for writing. A folder, a missing path and the
  // same file behind an "rx:" prefix are all refused.
  const Case cases[] = {
      {"readable file", strFile, CommonServicesImpl::kReadAccess, true},
      {"writable file", strFile, CommonServicesImpl::kWriteAccess, true},
      {"folder", strDir, CommonServicesImpl::kReadAccess, false},
      {"missing", strDir + "/none", CommonServicesImpl::kReadAccess, false},
      {"rx: prefix", "rx:" + strFile, CommonServicesImpl::kReadAccess, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.blnAccess, services.CanAccessFile(WideText::FromUtf8(c.strPath), c.nAccess));
  }
  // An existing file reports its byte count, and a missing path reports -1.
  EXPECT_EQ(5, services.GetFileSize(WideText::FromUtf8(strFile)));
  EXPECT_EQ(-1, services.GetFileSize(WideText::FromUtf8(strDir + "/none")));
  // A fresh CommonServicesImpl starts at 23. SetCodePage replaces that value and GetCodePage reads
  // it back.
  EXPECT_EQ(23, services.GetCodePage());
  services.SetCodePage(65001);
  EXPECT_EQ(65001, services.GetCodePage());
  // An empty path opens no buffer, while the existing file opens one for reading.
  EXPECT_EQ(nullptr, services.OpenFileBuffer(L"", CommonServicesImpl::kReadAccess, 0, 0));
  EXPECT_NE(nullptr, services.OpenFileBuffer(WideText::FromUtf8(strFile),
                                             CommonServicesImpl::kReadAccess, 0, 0));
}

// A headless platform's virtual screen is not the machine's; settings never written read
// as empty text.
TEST(HostInfoTest, QtAnswersOnTheOffscreenPlatform) {
  // Set before the QGuiApplication is built, since Qt picks its platform plugin when the
  // application object is constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // QGuiApplication keeps a reference to argc and uses argv, so both must outlive app; here all
  // three live until the test ends.
  int argc = 1;
  char szName[] = "host_tests";
  char* argv[] = {szName, nullptr};
  QGuiApplication app(argc, argv);
  testsupport::TempDir dir("logsys-qs");
  ASSERT_TRUE(dir.Ok());
  const std::string strDir = dir.Path();
  // Points user-scope INI settings at the temporary folder, so settings stored in that format
  // during the test land there.
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(strDir));

  KxCoreApplicationImpl core;
  // The -7 presets show that GetScreenSize writes nothing on the offscreen platform, and
  // FillHostInfo then reports "0x0".
  int nWidth = -7;
  int nHeight = -7;
  core.GetScreenSize(nWidth, nHeight);
  EXPECT_EQ(-7, nWidth);
  EXPECT_EQ(-7, nHeight);
  HostInfo info;
  FillHostInfo(&core, info);
  EXPECT_EQ(WideText(L"0x0"), info.ScreenSize);

  // Reading a key that was never written still succeeds and replaces "stale" with empty text. A
  // written value then reads back exactly.
  WideText strValue = L"stale";
  EXPECT_TRUE(core.ReadSetting(L"NeverWritten", strValue));
  EXPECT_EQ(WideText(), strValue);
  EXPECT_TRUE(core.WriteSetting(L"LastEndTime", L"1710000000"));
  EXPECT_TRUE(core.ReadSetting(L"LastEndTime", strValue));
  EXPECT_EQ(WideText(L"1710000000"), strValue);
  EXPECT_FALSE(core.GetApplicationDir().empty());
}

}  // namespace
