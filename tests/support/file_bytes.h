// A whole file read into memory, for tests, fuzzers and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Empty when the file cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
