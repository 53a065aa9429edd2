// rtcctl's --json output: one object a line, its keys in the order they were added.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace rtcctl {

using JsonLine = nlohmann::ordered_json;

// Bytes as a JSON string, each byte the character of its own number (U+0000 to U+00FF):
// a reply is bytes, not text, so any reply makes valid JSON and a script gets the very
// bytes back (Python: `s.encode("latin-1")`); `length` counts these characters.
JsonLine byte_string(std::string_view bytes);

// The object as one line of ASCII, ended by a newline.
std::string json_line(const JsonLine& object);

}  // namespace rtcctl
