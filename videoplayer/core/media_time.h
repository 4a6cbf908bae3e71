#pragma once

#include <cstdint>

// Nanoseconds from the start of the media, compared as an unsigned number.
// Every timestamp, duration, clock reading and seek position uses it.
using MediaTime = uint64_t;

constexpr MediaTime kNanosecondsPerMillisecond = 1000000ull;
constexpr MediaTime kNanosecondsPerSecond = 1000000000ull;
