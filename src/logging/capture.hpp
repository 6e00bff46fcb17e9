#pragma once
// Test hook: captures every log line in memory while alive.
//   velder::logging::CapturedLines log;             // level trace
//   ... code under test ...
//   EXPECT_TRUE(log.contains("Starting command queue..."));
// Installs its own sink and maximum level and restores both on destruction.
// Repeated failure lines (RepeatedLines) start afresh as it is made and
// cleared, so that each case sees its own first lines.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/level.hpp"

namespace velder::logging {

class Sink;

class CapturedLines {
public:
    explicit CapturedLines(Level level = Level::trace);
    ~CapturedLines();
    CapturedLines(const CapturedLines&) = delete;
    CapturedLines& operator=(const CapturedLines&) = delete;

    // Whole lines without their "\n", in the order written.
    std::vector<std::string> lines() const;
    // Only what follows " - " in each line.
    std::vector<std::string> messages() const;
    // True when some message equals `message` exactly.
    bool has_message(std::string_view message) const;
    // True when some line contains `text`.
    bool contains(std::string_view text) const;
    void clear();

private:
    class Store;
    std::shared_ptr<Store> store_;
    std::shared_ptr<Sink> previous_sink_;
    Level previous_level_;
};

}  // namespace velder::logging
