#pragma once
// A fresh folder under the system's temporary folder, removed with its owner.
#include <filesystem>
#include <string>
#include <string_view>

namespace velder::fakecp {

class TempFolder {
public:
    explicit TempFolder(std::string_view prefix = "velder-fakecp");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes `content` to `relative` inside the folder and returns the full path.
    std::filesystem::path write(const std::string& relative, std::string_view content) const;

private:
    std::filesystem::path path_;
};

// Writes a whole file, replacing it; throws std::runtime_error on failure.
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace velder::fakecp
