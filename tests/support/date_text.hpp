// The board's date-time text, YYYY/MM/DD hh:mm:ss, of a std::chrono time: the oracle side.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace test {

inline std::string date_text(std::chrono::sys_seconds t) {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    char s[48];  // room for any int the compiler cannot rule out
    std::snprintf(s, sizeof s, "%04d/%02u/%02u %02d:%02d:%02d", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                  int(hms.minutes().count()), int(hms.seconds().count()));
    return s;
}

}  // namespace test
