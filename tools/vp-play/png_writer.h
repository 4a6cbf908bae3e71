// Writes BGRA8 pictures as PNG files (RGBA, 8 bits) for the example host.
#pragma once

#include <cstdint>
#include <vector>

// `bgra` is width*height*4 bytes, rows without gaps. False when the file
// cannot be written.
bool WritePng(const char* path, const uint8_t* bgra, uint32_t width, uint32_t height);

// Lays `pictures` (each width*height BGRA8, all of one size) out in a grid of
// `columns` on a dark background; returns the sheet's size through the out
// parameters.
std::vector<uint8_t> MakeContactSheet(const std::vector<std::vector<uint8_t>>& pictures, uint32_t width,
                                      uint32_t height, uint32_t columns, uint32_t* sheetWidth,
                                      uint32_t* sheetHeight);
