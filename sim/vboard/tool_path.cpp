/*
 * Locates companions of the running program from the directory of its own executable, read through
 * /proc/self/exe, so the current directory does not affect what is found. rtcctl_command() takes
 * the first executable candidate and then picks the shortest way to write it; page_root() returns
 * its argument when no installed index.html turns up.
 */
#include "tool_path.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vboard {

namespace fs = std::filesystem;

namespace {

bool executable(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

// Empty entries are skipped, so "/a::/b" tries only /a and /b, in that order. An unset PATH gives
// an empty result, as does a name found nowhere.
fs::path on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
        if (!dir.empty() && executable(dir / name)) return dir / name;
    }
    return {};
}

}  // namespace

std::string rtcctl_command() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    const fs::path dir = self.parent_path();
    for (const fs::path& candidate : {dir / "rtcctl", dir / "../../tools/rtcctl/rtcctl"}) {
        if (!executable(candidate)) continue;
        const fs::path found = fs::weakly_canonical(candidate, ec);
        const fs::path listed = on_path("rtcctl");
        // The files are compared, not their spellings, so a link on PATH that leads to the same
        // rtcctl still allows the short name.
        if (!listed.empty() && fs::equivalent(listed, found, ec)) return "rtcctl";
        const fs::path cwd = fs::current_path(ec);
        const fs::path rel = found.lexically_relative(cwd);
        if (!ec && !rel.empty() && *rel.begin() != "..") {
            // A bare name would be looked up on PATH.
            return rel.has_parent_path() ? rel.string() : "./" + rel.string();
        }
        return found.string();
    }
    return {};
}

std::string page_root(const std::string& built_in) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path installed = self.parent_path() / "../share/vboard/page";
        if (fs::is_regular_file(installed / "index.html", ec)) {
            return fs::weakly_canonical(installed, ec).string();
        }
    }
    return built_in;
}

}  // namespace vboard
