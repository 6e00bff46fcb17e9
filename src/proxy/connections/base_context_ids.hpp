#pragma once
// Identifiers and times of connections and events.
#include <cstddef>
#include <span>
#include <string>

namespace velder::proxy {

// A random UUID version 4: 36 characters, lower-case, hyphenated.
std::string random_uuid_v4();
inline constexpr std::size_t kUuidTextSize = 36;
// The same, written into `out` (for writers that copy it on).
void write_random_uuid_v4(std::span<char, kUuidTextSize> out);

// A fresh event id (random_uuid_v4).
std::string new_event_id();

// The current UTC time as "2000-01-01T00:00:00.123Z": always three
// fractional digits.
std::string event_timestamp();

}  // namespace velder::proxy
