#pragma once
// The `.env` file: where it is found and what its lines mean.
//
//   # comment
//   export NAME=value            optional "export " prefix
//   NAME=value # trailing comment
//   NAME='literal, may span lines'
//   NAME="escapes \n \t \r \" \\ \$, may span lines"
//
// Values are taken as written: no ${VAR} expansion. A malformed line is
// skipped on its own; the other lines still count.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velder::platform {

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

struct DotenvParse {
    EnvEntries entries;                       // in file order, duplicates kept
    std::vector<std::size_t> malformed_lines; // 1-based numbers of skipped lines
};

DotenvParse parse_dotenv(std::string_view text);

// ".env" in `start`, or else in the nearest parent that has one. A directory
// named ".env" does not count.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// The entries of the `.env` file found from `start`; empty when there is no
// file or it cannot be read. Never logs.
EnvEntries load_dotenv_entries(const std::filesystem::path& start);

}  // namespace velder::platform
