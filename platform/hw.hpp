// Register access. Every peripheral register the firmware touches goes through here.
// On the chip these are plain volatile accesses; on the host they are calls into the
// virtual board's bus, and each one is a point where the board may take an interrupt.
#pragma once

#include <cstdint>

namespace hw {

using addr_t = std::uint32_t;

#if defined(HW_TARGET)

inline std::uint32_t read(addr_t a) {
    return *reinterpret_cast<volatile std::uint32_t*>(a);
}
inline void write(addr_t a, std::uint32_t v) {
    *reinterpret_cast<volatile std::uint32_t*>(a) = v;
}

// A point inside a busy-wait with no register access of its own. Nothing to do on the
// chip; the empty asm keeps the loop from being treated as side-effect free.
inline void poll() {
    __asm volatile("" ::: "memory");
}

// The body of a trap loop: spin here until reset.
[[noreturn]] inline void trap(const char*) {
    for (;;) {
        __asm volatile("" ::: "memory");
    }
}

inline void disable_irq() {
    __asm volatile("cpsid i" ::: "memory");
}
inline void enable_irq() {
    __asm volatile("cpsie i" ::: "memory");
}
inline std::uint32_t get_primask() {
    std::uint32_t r;
    __asm volatile("mrs %0, primask" : "=r"(r)::"memory");
    return r;
}
inline void set_primask(std::uint32_t v) {
    __asm volatile("msr primask, %0" ::"r"(v) : "memory");
}
inline void dsb() {
    __asm volatile("dsb 0xF" ::: "memory");
}
inline void isb() {
    __asm volatile("isb 0xF" ::: "memory");
}

#else

// Implemented by the CPU that runs the firmware on the host (sim/native).
std::uint32_t read(addr_t a);
void write(addr_t a, std::uint32_t v);
void poll();
[[noreturn]] void trap(const char* handler);
void disable_irq();
void enable_irq();
std::uint32_t get_primask();
void set_primask(std::uint32_t v);
inline void dsb() {}
inline void isb() {}

#endif

inline void set(addr_t a, std::uint32_t mask) {
    write(a, read(a) | mask);
}
inline void clear(addr_t a, std::uint32_t mask) {
    write(a, read(a) & ~mask);
}
inline void modify(addr_t a, std::uint32_t clear_mask, std::uint32_t set_mask) {
    write(a, (read(a) & ~clear_mask) | set_mask);
}
// Field helpers: `field` is the mask of the field in place, `value` is already shifted.
inline std::uint32_t get(addr_t a, std::uint32_t field) {
    return read(a) & field;
}

}  // namespace hw
