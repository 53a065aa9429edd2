// Reset and clock control: oscillators with start-up delays, PLL lock, the clock tree
// derived from what was programmed, peripheral clock gates and resets, the backup-domain
// control register (LSE, RTC clock selection).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model.hpp"
#include "scheduler.hpp"

namespace sim {

class Rcc : public Model {
  public:
    explicit Rcc(Board& board);
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::span<const RegisterDecl> registers() const override;
    std::optional<std::uint32_t> peek_register(std::uint32_t offset) const override;

    // The clock tree as programmed and running now: derived once per write that changes it,
    // since the CPUs ask for HCLK at every step.
    std::uint64_t sysclk_hz() const { return tree_.sysclk; }
    std::uint64_t hclk_hz() const { return tree_.hclk; }
    std::uint64_t pclk1_hz() const { return tree_.pclk1; }
    std::uint64_t pclk2_hz() const { return tree_.pclk2; }
    // Clock reaching the RTC: 0 unless RTCEN is set and RTCSEL names a running source.
    std::uint64_t rtcclk_hz() const;
    bool lse_ready() const;

    // Peripheral clock gates.
    bool gpio_clock(int port) const;  // 0 = A .. 7 = H
    bool usart2_clock() const;
    bool pwr_clock() const;
    bool syscfg_clock() const;
    bool usart2_in_reset() const;

    // Called whenever any derived clock changes (SYSCLK switch, prescalers, RTC clock).
    void on_clock_change(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }
    // Called when USART2 is released from reset (APB1RSTR bit 17 written 1 then 0).
    void on_usart2_reset(std::function<void()> fn) { usart2_reset_ = std::move(fn); }

    // Warns once HCLK goes above what PWR's voltage scale and over-drive allow.
    void check_rating();

    // System reset (NRST): every register at its reset value and the oscillators and PLL
    // the firmware started stopped, except the backup domain's BDCR (the LSE keeps running,
    // or starting) and CSR's reset flags, which survive; PINRSTF is set, and SFTRSTF with it
    // for a software reset.
    void system_reset(bool software = false);
    // BDCR.BDRST is set: the backup domain is held in reset and takes no writes.
    bool backup_domain_in_reset() const { return (bdcr_ & (1u << 16)) != 0; }

  private:
    struct Tree {
        std::uint64_t sysclk, hclk, pclk1, pclk2;
    };
    static Tree derive(std::uint32_t cfgr, std::uint32_t pllcfgr);
    void clocks_changed();
    void load_reset_values();
    // A ready flag following its oscillator's enable: set `startup` after it is turned on,
    // cleared `stop` after it is turned off; `changed` is told when the flag has moved.
    void follow(Scheduler::Id& event, std::uint32_t& reg, std::uint32_t on, std::uint32_t ready,
                bool turned_on, bool turned_off, Time startup, Time stop,
                const std::function<void()>& changed = {});

    std::vector<std::function<void()>> listeners_;
    std::function<void()> usart2_reset_;
    // Reset values are set by the constructor, as by system_reset().
    std::uint32_t cr_ = 0;
    std::uint32_t pllcfgr_ = 0;
    std::uint32_t cfgr_ = 0;
    std::uint32_t ahb1enr_ = 0;
    std::uint32_t apb1enr_ = 0;
    std::uint32_t apb2enr_ = 0;
    std::uint32_t apb1rstr_ = 0;
    std::uint32_t bdcr_ = 0;
    std::uint32_t csr_ = 0;
    Tree tree_{};
    Scheduler::Id pll_event_ = 0;
    Scheduler::Id hse_event_ = 0;
    Scheduler::Id hsi_event_ = 0;
    Scheduler::Id lsi_event_ = 0;
    Scheduler::Id lse_event_ = 0;
    Scheduler::Id announce_event_ = 0;
    std::string announced_;
    bool over_rating_ = false;
};

}  // namespace sim
