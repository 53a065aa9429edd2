#include "gpio.hpp"

#include <cstdio>

#include "board.hpp"

namespace sim {

namespace {

// Register map (RM0390 7.4), independent of the firmware's headers.
constexpr std::uint32_t kModer = 0x00;
constexpr std::uint32_t kOtyper = 0x04;
constexpr std::uint32_t kOspeedr = 0x08;
constexpr std::uint32_t kPupdr = 0x0C;
constexpr std::uint32_t kIdr = 0x10;
constexpr std::uint32_t kOdr = 0x14;
constexpr std::uint32_t kBsrr = 0x18;
constexpr std::uint32_t kLckr = 0x1C;
constexpr std::uint32_t kAfrl = 0x20;
constexpr std::uint32_t kAfrh = 0x24;
constexpr std::uint32_t kLow16 = 0xFFFF;

// Ports A and B leave reset with their debug pins in AF0 (SWDIO, SWCLK, JTDI; SWO,
// NJTRST). OSPEEDR of port A: very high speed on PA13, as the reference manual has it.
struct Reset {
    std::uint32_t moder, ospeedr, pupdr;
};
constexpr Reset kResetA{0xA8000000, 0x0C000000, 0x64000000};
constexpr Reset kResetB{0x00000280, 0x000000C0, 0x00000100};
constexpr Reset kResetOther{0, 0, 0};

Reset reset_for(int port) {
    return port == 0 ? kResetA : port == 1 ? kResetB : kResetOther;
}

std::uint32_t field2(std::uint32_t reg, int pin) {
    return (reg >> (2 * pin)) & 3u;
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

}  // namespace

Gpio::Gpio(Board& board, int port)
    : Model(board, std::string("GPIO") + static_cast<char>('A' + port)), port_(port) {
    system_reset();
    for (int pin = 0; pin < kPins; ++pin) last_level_[pin] = level(pin);
}

void Gpio::system_reset() {
    const Reset r = reset_for(port_);
    moder_ = r.moder;
    ospeedr_ = r.ospeedr;
    pupdr_ = r.pupdr;
    otyper_ = odr_ = afrl_ = afrh_ = 0;
    pins_changed();
}

std::string Gpio::pin_name(int pin) const {
    return std::string("P") + letter() + std::to_string(pin);
}

Gpio::PinConfig Gpio::config(int pin) const {
    const std::uint32_t afr = pin < 8 ? afrl_ : afrh_;
    return PinConfig{
        static_cast<Mode>(field2(moder_, pin)),
        ((otyper_ >> pin) & 1u) != 0,
        field2(ospeedr_, pin),
        static_cast<Pull>(field2(pupdr_, pin)),
        (afr >> (4 * (pin % 8))) & 0xFu,
    };
}

bool Gpio::level(int pin) const {
    const PinConfig c = config(pin);
    if (c.mode == Mode::analog) return false;  // the input's Schmitt trigger is off
    if (c.mode == Mode::output && (!c.open_drain || !output_latch(pin))) {
        return output_latch(pin);
    }
    // Released: whatever drives the pin from outside wins over the weak pulls.
    if (external_[pin].has_value()) return *external_[pin];
    return c.pull == Pull::up;
}

bool Gpio::af_routed(int pin, int af) const {
    const PinConfig c = config(pin);
    return c.mode == Mode::af && static_cast<int>(c.af) == af;
}

void Gpio::set_input(int pin, bool level) {
    external_[pin] = level;
    pins_changed();
}

void Gpio::release_input(int pin) {
    external_[pin].reset();
    pins_changed();
}

std::uint32_t Gpio::peek(std::uint32_t offset) const {
    switch (offset) {
        case kModer:
            return moder_;
        case kOtyper:
            return otyper_;
        case kOspeedr:
            return ospeedr_;
        case kPupdr:
            return pupdr_;
        case kIdr: {
            std::uint32_t v = 0;
            for (int pin = 0; pin < kPins; ++pin) v |= (level(pin) ? 1u : 0u) << pin;
            return v;
        }
        case kOdr:
            return odr_;
        case kAfrl:
            return afrl_;
        case kAfrh:
            return afrh_;
        default:
            return 0;  // BSRR is write-only, LCKR never locks, the rest is reserved
    }
}

std::uint32_t Gpio::read(std::uint32_t offset) {
    switch (offset) {
        case kBsrr:
            warn("read of BSRR, which is write-only (reads 0)");
            return 0;
        case kModer:
        case kOtyper:
        case kOspeedr:
        case kPupdr:
        case kIdr:
        case kOdr:
        case kLckr:
        case kAfrl:
        case kAfrh:
            return peek(offset);
        default:
            warn("read of reserved offset " + hex(offset));
            return 0;
    }
}

void Gpio::write(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
        case kModer:
            moder_ = value;
            break;
        case kOtyper:
            otyper_ = value & kLow16;
            break;
        case kOspeedr:
            ospeedr_ = value;
            break;
        case kPupdr:
            for (int pin = 0; pin < kPins; ++pin) {
                if (field2(value, pin) == 3u)
                    warn("PUPDR: reserved pull value 11 on " + pin_name(pin));
            }
            pupdr_ = value;
            break;
        case kIdr:
            warn("write to IDR, which is read-only (ignored)");
            return;
        case kOdr:
            odr_ = value & kLow16;
            break;
        case kBsrr:
            // Reset first, then set: a pin named in both halves ends up set.
            odr_ = (odr_ & ~(value >> 16)) | (value & kLow16);
            break;
        case kLckr:
            warn("write to LCKR: port locking is not modelled (ignored)");
            return;
        case kAfrl:
            afrl_ = value;
            break;
        case kAfrh:
            afrh_ = value;
            break;
        default:
            warn("write of " + hex(value) + " to reserved offset " + hex(offset));
            return;
    }
    pins_changed();
}

void Gpio::pins_changed() {
    for (int pin = 0; pin < kPins; ++pin) {
        const bool now_level = level(pin);
        const bool now_output = config(pin).mode == Mode::output;
        // Only pins that are (or just were) general-purpose outputs: alternate-function
        // pins belong to their peripheral's model, inputs to whatever drives them.
        if (now_level != last_level_[pin] && (now_output || last_output_[pin])) {
            board_.signal(pin_name(pin), now_level);
        }
        last_level_[pin] = now_level;
        last_output_[pin] = now_output;
    }
}

}  // namespace sim
