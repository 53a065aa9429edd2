// The RCC's register map as declarations, and its registers read without a read's effects.
#include "rcc.hpp"

namespace sim {

namespace {

constexpr FieldDecl kCrFields[] = {{"HSION", 0, 1},     {"HSIRDY", 1, 1},    {"HSITRIM", 3, 5},
                                   {"HSICAL", 8, 8},    {"HSEON", 16, 1},    {"HSERDY", 17, 1},
                                   {"HSEBYP", 18, 1},   {"CSSON", 19, 1},    {"PLLON", 24, 1},
                                   {"PLLRDY", 25, 1},   {"PLLI2SON", 26, 1}, {"PLLI2SRDY", 27, 1},
                                   {"PLLSAION", 28, 1}, {"PLLSAIRDY", 29, 1}};
constexpr FieldDecl kPllcfgrFields[] = {{"PLLM", 0, 6},    {"PLLN", 6, 9},  {"PLLP", 16, 2},
                                        {"PLLSRC", 22, 1}, {"PLLQ", 24, 4}, {"PLLR", 28, 3}};
constexpr FieldDecl kCfgrFields[] = {
    {"SW", 0, 2},      {"SWS", 2, 2},   {"HPRE", 4, 4},     {"PPRE1", 10, 3},   {"PPRE2", 13, 3},
    {"RTCPRE", 16, 5}, {"MCO1", 21, 2}, {"MCO1PRE", 24, 3}, {"MCO2PRE", 27, 3}, {"MCO2", 30, 2}};
constexpr FieldDecl kCirFields[] = {
    {"LSIRDYF", 0, 1},   {"LSERDYF", 1, 1},      {"HSIRDYF", 2, 1},     {"HSERDYF", 3, 1},
    {"PLLRDYF", 4, 1},   {"PLLI2SRDYF", 5, 1},   {"PLLSAIRDYF", 6, 1},  {"CSSF", 7, 1},
    {"LSIRDYIE", 8, 1},  {"LSERDYIE", 9, 1},     {"HSIRDYIE", 10, 1},   {"HSERDYIE", 11, 1},
    {"PLLRDYIE", 12, 1}, {"PLLI2SRDYIE", 13, 1}, {"PLLSAIRDYIE", 14, 1}};
constexpr FieldDecl kAhb1rstrFields[] = {
    {"GPIOARST", 0, 1}, {"GPIOBRST", 1, 1}, {"GPIOCRST", 2, 1}, {"GPIODRST", 3, 1},
    {"GPIOERST", 4, 1}, {"GPIOFRST", 5, 1}, {"GPIOGRST", 6, 1}, {"GPIOHRST", 7, 1},
    {"CRCRST", 12, 1},  {"DMA1RST", 21, 1}, {"DMA2RST", 22, 1}, {"OTGHSRST", 29, 1}};
constexpr FieldDecl kApb1rstrFields[] = {
    {"TIM2RST", 0, 1},     {"TIM3RST", 1, 1},    {"TIM4RST", 2, 1},    {"TIM5RST", 3, 1},
    {"TIM6RST", 4, 1},     {"TIM7RST", 5, 1},    {"TIM12RST", 6, 1},   {"TIM13RST", 7, 1},
    {"TIM14RST", 8, 1},    {"WWDGRST", 11, 1},   {"SPI2RST", 14, 1},   {"SPI3RST", 15, 1},
    {"SPDIFRXRST", 16, 1}, {"USART2RST", 17, 1}, {"USART3RST", 18, 1}, {"UART4RST", 19, 1},
    {"UART5RST", 20, 1},   {"I2C1RST", 21, 1},   {"I2C2RST", 22, 1},   {"I2C3RST", 23, 1},
    {"FMPI2C1RST", 24, 1}, {"CAN1RST", 25, 1},   {"CAN2RST", 26, 1},   {"CECRST", 27, 1},
    {"PWRRST", 28, 1},     {"DACRST", 29, 1}};
constexpr FieldDecl kApb2rstrFields[] = {
    {"TIM1RST", 0, 1},    {"TIM8RST", 1, 1},  {"USART1RST", 4, 1}, {"USART6RST", 5, 1},
    {"ADCRST", 8, 1},     {"SDIORST", 11, 1}, {"SPI1RST", 12, 1},  {"SPI4RST", 13, 1},
    {"SYSCFGRST", 14, 1}, {"TIM9RST", 16, 1}, {"TIM10RST", 17, 1}, {"TIM11RST", 18, 1},
    {"SAI1RST", 22, 1},   {"SAI2RST", 23, 1}};
constexpr FieldDecl kAhb1enrFields[] = {
    {"GPIOAEN", 0, 1},  {"GPIOBEN", 1, 1},     {"GPIOCEN", 2, 1}, {"GPIODEN", 3, 1},
    {"GPIOEEN", 4, 1},  {"GPIOFEN", 5, 1},     {"GPIOGEN", 6, 1}, {"GPIOHEN", 7, 1},
    {"CRCEN", 12, 1},   {"BKPSRAMEN", 18, 1},  {"DMA1EN", 21, 1}, {"DMA2EN", 22, 1},
    {"OTGHSEN", 29, 1}, {"OTGHSULPIEN", 30, 1}};
constexpr FieldDecl kApb1enrFields[] = {
    {"TIM2EN", 0, 1},     {"TIM3EN", 1, 1},    {"TIM4EN", 2, 1},    {"TIM5EN", 3, 1},
    {"TIM6EN", 4, 1},     {"TIM7EN", 5, 1},    {"TIM12EN", 6, 1},   {"TIM13EN", 7, 1},
    {"TIM14EN", 8, 1},    {"WWDGEN", 11, 1},   {"SPI2EN", 14, 1},   {"SPI3EN", 15, 1},
    {"SPDIFRXEN", 16, 1}, {"USART2EN", 17, 1}, {"USART3EN", 18, 1}, {"UART4EN", 19, 1},
    {"UART5EN", 20, 1},   {"I2C1EN", 21, 1},   {"I2C2EN", 22, 1},   {"I2C3EN", 23, 1},
    {"FMPI2C1EN", 24, 1}, {"CAN1EN", 25, 1},   {"CAN2EN", 26, 1},   {"CECEN", 27, 1},
    {"PWREN", 28, 1},     {"DACEN", 29, 1}};
constexpr FieldDecl kApb2enrFields[] = {
    {"TIM1EN", 0, 1},   {"TIM8EN", 1, 1},   {"USART1EN", 4, 1},  {"USART6EN", 5, 1},
    {"ADC1EN", 8, 1},   {"ADC2EN", 9, 1},   {"ADC3EN", 10, 1},   {"SDIOEN", 11, 1},
    {"SPI1EN", 12, 1},  {"SPI4EN", 13, 1},  {"SYSCFGEN", 14, 1}, {"TIM9EN", 16, 1},
    {"TIM10EN", 17, 1}, {"TIM11EN", 18, 1}, {"SAI1EN", 22, 1},   {"SAI2EN", 23, 1}};
constexpr FieldDecl kBdcrFields[] = {{"LSEON", 0, 1},  {"LSERDY", 1, 1}, {"LSEBYP", 2, 1},
                                     {"LSEMOD", 3, 1}, {"RTCSEL", 8, 2}, {"RTCEN", 15, 1},
                                     {"BDRST", 16, 1}};
constexpr FieldDecl kCsrFields[] = {{"LSION", 0, 1},    {"LSIRDY", 1, 1},    {"RMVF", 24, 1},
                                    {"BORRSTF", 25, 1}, {"PINRSTF", 26, 1},  {"PORRSTF", 27, 1},
                                    {"SFTRSTF", 28, 1}, {"IWDGRSTF", 29, 1}, {"WWDGRSTF", 30, 1},
                                    {"LPWRRSTF", 31, 1}};
constexpr FieldDecl kDckcfgrFields[] = {
    {"PLLI2SDIVQ", 0, 5}, {"PLLSAIDIVQ", 8, 5}, {"SAI1SRC", 20, 2}, {"SAI2SRC", 22, 2},
    {"TIMPRE", 24, 1},    {"I2S1SRC", 25, 2},   {"I2S2SRC", 27, 2}};
constexpr FieldDecl kDckcfgr2Fields[] = {{"FMPI2C1SEL", 22, 2},
                                         {"CECSEL", 26, 1},
                                         {"CK48MSEL", 27, 1},
                                         {"SDIOSEL", 28, 1},
                                         {"SPDIFRXSEL", 29, 1}};

constexpr RegisterDecl kRegisters[] = {{"CR", 0x00, kCrFields},
                                       {"PLLCFGR", 0x04, kPllcfgrFields},
                                       {"CFGR", 0x08, kCfgrFields},
                                       {"CIR", 0x0C, kCirFields},
                                       {"AHB1RSTR", 0x10, kAhb1rstrFields},
                                       {"APB1RSTR", 0x20, kApb1rstrFields},
                                       {"APB2RSTR", 0x24, kApb2rstrFields},
                                       {"AHB1ENR", 0x30, kAhb1enrFields},
                                       {"APB1ENR", 0x40, kApb1enrFields},
                                       {"APB2ENR", 0x44, kApb2enrFields},
                                       {"BDCR", 0x70, kBdcrFields},
                                       {"CSR", 0x74, kCsrFields},
                                       {"DCKCFGR", 0x8C, kDckcfgrFields},
                                       {"DCKCFGR2", 0x94, kDckcfgr2Fields}};

}  // namespace

std::span<const RegisterDecl> Rcc::registers() const {
    return kRegisters;
}

std::optional<std::uint32_t> Rcc::peek_register(std::uint32_t offset) const {
    switch (offset) {
        case 0x00:
            return cr_;
        case 0x04:
            return pllcfgr_;
        case 0x08:
            return cfgr_;
        case 0x20:
            return apb1rstr_;
        case 0x30:
            return ahb1enr_;
        case 0x40:
            return apb1enr_;
        case 0x44:
            return apb2enr_;
        case 0x70:
            return bdcr_;
        case 0x74:
            return csr_;
        case 0x0C:
        case 0x10:
        case 0x24:
        case 0x8C:
        case 0x94:
            return 0;  // not modelled: read as the model's read() gives them
        default:
            return std::nullopt;
    }
}

}  // namespace sim
