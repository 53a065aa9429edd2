// The framing of the GDB remote serial protocol: "$payload#cs" packets, the '+'/'-'
// acknowledgements and the 0x03 interrupt byte, in both directions. No sockets here, so
// that the framing can be tested byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gdb {

// Something that came in from the debugger.
struct Incoming {
    enum Kind {
        kPacket,       // a whole packet with a good checksum: `payload`, unescaped
        kBadChecksum,  // a whole packet whose checksum does not match: to be refused with '-'
        kOversized,    // a packet longer than the limit: dropped as it came, never buffered
        kInterrupt,    // 0x03 outside a packet
        kAck,          // '+'
        kNack,         // '-': resend the last reply
    };
    Kind kind;
    std::string payload;
};

class PacketDecoder {
  public:
    // `max_payload`: the longest payload kept (what qSupported announces as PacketSize).
    explicit PacketDecoder(std::size_t max_payload) : max_(max_payload) {}

    // Feeds bytes as they arrive; complete items are appended to `out`. Bytes outside a
    // packet other than '+', '-' and 0x03 are line noise and dropped.
    void feed(std::span<const std::uint8_t> bytes, std::vector<Incoming>& out);
    void feed(std::string_view bytes, std::vector<Incoming>& out) {
        feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out);
    }

    std::size_t max_payload() const { return max_; }
    // Bytes held of the packet being received: never more than the limit.
    std::size_t buffered() const { return body_.size(); }

  private:
    enum State { kIdle, kBody, kEscape, kCheck1, kCheck2 };
    std::size_t max_;
    State state_ = kIdle;
    std::string body_;
    bool oversized_ = false;
    std::uint8_t sum_ = 0;
    std::uint8_t check_ = 0;
};

// "$payload#cs" with '#', '$', '}' and '*' escaped.
std::string encode_packet(std::string_view payload);

// Hex helpers the protocol uses everywhere.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
// False when `hex` has an odd length or a character that is no hex digit.
bool from_hex(std::string_view hex, std::vector<std::uint8_t>& out);
// A number in hex with no prefix; false for an empty or non-hex text or one over 64 bits.
bool parse_hex(std::string_view text, std::uint64_t& value);
// Little-endian register value of `bytes` bytes, as gdb sends and expects them.
std::string le_hex(std::uint64_t value, unsigned bytes);
bool parse_le_hex(std::string_view hex, unsigned bytes, std::uint64_t& value);

}  // namespace gdb
