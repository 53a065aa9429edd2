#include "register_trace.hpp"

namespace vboard {

std::string format_access(const sim::RegisterAccess& a, const sim::RegisterIndex& index) {
    char head[96];
    char pc[16] = "-";
    if (a.pc != 0) std::snprintf(pc, sizeof pc, "0x%08X", a.pc);
    const auto e = index.find(a.address);
    std::string name;
    if (e) {
        name = std::string(e->peripheral->name) + " " + std::string(e->reg->name);
    } else {
        char addr[16];
        std::snprintf(addr, sizeof addr, "0x%08X", a.address);
        name = addr;
    }
    std::snprintf(head, sizeof head, "[%s] %s %c ", sim::format_time(a.time).c_str(), pc,
                  a.write ? 'W' : 'R');
    char value[16];
    std::snprintf(value, sizeof value, " 0x%08X", a.value);
    std::string line = head + name + value;
    if (e) {
        const std::string changed = sim::changed_fields(*e->reg, a.before, a.after);
        if (!changed.empty()) line += " " + changed;
    }
    return line;
}

RegisterTrace::RegisterTrace(sim::Board& board, const std::vector<std::string>& names,
                             std::FILE* out, std::string& error)
    : board_(board), index_(board.peripherals()), out_(out) {
    for (const std::string& n : names) {
        const sim::PeripheralView* p = index_.peripheral(n);
        if (p == nullptr) {
            error = "--trace-registers " + n + ": no such peripheral; the board has";
            for (const auto& q : index_.peripherals()) error += " " + std::string(q.name);
            return;
        }
        bases_.insert(p->base);
    }
    token_ = board_.on_register_access([this](const sim::RegisterAccess& a) {
        if (!bases_.empty()) {
            const auto e = index_.find(a.address);
            if (!e || bases_.count(e->peripheral->base) == 0) return;
        }
        std::fprintf(out_, "%s\n", format_access(a, index_).c_str());
        ++lines_;
    });
}

RegisterTrace::~RegisterTrace() {
    if (token_ != 0) board_.remove_register_listener(token_);
    std::fflush(out_);
}

}  // namespace vboard
