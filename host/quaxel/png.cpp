// A plain PNG encoder: one IDAT of zlib-compressed rows with filter 0.
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quaxel/qua_texture.h"

namespace {

// Most significant byte first, as PNG stores its integers: 1920 (0x780) becomes 00 00 07 80.
void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xff));
}

// `type` must hold four characters. The length counts the data alone while the CRC covers type and
// data, so the empty IEND has length 0 and a CRC over its four letters.
void PutChunk(std::string& out, const char* type, const std::string& data) {
  PutU32(out, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  PutU32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

}  // namespace

bool QuaWritePng(const char* path, const uint8_t* bgra, uint32_t width, uint32_t height) {
  std::vector<uint8_t> raw;
  // A row is one filter byte plus four bytes a pixel: 2x2 pixels give (2 * 4 + 1) * 2 = 18 bytes.
  raw.reserve((size_t(width) * 4 + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    const uint8_t* row = bgra + size_t(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = row + size_t(x) * 4;
      raw.insert(raw.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  uLongf packedSize = compressBound(uLong(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, raw.data(), uLong(raw.size()),
                6) != Z_OK) {
    return false;
  }
  packed.resize(packedSize);
  std::string header;
  PutU32(header, width);
  PutU32(header, height);
  // The explicit length keeps the zero bytes; a plain C string would end at the first of them.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  std::string file("\x89PNG\r\n\x1a\n", 8);
  PutChunk(file, "IHDR", header);
  PutChunk(file, "IDAT", packed);
  PutChunk(file, "IEND", "");
  FILE* out = std::fopen(path, "wb");
  if (!out) return false;
  bool ok = std::fwrite(file.data(), 1, file.size(), out) == file.size();
  // fclose comes first so that the file is closed even after a short write, and its result counts
  // because buffered bytes may fail only then.
  return std::fclose(out) == 0 && ok;
}
