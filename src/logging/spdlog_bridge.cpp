#include "logging/spdlog_bridge.hpp"

#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "logging/logger.hpp"

namespace velder::logging {
namespace {

Level from_spdlog(spdlog::level::level_enum l) {
    switch (l) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::error;
    default: return Level::off;
    }
}

class ForwardSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto level = from_spdlog(msg.level);
        if (level == Level::off) return;
        const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
        log_message(level, name.empty() ? std::string_view{"spdlog"} : name,
                    std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

}  // namespace

void route_spdlog_here() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
    });
}

}  // namespace velder::logging
