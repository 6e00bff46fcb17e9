#include "logging/line_format.hpp"

#include <cstdint>
#include <iterator>
#include <string_view>

namespace velder::logging {

namespace {

void put_two_digits(char* at, unsigned value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

// Written digit by digit: a line's prefix is most of what a short line costs,
// and a format string with seven padded fields is many times this.
void append_timestamp(LineBuffer& out, Clock::time_point when) {
    using namespace std::chrono;
    const auto us = floor<microseconds>(when);
    const auto day = floor<days>(us);
    const year_month_day ymd{day};
    const hh_mm_ss hms{us - day};
    const int year = static_cast<int>(ymd.year());
    if (year < 0 || year > 9999) {
        fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year,
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
        return;
    }
    char text[27];  // YYYY-MM-DDTHH:MM:SS.ffffffZ
    put_two_digits(text, static_cast<unsigned>(year / 100));
    put_two_digits(text + 2, static_cast<unsigned>(year % 100));
    text[4] = '-';
    put_two_digits(text + 5, static_cast<unsigned>(ymd.month()));
    text[7] = '-';
    put_two_digits(text + 8, static_cast<unsigned>(ymd.day()));
    text[10] = 'T';
    put_two_digits(text + 11, static_cast<unsigned>(hms.hours().count()));
    text[13] = ':';
    put_two_digits(text + 14, static_cast<unsigned>(hms.minutes().count()));
    text[16] = ':';
    put_two_digits(text + 17, static_cast<unsigned>(hms.seconds().count()));
    text[19] = '.';
    auto fraction = static_cast<std::uint64_t>(hms.subseconds().count());
    for (int i = 25; i >= 20; --i) {
        text[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    text[26] = 'Z';
    out.append(text, text + sizeof text);
}

void append_line_prefix(LineBuffer& out, Level level, std::string_view target,
                        std::optional<runtime::TaskId> task, Clock::time_point when) {
    append_timestamp(out, when);
    out.push_back(' ');
    const auto lt = level_text(level);
    out.append(lt.data(), lt.data() + lt.size());
    out.push_back(' ');
    out.append(target.data(), target.data() + target.size());
    if (task) {
        const fmt::format_int id(*task);
        out.append(std::string_view{" ["});
        out.append(id.data(), id.data() + id.size());
        out.push_back(']');
    }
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
