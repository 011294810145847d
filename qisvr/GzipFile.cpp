// gzipFile: one file into a gzip file with zlib, 4 KiB at a time.
#include <zlib.h>

#include <cstdio>
#include <memory>

#include "qisvr/KxQiSvr.h"

namespace {

struct FileClose {
  void operator()(FILE* p) const { std::fclose(p); }
};

// Closing a gzip file flushes its last compressed bytes, so its result matters; the
// deleter is only the fallback for early exits.
struct GzClose {
  void operator()(gzFile_s* p) const { gzclose(p); }
};

constexpr size_t kChunkBytes = 4096;

}  // namespace

int gzipFile(const std::string& strSource, const std::string& strDest) {
  std::unique_ptr<FILE, FileClose> source(std::fopen(strSource.c_str(), "rb"));
  if (!source) return 1;
  std::unique_ptr<gzFile_s, GzClose> dest(gzopen(strDest.c_str(), "wb"));
  if (!dest) return 2;

  char buffer[kChunkBytes];
  for (;;) {
    const size_t nRead = std::fread(buffer, 1, sizeof(buffer), source.get());
    if (nRead == 0) break;
    if (gzwrite(dest.get(), buffer, static_cast<unsigned>(nRead)) != static_cast<int>(nRead)) {
      return 3;
    }
  }
  // A source that could not be read to its end must not pass for a complete archive:
  // the caller deletes the source after success.
  if (std::ferror(source.get())) return 1;
  if (gzclose(dest.release()) != Z_OK) return 3;
  return 0;
}
