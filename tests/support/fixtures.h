// The committed fixtures of tests/data, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/file_bytes.h"

// The path of a fixture in tests/data.
std::string DataPath(const std::string& name);
// Its bytes; a test failure (and no bytes) when it cannot be read.
std::vector<uint8_t> LoadFixture(const std::string& name);
