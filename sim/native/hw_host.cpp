// The hw:: layer on the host: every access goes to the virtual board through the CPU
// that runs the firmware.
#include <cstdio>
#include <cstdlib>

#include "hw.hpp"
#include "native_cpu.hpp"

namespace {
sim::NativeCpu& cpu() {
    sim::NativeCpu* c = sim::NativeCpu::current();
    if (c == nullptr) {
        std::fputs("hw access with no virtual board attached\n", stderr);
        std::abort();
    }
    return *c;
}
}  // namespace

namespace hw {
std::uint32_t read(addr_t a) {
    return cpu().bus_read(a);
}
void write(addr_t a, std::uint32_t v) {
    cpu().bus_write(a, v);
}
void poll() {
    cpu().poll();
}
void trap(const char* handler) {
    cpu().trap(handler);
}
void disable_irq() {
    cpu().set_primask(true);
}
void enable_irq() {
    cpu().set_primask(false);
}
std::uint32_t get_primask() {
    return cpu().primask() ? 1u : 0u;
}
void set_primask(std::uint32_t v) {
    cpu().set_primask((v & 1u) != 0);
}
}  // namespace hw
