// Not modelled: HSE and LSI beyond their ready bits, PLLI2S/PLLSAI, clock security,
// MCO outputs, the CIR interrupts, the sleep-mode gates (LPENR).
#include "rcc.hpp"

#include "board.hpp"

namespace sim {

namespace {
// Offsets
constexpr std::uint32_t kCr = 0x00, kPllcfgr = 0x04, kCfgr = 0x08, kCir = 0x0C, kAhb1rstr = 0x10,
                        kApb1rstr = 0x20, kApb2rstr = 0x24, kAhb1enr = 0x30, kApb1enr = 0x40,
                        kApb2enr = 0x44, kBdcr = 0x70, kCsr = 0x74, kDckcfgr = 0x8C,
                        kDckcfgr2 = 0x94;
// CR
constexpr std::uint32_t kHsion = 1u << 0, kHsirdy = 1u << 1, kHseon = 1u << 16, kHserdy = 1u << 17,
                        kPllon = 1u << 24, kPllrdy = 1u << 25;
constexpr std::uint32_t kCrWritable = kHsion | (0x1Fu << 3) | (1u << 16) | (1u << 18) | (1u << 19) |
                                      (1u << 24) | (1u << 26) | (1u << 28);
// BDCR
constexpr std::uint32_t kLseon = 1u << 0, kLserdy = 1u << 1, kLsebyp = 1u << 2,
                        kRtcselMask = 3u << 8, kRtcen = 1u << 15, kBdrst = 1u << 16;
constexpr std::uint32_t kUsart2 = 1u << 17, kPwr = 1u << 28, kSyscfg = 1u << 14;
// CSR
constexpr std::uint32_t kLsion = 1u << 0, kLsirdy = 1u << 1, kRmvf = 1u << 24,
                        kCsrFlags = 0xFE000000u, kPinrstf = 1u << 26, kSftrstf = 1u << 28;

// Reset values
constexpr std::uint32_t kCrReset = 0x00000083, kPllcfgrReset = 0x24003010,
                        kAhb1enrReset = 0x00100000, kCsrReset = 0x0E000000;
constexpr const char* kResetTree = "system clock 16 MHz, HCLK 16, APB1 16, APB2 16 MHz";

constexpr std::uint64_t kHsiHz = 16'000'000;
constexpr std::uint64_t kHseHz = 8'000'000;  // the debug probe's clock on a typical board
constexpr std::uint64_t kLsiHz = 32'000;

// Start-up of the internal oscillators, at the datasheet's maximum as we know it (best
// knowledge): HSI 4 us, LSI 40 us.
constexpr Time kHsiStartup = 4 * us;
constexpr Time kLsiStartup = 40 * us;

// A ready flag falls some oscillator cycles after its enable is cleared: 6 cycles, as the
// manual gives for the LSE (RCC_BDCR, LSERDY), for every oscillator (best knowledge for the
// others).
Time stop_time(std::uint64_t hz) {
    return cycles_to_time(6, hz);
}

// The highest HCLK each regulator scale allows. With over-drive 180, 168 and 120 MHz for
// scales 1, 2 and 3 (the device header's limits); without it 168, 144 and 120 MHz (the
// datasheet's table as we know it, best knowledge). Scale 3 has no over-drive.
std::uint64_t hclk_limit(int scale, bool overdrive) {
    switch (scale) {
        case 1:
            return overdrive ? 180'000'000 : 168'000'000;
        case 2:
            return overdrive ? 168'000'000 : 144'000'000;
        default:
            return 120'000'000;
    }
}

unsigned ahb_div(std::uint32_t hpre) {
    if (hpre < 8) return 1;
    static constexpr unsigned d[] = {2, 4, 8, 16, 64, 128, 256, 512};
    return d[hpre - 8];
}
unsigned apb_div(std::uint32_t ppre) {
    return ppre < 4 ? 1u : 1u << (ppre - 3);
}
}  // namespace

Rcc::Rcc(Board& board) : Model(board, "RCC") {
    load_reset_values();
    csr_ = kCsrReset;
    tree_ = derive(cfgr_, pllcfgr_);
}

// Every register outside the backup domain but CSR, whose reset flags say which reset it was.
void Rcc::load_reset_values() {
    cr_ = kCrReset;
    pllcfgr_ = kPllcfgrReset;
    cfgr_ = 0;
    ahb1enr_ = kAhb1enrReset;
    apb1enr_ = apb2enr_ = apb1rstr_ = 0;
    announced_ = kResetTree;
    over_rating_ = false;
}

void Rcc::system_reset(bool software) {
    for (Scheduler::Id* e :
         {&pll_event_, &hse_event_, &hsi_event_, &lsi_event_, &announce_event_}) {
        board_.scheduler.cancel(*e);
        *e = 0;
    }
    load_reset_values();
    // The chip drives its NRST pin on every internal reset, so PINRSTF comes with SFTRSTF
    // (RCC_CSR; the pair as we know it from the part, best knowledge). LSI off.
    csr_ = (csr_ & kCsrFlags) | kPinrstf | (software ? kSftrstf : 0);
    clocks_changed();
}

Rcc::Tree Rcc::derive(std::uint32_t cfgr, std::uint32_t pllcfgr) {
    const std::uint64_t sysclk = [&]() -> std::uint64_t {
        const std::uint32_t sws = (cfgr >> 2) & 3;
        if (sws == 0) return kHsiHz;
        if (sws == 1) return kHseHz;
        const std::uint64_t src = (pllcfgr & (1u << 22)) ? kHseHz : kHsiHz;
        const std::uint32_t m = pllcfgr & 0x3F;
        const std::uint32_t n = (pllcfgr >> 6) & 0x1FF;
        if (m == 0) return 0;
        const std::uint64_t vco = src / m * n;
        const std::uint32_t p = 2 * (((pllcfgr >> 16) & 3) + 1);
        if (sws == 2) return vco / p;
        const std::uint32_t r = (pllcfgr >> 28) & 7;
        return r == 0 ? 0 : vco / r;
    }();
    const std::uint64_t hclk = sysclk / ahb_div((cfgr >> 4) & 0xF);
    return Tree{sysclk, hclk, hclk / apb_div((cfgr >> 10) & 7), hclk / apb_div((cfgr >> 13) & 7)};
}

void Rcc::follow(Scheduler::Id& event, std::uint32_t& reg, std::uint32_t on, std::uint32_t ready,
                 bool turned_on, bool turned_off, Time startup, Time stop,
                 const std::function<void()>& changed) {
    if (!turned_on && !turned_off) return;
    board_.scheduler.cancel(event);
    event = 0;
    // Enabled again before the flag fell: the oscillator never stopped.
    if (turned_on && (reg & ready)) return;
    event = board_.scheduler.after(turned_on ? startup : stop,
                                   [this, &event, &reg, on, ready, changed] {
                                       event = 0;
                                       if (reg & on)
                                           reg |= ready;
                                       else
                                           reg &= ~ready;
                                       if (changed) changed();
                                   });
}

bool Rcc::lse_ready() const {
    return (bdcr_ & kLserdy) != 0;
}

std::uint64_t Rcc::rtcclk_hz() const {
    if (!(bdcr_ & kRtcen)) return 0;
    switch ((bdcr_ & kRtcselMask) >> 8) {
        case 1:
            return lse_ready() ? board_.config.lse_hz : 0;
        case 2:
            return (csr_ & 2u) ? 32000 : 0;
        case 3: {
            const std::uint32_t pre = (cfgr_ >> 16) & 0x1F;
            return ((cr_ & kHserdy) && pre >= 2) ? kHseHz / pre : 0;
        }
        default:
            return 0;
    }
}

bool Rcc::gpio_clock(int port) const {
    return (ahb1enr_ >> port) & 1u;
}
bool Rcc::usart2_clock() const {
    return (apb1enr_ & kUsart2) && !(apb1rstr_ & kUsart2);
}
bool Rcc::pwr_clock() const {
    return (apb1enr_ & kPwr) != 0;
}
bool Rcc::syscfg_clock() const {
    return (apb2enr_ & kSyscfg) != 0;
}
bool Rcc::usart2_in_reset() const {
    return (apb1rstr_ & kUsart2) != 0;
}

void Rcc::check_rating() {
    const int scale = board_.pwr.scale();
    const bool overdrive = board_.pwr.overdrive();
    const std::uint64_t limit = hclk_limit(scale, overdrive);
    const bool over = hclk_hz() > limit;
    if (over && !over_rating_) {
        warn("HCLK " + std::to_string(hclk_hz() / 1'000'000) + " MHz is above the " +
             std::to_string(limit / 1'000'000) + " MHz of voltage scale " + std::to_string(scale) +
             (overdrive ? " with over-drive" : " without over-drive"));
    }
    over_rating_ = over;
}

void Rcc::clocks_changed() {
    tree_ = derive(cfgr_, pllcfgr_);
    for (auto& fn : listeners_) fn();
}

std::uint32_t Rcc::read(std::uint32_t off) {
    switch (off) {
        case kCr:
            return cr_;
        case kPllcfgr:
            return pllcfgr_;
        case kCfgr:
            return cfgr_;
        case kCir:
        case kAhb1rstr:
        case kApb2rstr:
            return 0;
        case kApb1rstr:
            return apb1rstr_;
        case kAhb1enr:
            return ahb1enr_;
        case kApb1enr:
            return apb1enr_;
        case kApb2enr:
            return apb2enr_;
        case kBdcr:
            return bdcr_;
        case kCsr:
            return csr_;
        case kDckcfgr:
        case kDckcfgr2:
            return 0;
        default:
            warn("read of an RCC register that is not modelled");
            return 0;
    }
}

void Rcc::write(std::uint32_t off, std::uint32_t value) {
    switch (off) {
        case kCr: {
            const std::uint32_t sws = (cfgr_ >> 2) & 3;
            std::uint32_t next = (cr_ & ~kCrWritable) | (value & kCrWritable);
            // Not while it feeds the system clock, directly or through the PLL (RCC_CR,
            // HSION).
            const bool pll_from_hsi = (sws == 2 || sws == 3) && !(pllcfgr_ & (1u << 22));
            if (!(next & kHsion) && (sws == 0 || pll_from_hsi)) {
                warn("HSION cleared while the HSI is the system clock (ignored)");
                next |= kHsion;
            }
            if (!(next & kPllon) && (cr_ & kPllon) && (sws == 2 || sws == 3)) {
                warn("PLLON cleared while the PLL is the system clock (ignored)");
                next |= kPllon;
            }
            const bool pll_on = (next & kPllon) && !(cr_ & kPllon);
            const bool pll_off = !(next & kPllon) && (cr_ & kPllon);
            const bool hse_on = (next & kHseon) && !(cr_ & kHseon);
            const bool hsi_on = (next & kHsion) && !(cr_ & kHsion);
            const bool hsi_off = !(next & kHsion) && (cr_ & kHsion);
            const bool hse_off = !(next & kHseon) && (cr_ & kHseon);
            cr_ = next;
            follow(hsi_event_, cr_, kHsion, kHsirdy, hsi_on, hsi_off, kHsiStartup,
                   stop_time(kHsiHz));
            follow(hse_event_, cr_, kHseon, kHserdy, hse_on, hse_off, board_.config.hse_startup,
                   stop_time(kHseHz));
            if (pll_off) {
                board_.scheduler.cancel(pll_event_);
                cr_ &= ~kPllrdy;
            }
            if (pll_on) {
                // The PLL locks only on a legal configuration.
                const std::uint32_t m = pllcfgr_ & 0x3F;
                const std::uint32_t n = (pllcfgr_ >> 6) & 0x1FF;
                const std::uint64_t src = (pllcfgr_ & (1u << 22)) ? kHseHz : kHsiHz;
                const bool src_ready = (pllcfgr_ & (1u << 22)) ? (cr_ & kHserdy) : (cr_ & kHsirdy);
                const std::uint64_t vin = m ? src / m : 0;
                const std::uint64_t vco = vin * n;
                if (m < 2 || vin < 950'000 || vin > 2'100'000) {
                    warn("PLL started with a VCO input outside 0.95-2.1 MHz (PLLM " +
                         std::to_string(m) + "): it will not lock");
                } else if (n < 50 || n > 432 || vco < 100'000'000 || vco > 432'000'000) {
                    warn("PLL started with a VCO outside 100-432 MHz: it will not lock");
                } else if (!src_ready) {
                    warn("PLL started while its source oscillator is not ready");
                } else {
                    pll_event_ = board_.scheduler.after(board_.config.pll_lock, [this] {
                        pll_event_ = 0;
                        if (cr_ & kPllon) cr_ |= kPllrdy;
                    });
                }
            }
            return;
        }
        case kPllcfgr:
            if (cr_ & kPllon) {
                warn("PLLCFGR written while the PLL is on (ignored)");
                return;
            }
            pllcfgr_ = value & 0x7F437FFFu;
            tree_ = derive(cfgr_, pllcfgr_);
            return;
        case kCfgr: {
            const std::uint32_t sw = value & 3;
            const std::uint32_t old_sws = (cfgr_ >> 2) & 3;
            // SWS follows SW once the source is ready; the dividers apply at once.
            cfgr_ = (value & ~0xCu) | (cfgr_ & 0xCu);
            bool ready = false;
            if (sw == 0) ready = (cr_ & kHsirdy) != 0;
            if (sw == 1) ready = (cr_ & kHserdy) != 0;
            if (sw >= 2) ready = (cr_ & kPllrdy) != 0;
            if (sw != old_sws) {
                if (!ready) {
                    warn("system clock switch to a source that is not ready (SWS stays)");
                } else {
                    cfgr_ = (cfgr_ & ~0xCu) | (sw << 2);
                }
            }
            tree_ = derive(cfgr_, pllcfgr_);
            check_rating();
            if (pclk1_hz() > 45'000'000) warn("APB1 clock above 45 MHz");
            if (pclk2_hz() > 90'000'000) warn("APB2 clock above 90 MHz");
            clocks_changed();
            // Firmware sets the dividers one after another: tell the person the tree once
            // it has settled.
            board_.scheduler.cancel(announce_event_);
            announce_event_ = board_.scheduler.after(20 * us, [this] {
                announce_event_ = 0;
                const std::string text = "system clock " + std::to_string(sysclk_hz() / 1'000'000) +
                                         " MHz, HCLK " + std::to_string(hclk_hz() / 1'000'000) +
                                         ", APB1 " + std::to_string(pclk1_hz() / 1'000'000) +
                                         ", APB2 " + std::to_string(pclk2_hz() / 1'000'000) +
                                         " MHz";
                if (text != announced_) notice(text);
                announced_ = text;
            });
            return;
        }
        case kCir:
            return;
        case kAhb1rstr:
        case kApb2rstr:
            if (value != 0) warn("peripheral reset that is not modelled");
            return;
        case kApb1rstr: {
            const bool released = (apb1rstr_ & kUsart2) && !(value & kUsart2);
            if (value & ~kUsart2) warn("APB1 reset of a peripheral that is not modelled");
            apb1rstr_ = value & kUsart2;
            if (released && usart2_reset_) usart2_reset_();
            return;
        }
        case kAhb1enr:
            ahb1enr_ = (value & 0x006410FFu) | 0x00100000u;
            return;
        case kApb1enr:
            apb1enr_ = value & 0x3FFFC9FFu;
            return;
        case kApb2enr:
            apb2enr_ = value & 0x00CF7F33u;
            return;
        case kBdcr: {
            if (!board_.pwr.dbp()) {
                warn("BDCR written while the backup domain is write-protected (DBP = 0): ignored");
                return;
            }
            // The whole domain is held in reset while BDRST is 1: a write that keeps it set
            // changes nothing else (RCC_BDCR, BDRST).
            if ((value & kBdrst) && (bdcr_ & kBdrst)) {
                if (value & ~kBdrst) {
                    warn(
                        "BDCR written while the backup domain is held in reset (BDRST = 1): "
                        "only BDRST is taken");
                }
                return;
            }
            if (value & kBdrst) {
                bdcr_ = kBdrst;
                board_.scheduler.cancel(lse_event_);
                board_.rtc.backup_reset();
                clocks_changed();
                return;
            }
            std::uint32_t next = value & (kLseon | kLsebyp | (1u << 3) | kRtcselMask | kRtcen);
            const std::uint32_t old_sel = bdcr_ & kRtcselMask;
            if (old_sel != 0 && (next & kRtcselMask) != old_sel) {
                warn("RTCSEL changed without a backup-domain reset (ignored)");
                next = (next & ~kRtcselMask) | old_sel;
            }
            if ((next & kLsebyp) != (bdcr_ & kLsebyp) && (bdcr_ & kLseon)) {
                warn("LSEBYP changed while the LSE is on");
            }
            const bool lse_on = (next & kLseon) && !(bdcr_ & kLseon);
            const bool lse_off = !(next & kLseon) && (bdcr_ & kLseon);
            bdcr_ = next | (bdcr_ & kLserdy);
            if (board_.config.lse_crystal || !lse_on) {
                follow(lse_event_, bdcr_, kLseon, kLserdy, lse_on, lse_off,
                       board_.config.lse_startup, stop_time(board_.config.lse_hz), [this] {
                           if (bdcr_ & kLserdy) notice("LSE 32.768 kHz running");
                           clocks_changed();
                       });
            }
            clocks_changed();
            return;
        }
        case kCsr: {
            const bool lsi_on = (value & kLsion) && !(csr_ & kLsion);
            const bool lsi_off = !(value & kLsion) && (csr_ & kLsion);
            csr_ = (csr_ & (kCsrFlags | kLsirdy)) | (value & kLsion);
            if (value & kRmvf) csr_ &= ~kCsrFlags;
            follow(lsi_event_, csr_, kLsion, kLsirdy, lsi_on, lsi_off, kLsiStartup,
                   stop_time(kLsiHz), [this] { clocks_changed(); });
            return;
        }
        case kDckcfgr:
        case kDckcfgr2:
            return;
        default:
            warn("write to an RCC register that is not modelled");
            return;
    }
}

}  // namespace sim
