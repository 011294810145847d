#pragma once
// Minimal buffered files handed out by the system services object: a read buffer and a
// write buffer over one owned FILE*. No path of the service uses them.
#include <cstdio>
#include <memory>
#include <string>

struct KxFileClose {
  void operator()(FILE* p) const { fclose(p); }
};
using KxFileHandle = std::unique_ptr<FILE, KxFileClose>;

class KxFileBuffer {
 public:
  explicit KxFileBuffer(KxFileHandle hFile) : m_hFile(std::move(hFile)) {}
  virtual ~KxFileBuffer() = default;
  KxFileBuffer(const KxFileBuffer&) = delete;
  KxFileBuffer& operator=(const KxFileBuffer&) = delete;

 protected:
  KxFileHandle m_hFile;  // never null
};

// Reads bytes; Read answers how many were read (0 at the end or on an error).
class KxRdFileBuf : public KxFileBuffer {
 public:
  using KxFileBuffer::KxFileBuffer;
  size_t Read(void* pOut, size_t nBytes) { return fread(pOut, 1, nBytes, m_hFile.get()); }
};

// Writes bytes; Write answers how many were written.
class KxWrFileBuf : public KxFileBuffer {
 public:
  using KxFileBuffer::KxFileBuffer;
  size_t Write(const void* pData, size_t nBytes) {
    return fwrite(pData, 1, nBytes, m_hFile.get());
  }
};
