#include "logging/line_format.hpp"

#include <iterator>

namespace velder::logging {

void append_timestamp(LineBuffer& out, Clock::time_point when) {
    using namespace std::chrono;
    const auto us = floor<microseconds>(when);
    const auto day = floor<days>(us);
    const year_month_day ymd{day};
    const hh_mm_ss hms{us - day};
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                   hms.seconds().count(), hms.subseconds().count());
}

void append_line_prefix(LineBuffer& out, Level level, std::string_view target,
                        std::optional<runtime::TaskId> task, Clock::time_point when) {
    append_timestamp(out, when);
    out.push_back(' ');
    const auto lt = level_text(level);
    out.append(lt.data(), lt.data() + lt.size());
    out.push_back(' ');
    out.append(target.data(), target.data() + target.size());
    if (task) fmt::format_to(std::back_inserter(out), " [{}]", *task);
    out.append(std::string_view{" - "});
}

void format_log_line(LineBuffer& out, Level level, std::string_view target,
                     std::optional<runtime::TaskId> task, Clock::time_point when,
                     std::string_view message) {
    append_line_prefix(out, level, target, task, when);
    out.append(message.data(), message.data() + message.size());
    out.push_back('\n');
}

}  // namespace velder::logging
