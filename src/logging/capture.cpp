#include "logging/capture.hpp"

#include <algorithm>
#include <mutex>

#include "logging/line_throttle.hpp"
#include "logging/logger.hpp"

namespace velder::logging {

class CapturedLines::Store final : public Sink {
public:
    void write(std::string_view line) noexcept override {
        try {
            std::lock_guard lock(mutex);
            if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
            lines.emplace_back(line);
        } catch (...) {
        }
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

CapturedLines::CapturedLines(Level level)
    : store_(std::make_shared<Store>()), previous_sink_(install_sink(store_)),
      previous_level_(max_level()) {
    set_max_level(level);
    forget_repeated_lines();
}

CapturedLines::~CapturedLines() {
    set_max_level(previous_level_);
    install_sink(std::move(previous_sink_));
}

std::vector<std::string> CapturedLines::lines() const {
    std::lock_guard lock(store_->mutex);
    return store_->lines;
}

std::vector<std::string> CapturedLines::messages() const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
        const auto at = line.find(" - ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return out;
}

bool CapturedLines::has_message(std::string_view message) const {
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
}

bool CapturedLines::contains(std::string_view text) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

void CapturedLines::clear() {
    {
        std::lock_guard lock(store_->mutex);
        store_->lines.clear();
    }
    forget_repeated_lines();
}

}  // namespace velder::logging
