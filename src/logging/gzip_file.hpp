#pragma once
// gzip compression of a finished (rotated) log file.
#include <filesystem>
#include <string>

namespace velder::logging {

// Writes the gzip form of `source` to `target` (created 0640, replaced when
// present). Leaves `source` alone. On failure returns false with a reason in
// `error` and removes a partial `target`.
bool gzip_file(const std::filesystem::path& source, const std::filesystem::path& target,
               std::string& error);

// The same from an open descriptor, read from its current offset to its end
// (the file may have been renamed meanwhile); `source_fd` stays open.
bool gzip_descriptor(int source_fd, const std::filesystem::path& target, std::string& error);

}  // namespace velder::logging
