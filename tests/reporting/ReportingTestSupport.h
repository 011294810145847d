#pragma once
// Fixtures for the reporting and upload tests: a recording service context with switchable
// flags, an in-process collection server whose CA the HTTP client trusts, and what the
// collector's request log says. The temporary folder, file and command helpers come from
// tests/support/ and are named here too, as reportingtest::TempDir and so on.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ServiceContext.h"
#include "foundation/WideText.h"
#include "host/HostInfo.h"
#include "qisvr/KxQiSvr.h"
#include "support/FileHelpers.h"
#include "support/RecordingServiceContext.h"
#include "support/TempDir.h"
#include "tools/collector/CollectorServer.h"

namespace reportingtest {

using testsupport::CommandOutput;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Settings of an earlier run whose last start and upload were long ago, so the next start
// of the service rotates the live database for upload.
inline const char kUploadLongAgoSettings[] =
    "[General]\nLastStartTime=1000\nLastUploadTime=1000\n";

// The bytes of a gzip file read back with zlib; false when it is not a whole gzip stream.
inline bool Gunzip(const std::string& strGzip, std::string& strOut) {
  strOut.clear();
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(strGzip.data()));
  zs.avail_in = static_cast<uInt>(strGzip.size());
  char szBuffer[16384];
  int nResult = Z_OK;
  while (nResult == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(szBuffer);
    zs.avail_out = sizeof(szBuffer);
    nResult = inflate(&zs, Z_NO_FLUSH);
    strOut.append(szBuffer, sizeof(szBuffer) - zs.avail_out);
  }
  inflateEnd(&zs);
  return nResult == Z_STREAM_END;
}

// The recording fake of the service context: uploading allowed until a test switches it
// off (directly or through SetUploadFlag), a sample host's facts.
using FakeServiceContext = testsupport::RecordingServiceContext;

// A collection server on a loopback port for one test; the process-wide HTTP client trusts
// its CA for the test's lifetime.
class CollectorFixture {
 public:
  CollectorFixture(const TempDir& dir, collector::CollectorOptions options = {}) {
    options.strCaOutFile = dir.File("collector-ca.pem");
    m_strCaFile = options.strCaOutFile;
    m_pServer = std::make_unique<collector::CCollectorServer>(options);
    std::string strError;
    m_blnStarted = m_pServer->Start(strError);
    EXPECT_TRUE(m_blnStarted) << strError;
    kxcurl_set_ca_file(m_strCaFile);
  }
  ~CollectorFixture() {
    m_pServer->Stop();
    kxcurl_set_ca_file(std::string());
  }
  collector::CCollectorServer& Server() { return *m_pServer; }
  bool Started() const { return m_blnStarted; }
  const std::string& CaFile() const { return m_strCaFile; }
  std::string Url(const char* szPath) const { return m_pServer->GetBaseUrl() + szPath; }
  // A configuration text that points the server manager at this collector.
  std::string ConfigText(const std::string& strExtra = std::string()) const {
    return "{\"ClientRsa\":\"" + Url(collector::kKeyExchangePath) + "\",\"SendEvents\":\"" +
           Url(collector::kUploadPath) + "\"" + strExtra + "}";
  }

 private:
  std::string m_strCaFile;
  std::unique_ptr<collector::CCollectorServer> m_pServer;
  bool m_blnStarted = false;
};

// Record counts of the upload requests the collector saw, in arrival order.
inline std::vector<size_t> UploadSizes(
    const std::vector<collector::CollectorRequest>& vecRequests) {
  std::vector<size_t> vecOut;
  for (const collector::CollectorRequest& r : vecRequests) {
    if (r.strPath == collector::kUploadPath) vecOut.push_back(r.nRecords);
  }
  return vecOut;
}

// How many of the requests went to strPath.
inline size_t CountPath(const std::vector<collector::CollectorRequest>& vecRequests,
                        const std::string& strPath) {
  size_t n = 0;
  for (const collector::CollectorRequest& r : vecRequests) n += r.strPath == strPath;
  return n;
}

// A string member of a JSON object; "<absent>" when it is missing or not a string.
inline std::string Str(const rapidjson::Value& v, const char* szName) {
  return v.HasMember(szName) && v[szName].IsString() ? v[szName].GetString() : "<absent>";
}

}  // namespace reportingtest
