/*
 * Encodes BGRA pictures as PNG files and tiles several pictures into one sheet. WritePng reorders
 * the pixels, compresses all rows as one zlib stream and gathers the chunks in memory, so the file
 * is opened only once its whole content is ready. MakeContactSheet returns BGRA too, so its result
 * can go straight to WritePng.
 */
#include "png_writer.h"

#include <cstdio>
#include <cstring>
#include <zlib.h>

namespace {

void PutBigEndian(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void PutChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
  PutBigEndian(out, uint32_t(body.size()));
  // Taken after the length field: the CRC covers the type and the body, but not the length.
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  PutBigEndian(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

}  // namespace

bool WritePng(const char* path, const uint8_t* bgra, uint32_t width, uint32_t height) {
  // Each row: filter byte 0 then RGBA.
  std::vector<uint8_t> raw;
  raw.reserve(size_t(height) * (width * 4 + 1));
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    const uint8_t* row = bgra + size_t(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = row + x * 4;
      raw.insert(raw.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  // The worst-case size, so compress2 has room even for incompressible pixels; it then stores the
  // real size, to which the buffer is cut.
  uLongf packedSize = compressBound(uLong(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 6) != Z_OK) return false;
  packed.resize(packedSize);

  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> header;
  PutBigEndian(header, width);
  PutBigEndian(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
  PutChunk(file, "IHDR", header);
  PutChunk(file, "IDAT", packed);
  PutChunk(file, "IEND", {});
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  // Closing flushes buffered bytes, so a full disk may show only here; it comes before ok so that
  // a short write still closes the file.
  return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> MakeContactSheet(const std::vector<std::vector<uint8_t>>& pictures, uint32_t width,
                                      uint32_t height, uint32_t columns, uint32_t* sheetWidth,
                                      uint32_t* sheetHeight) {
  const uint32_t gap = 4;
  // Rounds up: 9 pictures in 4 columns give (9 + 3) / 4 = 3 rows.
  uint32_t rows = (uint32_t(pictures.size()) + columns - 1) / columns;
  *sheetWidth = columns * (width + gap) + gap;
  *sheetHeight = rows * (height + gap) + gap;
  std::vector<uint8_t> sheet(size_t(*sheetWidth) * *sheetHeight * 4);
  for (size_t i = 0; i < sheet.size(); i += 4) {
    sheet[i] = sheet[i + 1] = sheet[i + 2] = 32;
    sheet[i + 3] = 255;
  }
  for (size_t n = 0; n < pictures.size(); ++n) {
    // With 4 columns, picture 5 lands in column 1 of row 1.
    uint32_t left = gap + uint32_t(n % columns) * (width + gap);
    uint32_t top = gap + uint32_t(n / columns) * (height + gap);
    for (uint32_t y = 0; y < height; ++y) {
      std::memcpy(&sheet[(size_t(top + y) * *sheetWidth + left) * 4], &pictures[n][size_t(y) * width * 4],
                  size_t(width) * 4);
    }
  }
  return sheet;
}
