// GPIO port, one of A .. H: mode, output type, speed, pulls and alternate-function mux per
// pin, the output latch with its atomic set/reset register, and the levels on the pins.
//
// Not modelled: the LCKR lock sequence (writes are warned about and ignored), the port
// reset through AHB1RSTR, EXTI routing (SYSCFG), analog paths, drive strength and slew
// (the speed is stored and reported, nothing more). An alternate-function pin is driven
// by its peripheral's model, which reports the line itself; here it reads like an input.
// A floating pin (no pull, nothing outside driving it) reads 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "model.hpp"

namespace sim {

class Gpio : public Model {
  public:
    static constexpr int kPins = 16;

    enum class Mode : std::uint8_t { input = 0, output = 1, af = 2, analog = 3 };
    enum class Pull : std::uint8_t { none = 0, up = 1, down = 2, reserved = 3 };
    struct PinConfig {
        Mode mode;
        bool open_drain;
        unsigned speed;  // 0 low .. 3 very high
        Pull pull;
        unsigned af;  // 0 .. 15, what the mux selects (matters in Mode::af only)
        bool operator==(const PinConfig&) const = default;
    };

    Gpio(Board& board, int port);
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::span<const RegisterDecl> registers() const override;
    std::optional<std::uint32_t> peek_register(std::uint32_t offset) const override;

    char letter() const { return static_cast<char>('A' + port_); }
    // "PA5": the name of the pin's signal.
    std::string pin_name(int pin) const;

    PinConfig config(int pin) const;
    // The level on the pin now, as IDR shows it.
    bool level(int pin) const;
    bool output_latch(int pin) const { return (odr_ >> pin) & 1u; }
    // Whether the pin is connected to alternate function `af` (in AF mode with that mux).
    bool af_routed(int pin, int af) const;

    // Something outside the chip drives the pin to `level`, or stops driving it.
    void set_input(int pin, bool level);
    void release_input(int pin);

    // A register's content without a bus access (no clock check, no side effects).
    std::uint32_t peek(std::uint32_t offset) const;

    // System reset: the port's reset values (its debug pins back in AF0 on ports A and B),
    // the output latch cleared. What drives the pins from outside still does; the pins
    // that stop being outputs report their new level.
    void system_reset();

  private:
    void pins_changed();

    int port_;
    std::uint32_t moder_ = 0;
    std::uint32_t otyper_ = 0;
    std::uint32_t ospeedr_ = 0;
    std::uint32_t pupdr_ = 0;
    std::uint32_t odr_ = 0;
    std::uint32_t afrl_ = 0;
    std::uint32_t afrh_ = 0;
    std::array<std::optional<bool>, kPins> external_{};
    // What the last pins_changed() saw, to report only real changes.
    std::array<bool, kPins> last_level_{};
    std::array<bool, kPins> last_output_{};
};

}  // namespace sim
