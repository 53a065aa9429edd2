#include "rtc.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "board.hpp"

namespace sim {

namespace {
// Register map (offsets into the block at 0x40002800).
constexpr std::uint32_t kTr = 0x00, kDr = 0x04, kCr = 0x08, kIsr = 0x0C, kPrer = 0x10, kWutr = 0x14,
                        kCalibr = 0x18, kAlrmar = 0x1C, kAlrmbr = 0x20, kWpr = 0x24, kSsr = 0x28,
                        kShiftr = 0x2C, kTstr = 0x30, kTsdr = 0x34, kTsssr = 0x38, kCalr = 0x3C,
                        kTafcr = 0x40, kAlrmassr = 0x44, kAlrmbssr = 0x48, kBkp0 = 0x50,
                        kBkp19 = 0x9C;

// Reset values of the backup domain.
constexpr std::uint32_t kDrReset = 0x00002101;  // Monday, 1 January, year 00
constexpr std::uint32_t kPrerReset = 0x007F00FF;
constexpr std::uint32_t kWutrReset = 0x0000FFFF;

constexpr std::uint32_t kTrMask = 0x007F7F7F, kDrMask = 0x00FFFF3F, kPrerMask = 0x007F7FFF,
                        kPrerS = 0x7FFF;
constexpr std::uint32_t kTrPm = 1u << 22;

// CR
constexpr std::uint32_t kWucksel = 0x7, kWuckselSpre = 0x4, kWuckselSpre17 = 0x6, kWuckselDiv = 0x3,
                        kBypshad = 1u << 5, kFmt = 1u << 6, kAlrae = 1u << 8, kAlrbe = 1u << 9,
                        kWute = 1u << 10, kWutie = 1u << 14, kAdd1h = 1u << 16, kSub1h = 1u << 17;
constexpr std::uint32_t kCrStored = 0x00FFFFFF & ~(kAdd1h | kSub1h);

// ISR: access types.
constexpr std::uint32_t kAlrawf = 1u << 0, kAlrbwf = 1u << 1, kWutwf = 1u << 2, kInits = 1u << 4,
                        kRsf = 1u << 5, kInitf = 1u << 6, kInit = 1u << 7, kWutf = 1u << 10;
constexpr std::uint32_t kIsrRcW0NoKey = 0x7F00;  // ALRAF .. TAMP2F: clear on 0, no key

constexpr std::uint32_t kKey1 = 0xCA, kKey2 = 0x53;

constexpr int kInitfDelay = 2;    // RTCCLK edges from INIT = 1 to INITF
constexpr int kRestartDelay = 4;  // from INIT = 0 to counting again
constexpr int kWutwfDelay = 2;    // from a WUTE change to WUTWF following it
constexpr int kCopyPeriod = 2;    // shadow copies

constexpr int bcd(std::uint32_t b) {
    return static_cast<int>((b >> 4) * 10 + (b & 0xF));
}
constexpr std::uint32_t to_bcd(int v) {
    return static_cast<std::uint32_t>(((v / 10) << 4) | (v % 10));
}
bool bcd_ok(std::uint32_t b, std::uint32_t max_tens) {
    return (b & 0xF) <= 9 && (b >> 4) <= max_tens;
}

int days_in_month(int month, int year) {
    switch (month) {
        case 2:
            return year % 4 == 0 ? 29 : 28;  // the two-digit year alone decides
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        default:
            return 31;
    }
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

const char* reg_name(std::uint32_t off) {
    switch (off) {
        case kTr:
            return "TR";
        case kDr:
            return "DR";
        case kCr:
            return "CR";
        case kIsr:
            return "ISR";
        case kPrer:
            return "PRER";
        case kWutr:
            return "WUTR";
        case kWpr:
            return "WPR";
        default:
            return "register";
    }
}
}  // namespace

Rtc::Rtc(Board& board) : Model(board, "RTC") {
    backup_reset();
}

// ---- time base -------------------------------------------------------------------------------

std::uint64_t Rtc::edges_now() const {
    if (hz_ == 0) return base_edges_;
    return base_edges_ + time_to_cycles(board_.now() - base_time_, hz_);
}

Time Rtc::time_of_edge(std::uint64_t edge) const {
    const std::uint64_t d = edge - base_edges_;
    Time t = cycles_to_time(d, hz_);
    if (time_to_cycles(t, hz_) < d) ++t;
    return base_time_ + t;
}

void Rtc::clock_changed() {
    update();
    base_edges_ = edges_now();
    base_time_ = board_.now();
    hz_ = board_.rcc.rtcclk_hz();
    schedule();
}

void Rtc::backup_reset() {
    tr_ = 0;
    dr_ = kDrReset;
    cr_ = 0;
    prer_ = kPrerReset;
    wutr_ = kWutrReset;
    flags_ = 0;
    init_ = initf_ = rsf_ = false;
    wutwf_ = wutwf_target_ = true;
    key_stage_ = 0;
    prer_writes_ = 0;
    calibr_ = alrmar_ = alrmbr_ = calr_ = tafcr_ = alrmassr_ = alrmbssr_ = 0;
    bkp_.fill(0);
    shadow_tr_ = tr_;
    shadow_dr_ = dr_;
    shadow_ssr_ = prediv_s();
    frozen_ = false;
    processed_ = edges_now();
    apre_cnt_ = spre_pos_ = 0;
    run_from_ = copy_from_ = processed_;
    initf_at_ = wutwf_at_ = kNever;
    wut_left_ = 0;
    update_output();
    schedule();
}

void Rtc::system_reset() {
    update();
    if (init_) {
        apre_cnt_ = spre_pos_ = 0;
        run_from_ = processed_ + kRestartDelay;
    }
    init_ = initf_ = rsf_ = false;
    initf_at_ = kNever;
    prer_writes_ = 0;
    shadow_tr_ = 0;
    shadow_dr_ = kDrReset;
    shadow_ssr_ = 0;
    frozen_ = false;
    copy_from_ = std::max(run_from_, processed_) + kCopyPeriod;
    schedule();
}

// ---- counting --------------------------------------------------------------------------------

void Rtc::update() {
    advance(edges_now());
    sync_shadows();
}

void Rtc::advance(std::uint64_t to) {
    while (processed_ < to) {
        // Stop at each pending flag change, so that what follows it sees it.
        std::uint64_t stop = to;
        if (initf_at_ > processed_ && initf_at_ < stop) stop = initf_at_;
        if (wutwf_at_ > processed_ && wutwf_at_ < stop) stop = wutwf_at_;
        const std::uint64_t n = stop - processed_;
        if ((cr_ & kWute) && !wakeup_on_spre()) count_wakeup_periods(n);
        if (!init_) {
            const std::uint64_t from = std::max(processed_, run_from_);
            if (stop > from) count_prescaler(stop - from);
        }
        processed_ = stop;
        if (initf_at_ <= processed_) {
            initf_at_ = kNever;
            if (init_) initf_ = true;
        }
        if (wutwf_at_ <= processed_) {
            wutwf_at_ = kNever;
            wutwf_ = wutwf_target_;
        }
    }
}

void Rtc::count_prescaler(std::uint64_t edges) {
    const std::uint64_t a = prediv_a() + 1;
    const std::uint64_t s = prediv_s() + 1;
    const std::uint64_t total_a = apre_cnt_ + edges;
    apre_cnt_ = static_cast<std::uint32_t>(total_a % a);
    const std::uint64_t total_s = spre_pos_ + total_a / a;
    spre_pos_ = static_cast<std::uint32_t>(total_s % s);
    for (std::uint64_t i = total_s / s; i > 0; --i) {
        tick_second();
        if ((cr_ & kWute) && wakeup_on_spre()) count_wakeup_periods(1);
    }
}

std::uint64_t Rtc::wakeup_reload() const {
    std::uint64_t r = std::uint64_t{wutr_} + 1;
    if ((cr_ & kWuckselSpre17) == kWuckselSpre17) r += 0x10000;  // 17-bit: 2^16 added
    return r;
}

std::uint64_t Rtc::wakeup_divider() const {
    return wakeup_on_spre() ? 1 : 16u >> (cr_ & kWuckselDiv);
}

void Rtc::count_wakeup_periods(std::uint64_t periods) {
    while (periods >= wut_left_) {
        periods -= wut_left_;
        wut_left_ = wakeup_reload() * wakeup_divider();
        wakeup_event();
    }
    wut_left_ -= periods;
}

void Rtc::wakeup_event() {
    flags_ |= kWutf;
    ++wakeups_;
    update_output();
}

void Rtc::tick_second() {
    ++seconds_counted_;
    int s = bcd(tr_ & 0x7F), mi = bcd((tr_ >> 8) & 0x7F), h = bcd((tr_ >> 16) & 0x3F);
    bool pm = (tr_ & kTrPm) != 0;
    bool next_day = false;
    if (++s >= 60) {
        s = 0;
        if (++mi >= 60) {
            mi = 0;
            if (!(cr_ & kFmt)) {
                if (++h >= 24) {
                    h = 0;
                    next_day = true;
                }
            } else if (h == 11) {
                h = 12;
                next_day = pm;
                pm = !pm;
            } else {
                h = h >= 12 ? 1 : h + 1;
            }
        }
    }
    tr_ = to_bcd(s) | (to_bcd(mi) << 8) | (to_bcd(h) << 16) | (pm ? kTrPm : 0);
    if (!next_day) return;
    int y = bcd((dr_ >> 16) & 0xFF), mo = bcd((dr_ >> 8) & 0x1F), d = bcd(dr_ & 0x3F);
    const int wd = static_cast<int>((dr_ >> 13) & 7) % 7 + 1;
    if (d >= days_in_month(mo, y)) {
        d = 1;
        if (++mo > 12) {
            mo = 1;
            y = (y + 1) % 100;
        }
    } else {
        ++d;
    }
    dr_ =
        to_bcd(d) | (to_bcd(mo) << 8) | (static_cast<std::uint32_t>(wd) << 13) | (to_bcd(y) << 16);
}

void Rtc::sync_shadows() {
    if (init_ || (cr_ & kBypshad)) {
        rsf_ = false;
        return;
    }
    if (frozen_ || processed_ < copy_from_) return;
    shadow_tr_ = tr_;
    shadow_dr_ = dr_;
    shadow_ssr_ = prediv_s() - spre_pos_;
    rsf_ = true;
}

// ---- events ----------------------------------------------------------------------------------

void Rtc::schedule() {
    std::uint64_t next = kNever;
    if (hz_ != 0) {
        next = std::min(initf_at_, wutwf_at_);
        if (!rsf_ && !init_ && !frozen_ && !(cr_ & kBypshad))
            next = std::min(next, std::max(copy_from_, processed_ + 1));
        if (!init_) {
            const std::uint64_t start = std::max(processed_, run_from_);
            const std::uint64_t a = prediv_a() + 1;
            const std::uint64_t left_s = prediv_s() + 1 - spre_pos_;
            next = std::min(next, start + (a - apre_cnt_) + (left_s - 1) * a);
        }
        if ((cr_ & kWute) && !wakeup_on_spre()) next = std::min(next, processed_ + wut_left_);
    }
    if (next == kNever) {
        board_.scheduler.cancel(event_);
        event_ = 0;
        return;
    }
    const Time t = time_of_edge(next);
    if (event_ != 0 && board_.scheduler.pending(event_) && event_time_ == t) return;
    board_.scheduler.cancel(event_);
    event_time_ = t;
    event_ = board_.scheduler.at(t, [this] { on_event(); });
}

void Rtc::on_event() {
    event_ = 0;
    update();
    schedule();
}

bool Rtc::wakeup_on_spre() const {
    return (cr_ & kWuckselSpre) != 0;
}

bool Rtc::wakeup_output() const {
    return (flags_ & kWutf) && (cr_ & kWutie);
}

void Rtc::update_output() {
    board_.exti.set_line(Exti::kRtcWakeupLine, wakeup_output());
}

// ---- register access -------------------------------------------------------------------------

std::uint32_t Rtc::isr() const {
    std::uint32_t v = flags_;
    if (!(cr_ & kAlrae)) v |= kAlrawf;
    if (!(cr_ & kAlrbe)) v |= kAlrbwf;
    if (wutwf_) v |= kWutwf;
    if (dr_ & 0x00FF0000) v |= kInits;
    if (rsf_) v |= kRsf;
    if (initf_) v |= kInitf;
    if (init_) v |= kInit;
    return v;
}

std::uint32_t Rtc::read(std::uint32_t off) {
    update();
    std::uint32_t v = 0;
    const bool bypass = (cr_ & kBypshad) != 0;
    switch (off) {
        case kTr:
            v = bypass ? tr_ : shadow_tr_;
            frozen_ = !bypass;
            break;
        case kDr:
            v = bypass ? dr_ : shadow_dr_;
            frozen_ = false;
            break;
        case kSsr:
            v = bypass ? prediv_s() - spre_pos_ : shadow_ssr_;
            frozen_ = !bypass;
            break;
        case kCr:
            v = cr_;
            break;
        case kIsr:
            v = isr();
            break;
        case kPrer:
            v = prer_;
            break;
        case kWutr:
            v = wutr_;
            break;
        case kWpr:
            v = 0;
            break;
        case kCalibr:
            v = calibr_;
            break;
        case kAlrmar:
            v = alrmar_;
            break;
        case kAlrmbr:
            v = alrmbr_;
            break;
        case kCalr:
            v = calr_;
            break;
        case kTafcr:
            v = tafcr_;
            break;
        case kAlrmassr:
            v = alrmassr_;
            break;
        case kAlrmbssr:
            v = alrmbssr_;
            break;
        case kShiftr:
        case kTstr:
        case kTsdr:
        case kTsssr:
            v = 0;
            break;
        default:
            if (off >= kBkp0 && off <= kBkp19 && (off & 3) == 0) {
                v = bkp_[(off - kBkp0) / 4];
            } else {
                warn("read of " + hex(0x40002800 + off) + ": no RTC register there");
            }
            break;
    }
    schedule();
    return v;
}

void Rtc::write(std::uint32_t off, std::uint32_t value) {
    update();
    if (!board_.pwr.dbp()) {
        warn(std::string(reg_name(off)) + " written while the backup domain is write-protected" +
             " (DBP = 0): ignored");
        return;
    }
    if (board_.rcc.backup_domain_in_reset()) {
        warn(std::string(reg_name(off)) + " written while the backup domain is held in reset" +
             " (BDRST = 1): ignored");
        return;
    }
    const bool keyless =
        off == kWpr || off == kIsr || off == kTafcr || (off >= kBkp0 && off <= kBkp19);
    if (!keyless && !unlocked()) {
        warn(std::string(reg_name(off)) + " written (" + hex(value) +
             ") while the write protection is locked: ignored");
        return;
    }
    const bool init_only = off == kTr || off == kDr || off == kPrer;
    if (init_only && !initf_) {
        warn(std::string(reg_name(off)) + " written (" + hex(value) +
             ") outside INIT mode (INITF = 0): ignored");
        return;
    }
    switch (off) {
        case kWpr:
            if (value == kKey1) {
                key_stage_ = 1;
            } else if (value == kKey2 && key_stage_ == 1) {
                key_stage_ = 2;
            } else {
                key_stage_ = 0;
            }
            break;
        case kTr:
            tr_ = value & kTrMask;
            check_tr(tr_);
            break;
        case kDr:
            dr_ = value & kDrMask;
            check_dr(dr_);
            break;
        case kPrer:
            write_prer(value & kPrerMask);
            break;
        case kCr:
            write_cr(value);
            break;
        case kIsr:
            write_isr(value);
            break;
        case kWutr:
            if (!wutwf_) {
                warn("WUTR written while WUTWF = 0: ignored");
                return;
            }
            wutr_ = value & 0xFFFF;
            break;
        case kCalibr:
            calibr_ = value & 0xBF;
            break;
        case kAlrmar:
            alrmar_ = value;
            break;
        case kAlrmbr:
            alrmbr_ = value;
            break;
        case kCalr:
            calr_ = value & 0xE1FF;
            break;
        case kTafcr:
            tafcr_ = value & 0x00FEF7FF;
            break;
        case kAlrmassr:
            alrmassr_ = value & 0x0F007FFF;
            break;
        case kAlrmbssr:
            alrmbssr_ = value & 0x0F007FFF;
            break;
        case kSsr:
            warn("SSR is read-only: write ignored");
            return;
        case kShiftr:
        case kTstr:
        case kTsdr:
        case kTsssr:
            warn(hex(0x40002800 + off) + ": shift and timestamp are not modelled");
            return;
        default:
            if (off >= kBkp0 && off <= kBkp19 && (off & 3) == 0) {
                bkp_[(off - kBkp0) / 4] = value;
            } else {
                warn("write to " + hex(0x40002800 + off) + ": no RTC register there");
            }
            return;
    }
    schedule();
}

// The manual's calendar initialisation: in INIT mode the synchronous prescaler is written
// first, then the asynchronous one, as two separate writes even when only one field
// changes (RTC, "Calendar initialization and configuration"). The model stores each write
// whole and warns on any other sequence: a second write that changes PREDIV_S (the
// asynchronous one went first), a third write; a single write is reported on leaving INIT
// mode.
void Rtc::write_prer(std::uint32_t value) {
    ++prer_writes_;
    if (prer_writes_ == 2 && (value & kPrerS) != (prer_ & kPrerS)) {
        warn("PRER: the second write changes PREDIV_S (" + hex(value) +
             "): the synchronous prescaler is written first, then the asynchronous one");
    } else if (prer_writes_ > 2) {
        warn("PRER written " + std::to_string(prer_writes_) +
             " times in one INIT mode: the two prescalers take two writes, no more");
    }
    prer_ = value;
}

void Rtc::leave_init() {
    if (prer_writes_ == 1) {
        warn(
            "PRER written once in INIT mode: the synchronous and then the asynchronous "
            "prescaler take two separate writes");
    }
    prer_writes_ = 0;
}

void Rtc::write_isr(std::uint32_t value) {
    // rc_w0 flags: a written 0 clears, a written 1 leaves the flag alone.
    flags_ &= value | ~kIsrRcW0NoKey;
    const std::uint64_t now = processed_;
    const bool want_init = (value & kInit) != 0;
    if (want_init != init_) {
        if (!unlocked()) {
            warn("ISR.INIT changed while the write protection is locked: ignored");
        } else if (want_init) {
            init_ = true;
            rsf_ = false;
            initf_at_ = now + kInitfDelay;
            prer_writes_ = 0;
        } else {
            leave_init();
            init_ = initf_ = false;
            initf_at_ = kNever;
            apre_cnt_ = spre_pos_ = 0;
            run_from_ = now + kRestartDelay;
            copy_from_ = run_from_ + kCopyPeriod;
        }
    }
    if (!(value & kRsf) && rsf_) {
        if (!unlocked()) {
            warn("ISR.RSF cleared while the write protection is locked: ignored");
        } else {
            rsf_ = false;
            copy_from_ = std::max(copy_from_, now + kCopyPeriod);
        }
    }
    update_output();
}

void Rtc::write_cr(std::uint32_t value) {
    std::uint32_t next = value & kCrStored;
    if (value & (kAdd1h | kSub1h)) warn("CR.ADD1H/SUB1H: daylight-saving steps are not modelled");
    if ((next & kWucksel) != (cr_ & kWucksel) && ((cr_ & kWute) || !wutwf_)) {
        warn("CR.WUCKSEL changed while WUTE = 1 or WUTWF = 0: ignored");
        next = (next & ~kWucksel) | (cr_ & kWucksel);
    }
    if ((next & kFmt) != (cr_ & kFmt) && !initf_) {
        warn("CR.FMT changed outside INIT mode: ignored");
        next = (next & ~kFmt) | (cr_ & kFmt);
    }
    const bool wute_on = (next & kWute) && !(cr_ & kWute);
    const bool wute_off = !(next & kWute) && (cr_ & kWute);
    if ((next & kBypshad) && !(cr_ & kBypshad)) rsf_ = false;
    if (!(next & kBypshad) && (cr_ & kBypshad)) copy_from_ = processed_ + kCopyPeriod;
    cr_ = next;
    if (wute_on) {
        wut_left_ = wakeup_reload() * wakeup_divider();
        wutwf_target_ = false;
        wutwf_at_ = processed_ + kWutwfDelay;
    } else if (wute_off) {
        wutwf_target_ = true;
        wutwf_at_ = processed_ + kWutwfDelay;
    }
    update_output();
}

void Rtc::check_tr(std::uint32_t tr) {
    const std::uint32_t s = tr & 0x7F, mi = (tr >> 8) & 0x7F, h = (tr >> 16) & 0x3F;
    bool ok = bcd_ok(s, 5) && bcd_ok(mi, 5) && bcd_ok(h, 2);
    if (ok && !(cr_ & kFmt)) ok = bcd(h) <= 23 && !(tr & kTrPm);
    if (ok && (cr_ & kFmt)) ok = bcd(h) >= 1 && bcd(h) <= 12;
    if (!ok) warn("TR written with an invalid time " + hex(tr));
}

void Rtc::check_dr(std::uint32_t dr) {
    const std::uint32_t d = dr & 0x3F, mo = (dr >> 8) & 0x1F, y = (dr >> 16) & 0xFF;
    const std::uint32_t wd = (dr >> 13) & 7;
    bool ok = bcd_ok(d, 3) && bcd_ok(mo, 1) && bcd_ok(y, 9) && wd != 0;
    ok = ok && bcd(mo) >= 1 && bcd(mo) <= 12 && bcd(d) >= 1 &&
         bcd(d) <= days_in_month(bcd(mo), bcd(y));
    if (!ok) warn("DR written with an invalid date " + hex(dr));
}

// ---- test surface ----------------------------------------------------------------------------

Rtc::Calendar Rtc::calendar() {
    update();
    Calendar c;
    c.seconds = bcd(tr_ & 0x7F);
    c.minutes = bcd((tr_ >> 8) & 0x7F);
    c.hours = bcd((tr_ >> 16) & 0x3F);
    c.pm = (tr_ & kTrPm) != 0;
    c.day = bcd(dr_ & 0x3F);
    c.month = bcd((dr_ >> 8) & 0x1F);
    c.weekday = static_cast<int>((dr_ >> 13) & 7);
    c.year = bcd((dr_ >> 16) & 0xFF);
    return c;
}

void Rtc::set_calendar(const Calendar& c) {
    update();
    tr_ =
        to_bcd(c.seconds) | (to_bcd(c.minutes) << 8) | (to_bcd(c.hours) << 16) | (c.pm ? kTrPm : 0);
    dr_ = to_bcd(c.day) | (to_bcd(c.month) << 8) | (static_cast<std::uint32_t>(c.weekday) << 13) |
          (to_bcd(c.year) << 16);
    shadow_tr_ = tr_;
    shadow_dr_ = dr_;
    schedule();
}

}  // namespace sim
