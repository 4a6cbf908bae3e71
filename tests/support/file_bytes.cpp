/*
 * Copies a file's bytes in binary mode, so line endings and whitespace arrive unchanged.
 */
#include "tests/support/file_bytes.h"

#include <fstream>
#include <iterator>

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
