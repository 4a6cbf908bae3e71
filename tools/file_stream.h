// An engine-style input stream over a file on disk, for the tools (the
// example host and webm-packets). One thread at a time calls it: in the
// player, the parser's reader.
#pragma once

#include <cstdio>

#include "videoplayer/core/interfaces.h"

class FileStream final : public IKivStream {
 public:
  // Null file on failure; check IsOpen.
  explicit FileStream(const char* path) : m_file(std::fopen(path, "rb")) {}
  ~FileStream() {
    if (m_file) std::fclose(m_file);
  }
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  bool IsOpen() const { return m_file != nullptr; }

  int32_t Read(void* buffer, int32_t size) override {
    if (size < 0) return -1;
    size_t n = std::fread(buffer, 1, size_t(size), m_file);
    return std::ferror(m_file) ? -1 : int32_t(n);
  }
  int32_t Write(const void*, int32_t) override { return -1; }
  int32_t Seek(int32_t offset, int32_t whence) override {
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (whence < 0 || whence > 2) return -1;
    // The engine stream counts whence 2 back from the end.
    long target = whence == 2 ? -long(offset) : long(offset);
    if (std::fseek(m_file, target, kWhence[whence]) != 0) return -1;
    return Tell();
  }
  int32_t Tell() override { return int32_t(std::ftell(m_file)); }
  int32_t GetSize() override {
    long here = std::ftell(m_file);
    std::fseek(m_file, 0, SEEK_END);
    long size = std::ftell(m_file);
    std::fseek(m_file, here, SEEK_SET);
    return int32_t(size);
  }

 private:
  FILE* m_file;
};
