#include "rsp.hpp"

#include <utility>

namespace gdb {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

void PacketDecoder::feed(std::span<const std::uint8_t> bytes, std::vector<Incoming>& out) {
    for (const std::uint8_t b : bytes) {
        const char c = static_cast<char>(b);
        switch (state_) {
            case kIdle:
                if (c == '$') {
                    state_ = kBody;
                    body_.clear();
                    oversized_ = false;
                    sum_ = 0;
                } else if (b == 0x03) {
                    out.push_back({Incoming::kInterrupt, {}});
                } else if (c == '+') {
                    out.push_back({Incoming::kAck, {}});
                } else if (c == '-') {
                    out.push_back({Incoming::kNack, {}});
                }
                break;
            case kBody:
            case kEscape:
                if (c == '$') {  // a new start: what came before was no packet
                    state_ = kBody;
                    body_.clear();
                    oversized_ = false;
                    sum_ = 0;
                    break;
                }
                if (c == '#' && state_ == kBody) {
                    state_ = kCheck1;
                    break;
                }
                sum_ = static_cast<std::uint8_t>(sum_ + b);
                if (state_ == kBody && c == '}') {
                    state_ = kEscape;
                    break;
                }
                if (body_.size() >= max_) {
                    oversized_ = true;
                    body_.clear();
                    body_.shrink_to_fit();
                }
                if (!oversized_)
                    body_.push_back(state_ == kEscape ? static_cast<char>(b ^ 0x20) : c);
                state_ = kBody;
                break;
            case kCheck1:
            case kCheck2: {
                const int d = hex_digit(c);
                if (d < 0) {
                    out.push_back({Incoming::kBadChecksum, {}});
                    state_ = kIdle;
                    break;
                }
                if (state_ == kCheck1) {
                    check_ = static_cast<std::uint8_t>(d << 4);
                    state_ = kCheck2;
                    break;
                }
                check_ = static_cast<std::uint8_t>(check_ | d);
                state_ = kIdle;
                if (check_ != sum_) {
                    out.push_back({Incoming::kBadChecksum, {}});
                } else if (oversized_) {
                    out.push_back({Incoming::kOversized, {}});
                } else {
                    out.push_back({Incoming::kPacket, std::exchange(body_, {})});
                }
                body_.clear();
                break;
            }
        }
    }
}

std::string encode_packet(std::string_view payload) {
    std::string s;
    s.reserve(payload.size() + 4);
    s.push_back('$');
    std::uint8_t sum = 0;
    for (const char c : payload) {
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            s.push_back('}');
            sum = static_cast<std::uint8_t>(sum + '}');
            const char e = static_cast<char>(c ^ 0x20);
            s.push_back(e);
            sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(e));
        } else {
            s.push_back(c);
            sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
        }
    }
    s.push_back('#');
    s.push_back(kDigits[sum >> 4]);
    s.push_back(kDigits[sum & 0xF]);
    return s;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 0xF]);
    }
    return s;
}

std::string to_hex(std::string_view text) {
    return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool from_hex(std::string_view hex, std::vector<std::uint8_t>& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]);
        const int lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

bool parse_hex(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 16) return false;
    value = 0;
    for (const char c : text) {
        const int d = hex_digit(c);
        if (d < 0) return false;
        value = value << 4 | static_cast<std::uint64_t>(d);
    }
    return true;
}

std::string le_hex(std::uint64_t value, unsigned bytes) {
    std::string s;
    for (unsigned i = 0; i < bytes; ++i) {
        const auto b = static_cast<std::uint8_t>(value >> (8 * i));
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 0xF]);
    }
    return s;
}

bool parse_le_hex(std::string_view hex, unsigned bytes, std::uint64_t& value) {
    std::vector<std::uint8_t> raw;
    if (hex.size() != std::size_t{2} * bytes || !from_hex(hex, raw)) return false;
    value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= std::uint64_t{raw[i]} << (8 * i);
    return true;
}

}  // namespace gdb
