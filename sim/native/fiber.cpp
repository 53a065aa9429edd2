#include "fiber.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define SIM_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_FIBER_ASAN 1
#endif
#endif
#if defined(SIM_FIBER_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

#if !defined(__x86_64__)
// cppcheck-suppress preprocessorErrorDirective ; cppcheck also tries configurations without it
#error "the fiber's stack switch is written for x86-64 only"
#endif

// Saves the callee-saved registers on the current stack, stores its pointer in *save,
// and continues on the stack `to` as it was saved. A fresh stack "returns" into
// sim_fiber_entry with the function in r13 and its argument in r12. The control words of
// the FPU and SSE are callee-saved too, but nothing on the board changes them.
extern "C" void sim_fiber_switch(void** save, void* to);
asm(R"(
    .pushsection .text
    .p2align 4
    .type sim_fiber_switch, @function
sim_fiber_switch:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size sim_fiber_switch, .-sim_fiber_switch

    .p2align 4
    .type sim_fiber_entry, @function
sim_fiber_entry:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size sim_fiber_entry, .-sim_fiber_entry
    .popsection
)");
extern "C" char sim_fiber_entry[];

namespace sim {

namespace {

// Tells the address sanitizer which stack is about to run, and that it now runs.
void leaving([[maybe_unused]] void** fake_stack, [[maybe_unused]] const void* bottom,
             [[maybe_unused]] std::size_t size) {
#if defined(SIM_FIBER_ASAN)
    __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#endif
}
void arrived([[maybe_unused]] void* fake_stack, [[maybe_unused]] const void** from_bottom,
             [[maybe_unused]] std::size_t* from_size) {
#if defined(SIM_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack, from_bottom, from_size);
#endif
}

}  // namespace

Fiber::Fiber(Function fn, void* arg, std::size_t stack_bytes) : fn_(fn), arg_(arg) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t usable = (stack_bytes + page - 1) / page * page;
    mapped_ = usable + page;
    stack_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (stack_ == MAP_FAILED) {
        stack_ = nullptr;
        throw std::bad_alloc();
    }
    // An overflow of the firmware's stack faults at once instead of writing over memory.
    mprotect(stack_, page, PROT_NONE);
    bottom_ = static_cast<char*>(stack_) + page;
    size_ = usable;
    auto* top = reinterpret_cast<std::uintptr_t*>(static_cast<char*>(stack_) + mapped_);
    // What sim_fiber_switch pops: r15, r14, r13, r12, rbx, rbp, then the address it returns
    // to. sim_fiber_entry then starts with the stack 16-byte aligned, as a call would leave it.
    std::uintptr_t* sp = top - 9;
    sp[0] = 0;
    sp[1] = 0;
    sp[2] = reinterpret_cast<std::uintptr_t>(&Fiber::start);
    sp[3] = reinterpret_cast<std::uintptr_t>(this);
    sp[4] = 0;
    sp[5] = 0;
    sp[6] = reinterpret_cast<std::uintptr_t>(sim_fiber_entry);
    sp[7] = 0;
    sp[8] = 0;
    sp_ = sp;
}

Fiber::~Fiber() {
    if (stack_ != nullptr) munmap(stack_, mapped_);
}

void Fiber::resume() {
    if (finished_) {
        std::fputs("sim::Fiber: resumed after its function returned\n", stderr);
        std::abort();
    }
    leaving(&owner_fake_stack_, bottom_, size_);
    sim_fiber_switch(&owner_sp_, sp_);
    arrived(owner_fake_stack_, nullptr, nullptr);
}

void Fiber::suspend() {
    leaving(&fiber_fake_stack_, owner_bottom_, owner_size_);
    sim_fiber_switch(&sp_, owner_sp_);
    arrived(fiber_fake_stack_, &owner_bottom_, &owner_size_);
}

void Fiber::start(void* self) {
    auto* f = static_cast<Fiber*>(self);
    arrived(nullptr, &f->owner_bottom_, &f->owner_size_);
    f->fn_(f->arg_);
    f->finished_ = true;
    // The fiber's fake frames go with it: nothing runs on this stack again.
    leaving(nullptr, f->owner_bottom_, f->owner_size_);
    void* unused = nullptr;
    sim_fiber_switch(&unused, f->owner_sp_);
    __builtin_unreachable();
}

}  // namespace sim
