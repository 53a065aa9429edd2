// RTC: the BCD calendar behind its two prescalers, the shadow registers, the wake-up timer
// and the three write-protection layers (backup domain, key, INIT mode).
//
// The model counts RTCCLK edges lazily from board time and schedules an event for every
// change the firmware could see: each calendar second, each wake-up, INITF, WUTWF and RSF.
//
// Not modelled: alarms (ALRMxR stored, never fire; ALRxWF follows ALRxE), timestamp, tamper,
// calibration, shift, daylight-saving steps (ADD1H/SUB1H warn), the output pin, reference
// clock detection.
// Rules where the reference manual is silent:
//  - INIT = 1 stops the calendar and prescalers at once; INITF follows 2 RTCCLK later.
//    INIT = 0 restarts both from the start of a fresh second 4 RTCCLK later.
//  - A calendar value out of range written in INIT mode is stored as written (with a
//    warning) and moves on to the next valid date at the next day change.
//  - WUTF first sets WUT + 1 periods of the wake-up clock after WUTE is set.
#pragma once

#include <array>
#include <cstdint>

#include "model.hpp"
#include "scheduler.hpp"

namespace sim {

class Rtc : public Model {
  public:
    // Binary fields; year is the two-digit year the chip keeps. weekday 1 Monday .. 7 Sunday.
    struct Calendar {
        int year = 0;
        int month = 1;
        int day = 1;
        int weekday = 1;
        int hours = 0;
        int minutes = 0;
        int seconds = 0;
        bool pm = false;
        bool operator==(const Calendar&) const = default;
    };

    explicit Rtc(Board& board);
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::span<const RegisterDecl> registers() const override;
    std::optional<std::uint32_t> peek_register(std::uint32_t offset) const override;

    // RTCCLK changed (source selected, LSE ready, RTCEN).
    void clock_changed();
    // Backup-domain reset: every RTC register back to its reset value.
    void backup_reset();
    // System reset: the calendar, the prescalers, the wake-up timer, the key and every
    // register keep their state and the counting goes on; only the shadow copies (TR, DR
    // and SSR as read) and ISR's INIT, INITF and RSF are reset. A calendar stopped in INIT
    // mode starts again as when INIT is cleared.
    void system_reset();

    // Test surface.
    // The running calendar now (not the shadow registers).
    Calendar calendar();
    // Sets the running calendar and the shadows, keeping the prescalers' phase.
    void set_calendar(const Calendar& c);
    // Times WUTF has been set.
    std::uint64_t wakeups() const { return wakeups_; }
    // The wake-up output towards EXTI line 22: WUTF and WUTIE.
    bool wakeup_output() const;
    // Seconds the calendar has counted since power-on.
    std::uint64_t seconds_counted() const { return seconds_counted_; }
    // The key layer is closed: registers other than WPR, ISR's flags, TAFCR and the
    // backup registers ignore writes until 0xCA, 0x53 is written again.
    bool write_protected() const { return !unlocked(); }

  private:
    static constexpr std::uint64_t kNever = ~std::uint64_t{0};

    std::uint64_t edges_now() const;
    Time time_of_edge(std::uint64_t edge) const;
    // Brings the counters up to now and takes the shadow copy if one is due.
    void update();
    void advance(std::uint64_t to);
    void count_prescaler(std::uint64_t edges);
    void count_wakeup_periods(std::uint64_t periods);
    void wakeup_event();
    void tick_second();
    void sync_shadows();
    void schedule();
    void on_event();
    void update_output();

    void write_isr(std::uint32_t value);
    void write_cr(std::uint32_t value);
    void write_prer(std::uint32_t value);
    void leave_init();
    void check_tr(std::uint32_t tr);
    void check_dr(std::uint32_t dr);
    bool unlocked() const { return key_stage_ == 2; }
    std::uint32_t isr() const;
    std::uint32_t prediv_a() const { return (prer_ >> 16) & 0x7F; }
    std::uint32_t prediv_s() const { return prer_ & 0x7FFF; }
    bool wakeup_on_spre() const;
    std::uint64_t wakeup_reload() const;
    std::uint64_t wakeup_divider() const;

    // Registers of the backup domain.
    std::uint32_t tr_ = 0;
    std::uint32_t dr_ = 0;
    std::uint32_t cr_ = 0;
    std::uint32_t prer_ = 0;
    std::uint32_t wutr_ = 0;
    std::uint32_t flags_ = 0;  // ISR bits 14:8, rc_w0
    bool init_ = false;
    bool initf_ = false;
    bool rsf_ = false;
    bool wutwf_ = true;
    int key_stage_ = 0;    // 0 locked, 1 first key seen, 2 unlocked
    int prer_writes_ = 0;  // PRER writes since INIT was set
    std::uint32_t calibr_ = 0, alrmar_ = 0, alrmbr_ = 0, calr_ = 0, tafcr_ = 0;
    std::uint32_t alrmassr_ = 0, alrmbssr_ = 0;
    std::array<std::uint32_t, 20> bkp_{};

    // Shadows as the APB side reads them; reading TR or SSR freezes them until DR is read.
    std::uint32_t shadow_tr_ = 0;
    std::uint32_t shadow_dr_ = 0;
    std::uint32_t shadow_ssr_ = 0;
    bool frozen_ = false;

    // RTCCLK: `base_edges_` edges had passed at `base_time_`, since then `hz_`.
    std::uint64_t hz_ = 0;
    Time base_time_ = 0;
    std::uint64_t base_edges_ = 0;
    std::uint64_t processed_ = 0;  // edges the counters have taken

    // Prescalers: edges into the current ck_apre period, ck_apre periods into the second.
    std::uint32_t apre_cnt_ = 0;
    std::uint32_t spre_pos_ = 0;   // SS = PREDIV_S - spre_pos_
    std::uint64_t run_from_ = 0;   // the calendar counts edges from here on
    std::uint64_t copy_from_ = 0;  // the next shadow copy happens at or after this edge

    // Pending flag changes, by edge.
    std::uint64_t initf_at_ = kNever;
    std::uint64_t wutwf_at_ = kNever;
    bool wutwf_target_ = true;

    // Wake-up timer: periods of its clock (edges when clocked from RTCCLK) left to WUTF.
    std::uint64_t wut_left_ = 0;
    std::uint64_t wakeups_ = 0;
    std::uint64_t seconds_counted_ = 0;

    Scheduler::Id event_ = 0;
    Time event_time_ = 0;
};

}  // namespace sim
