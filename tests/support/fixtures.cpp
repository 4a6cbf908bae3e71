/*
 * Finds fixtures under VP_TEST_DATA_DIR and loads them; an empty file fails the test like a
 * missing one.
 */
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

std::string DataPath(const std::string& name) { return std::string(VP_TEST_DATA_DIR) + "/" + name; }

std::vector<uint8_t> LoadFixture(const std::string& name) {
  std::vector<uint8_t> bytes = ReadFileBytes(DataPath(name));
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}
