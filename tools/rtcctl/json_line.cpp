#include "json_line.hpp"

namespace rtcctl {

JsonLine byte_string(std::string_view bytes) {
    // The library's strings are UTF-8: a byte from 0x80 up is its code point's two bytes.
    std::string utf8;
    utf8.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            utf8 += ch;
        } else {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

std::string json_line(const JsonLine& object) {
    // ASCII only: every character past 0x7E is written as \u00XX.
    return object.dump(-1, ' ', true) + "\n";
}

}  // namespace rtcctl
