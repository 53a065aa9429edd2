// The RTC's register map as declarations, and its registers read without a read's effects:
// a peek of TR or SSR does not freeze the shadows, and the calendar is as the model last
// brought it up to date (it does so at every second and every change the firmware could see).
#include "rtc.hpp"

namespace sim {

namespace {

constexpr FieldDecl kTimeFields[] = {{"SU", 0, 4},  {"ST", 4, 3},  {"MNU", 8, 4}, {"MNT", 12, 3},
                                     {"HU", 16, 4}, {"HT", 20, 2}, {"PM", 22, 1}};
constexpr FieldDecl kDateFields[] = {{"DU", 0, 4},   {"DT", 4, 2},  {"MU", 8, 4}, {"MT", 12, 1},
                                     {"WDU", 13, 3}, {"YU", 16, 4}, {"YT", 20, 4}};
constexpr FieldDecl kCrFields[] = {
    {"WUCKSEL", 0, 3}, {"TSEDGE", 3, 1}, {"REFCKON", 4, 1}, {"BYPSHAD", 5, 1}, {"FMT", 6, 1},
    {"ALRAE", 8, 1},   {"ALRBE", 9, 1},  {"WUTE", 10, 1},   {"TSE", 11, 1},    {"ALRAIE", 12, 1},
    {"ALRBIE", 13, 1}, {"WUTIE", 14, 1}, {"TSIE", 15, 1},   {"ADD1H", 16, 1},  {"SUB1H", 17, 1},
    {"BKP", 18, 1},    {"COSEL", 19, 1}, {"POL", 20, 1},    {"OSEL", 21, 2},   {"COE", 23, 1}};
constexpr FieldDecl kIsrFields[] = {
    {"ALRAWF", 0, 1}, {"ALRBWF", 1, 1},  {"WUTWF", 2, 1},   {"SHPF", 3, 1},
    {"INITS", 4, 1},  {"RSF", 5, 1},     {"INITF", 6, 1},   {"INIT", 7, 1},
    {"ALRAF", 8, 1},  {"ALRBF", 9, 1},   {"WUTF", 10, 1},   {"TSF", 11, 1},
    {"TSOVF", 12, 1}, {"TAMP1F", 13, 1}, {"TAMP2F", 14, 1}, {"RECALPF", 16, 1}};
constexpr FieldDecl kPrerFields[] = {{"PREDIV_S", 0, 15}, {"PREDIV_A", 16, 7}};
constexpr FieldDecl kWutrFields[] = {{"WUT", 0, 16}};
constexpr FieldDecl kCalibrFields[] = {{"DC", 0, 5}, {"DCS", 7, 1}};
constexpr FieldDecl kAlarmFields[] = {
    {"SU", 0, 4},    {"ST", 4, 3},  {"MSK1", 7, 1},   {"MNU", 8, 4},  {"MNT", 12, 3},
    {"MSK2", 15, 1}, {"HU", 16, 4}, {"HT", 20, 2},    {"PM", 22, 1},  {"MSK3", 23, 1},
    {"DU", 24, 4},   {"DT", 28, 2}, {"WDSEL", 30, 1}, {"MSK4", 31, 1}};
constexpr FieldDecl kWprFields[] = {{"KEY", 0, 8}};
constexpr FieldDecl kSsrFields[] = {{"SS", 0, 16}};
constexpr FieldDecl kShiftrFields[] = {{"SUBFS", 0, 15}, {"ADD1S", 31, 1}};
constexpr FieldDecl kCalrFields[] = {
    {"CALM", 0, 9}, {"CALW16", 13, 1}, {"CALW8", 14, 1}, {"CALP", 15, 1}};
constexpr FieldDecl kTafcrFields[] = {
    {"TAMP1E", 0, 1},       {"TAMP1TRG", 1, 1},   {"TAMPIE", 2, 1},      {"TAMP2E", 3, 1},
    {"TAMP2TRG", 4, 1},     {"TAMPTS", 7, 1},     {"TAMPFREQ", 8, 3},    {"TAMPFLT", 11, 2},
    {"TAMPPRCH", 13, 2},    {"TAMPPUDIS", 15, 1}, {"TAMP1INSEL", 16, 1}, {"TSINSEL", 17, 1},
    {"ALARMOUTTYPE", 18, 1}};
constexpr FieldDecl kAlarmSsFields[] = {{"SS", 0, 15}, {"MASKSS", 24, 4}};
constexpr FieldDecl kBkpFields[] = {{"BKP", 0, 32}};

constexpr std::uint32_t kBypshad = 1u << 5;
constexpr std::uint32_t kBkp0 = 0x50;
constexpr int kBackupRegisters = 20;

}  // namespace

std::span<const RegisterDecl> Rtc::registers() const {
    static const std::vector<RegisterDecl>& regs = []() -> std::vector<RegisterDecl>& {
        static DeclStore store;
        auto& r = store.registers();
        r = {{"TR", 0x00, kTimeFields},         {"DR", 0x04, kDateFields},
             {"CR", 0x08, kCrFields},           {"ISR", 0x0C, kIsrFields},
             {"PRER", 0x10, kPrerFields},       {"WUTR", 0x14, kWutrFields},
             {"CALIBR", 0x18, kCalibrFields},   {"ALRMAR", 0x1C, kAlarmFields},
             {"ALRMBR", 0x20, kAlarmFields},    {"WPR", 0x24, kWprFields},
             {"SSR", 0x28, kSsrFields},         {"SHIFTR", 0x2C, kShiftrFields},
             {"TSTR", 0x30, kTimeFields},       {"TSDR", 0x34, kDateFields},
             {"TSSSR", 0x38, kSsrFields},       {"CALR", 0x3C, kCalrFields},
             {"TAFCR", 0x40, kTafcrFields},     {"ALRMASSR", 0x44, kAlarmSsFields},
             {"ALRMBSSR", 0x48, kAlarmSsFields}};
        for (int i = 0; i < kBackupRegisters; ++i) {
            r.push_back({store.name("BKP", i, "R"), kBkp0 + 4u * static_cast<std::uint32_t>(i),
                         kBkpFields});
        }
        return r;
    }();
    return regs;
}

std::optional<std::uint32_t> Rtc::peek_register(std::uint32_t offset) const {
    const bool bypass = (cr_ & kBypshad) != 0;
    switch (offset) {
        case 0x00:
            return bypass ? tr_ : shadow_tr_;
        case 0x04:
            return bypass ? dr_ : shadow_dr_;
        case 0x08:
            return cr_;
        case 0x0C:
            return isr();
        case 0x10:
            return prer_;
        case 0x14:
            return wutr_;
        case 0x18:
            return calibr_;
        case 0x1C:
            return alrmar_;
        case 0x20:
            return alrmbr_;
        case 0x24:
        case 0x2C:
        case 0x30:
        case 0x34:
        case 0x38:
            return 0;
        case 0x28:
            return bypass ? prediv_s() - spre_pos_ : shadow_ssr_;
        case 0x3C:
            return calr_;
        case 0x40:
            return tafcr_;
        case 0x44:
            return alrmassr_;
        case 0x48:
            return alrmbssr_;
        default:
            if (offset >= kBkp0 && offset < kBkp0 + 4 * kBackupRegisters && (offset & 3) == 0) {
                return bkp_[(offset - kBkp0) / 4];
            }
            return std::nullopt;
    }
}

}  // namespace sim
