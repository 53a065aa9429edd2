#include "fiber.hpp"

#include <boost/context/detail/fcontext.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <boost/context/stack_traits.hpp>
#include <cstdio>
#include <cstdlib>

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

namespace sim {

namespace {

namespace ctx = boost::context;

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

// Saves where the running side stands, continues the other where it stood, and returns
// what the other side saved when it switches back.
void* switch_to(void* to, void* data) {
    return ctx::detail::jump_fcontext(to, data).fctx;
}

}  // namespace

Fiber::Fiber(Function fn, void* arg, std::size_t stack_bytes)
    // A guard page below the stack: an overflow of the firmware's stack faults at once
    // instead of writing over memory.
    : fn_(fn), arg_(arg), stack_(ctx::protected_fixedsize_stack(stack_bytes).allocate()) {
    const std::size_t guard = ctx::stack_traits::page_size();
    bottom_ = static_cast<char*>(stack_.sp) - stack_.size + guard;
    size_ = stack_.size - guard;
    // The first resume() passes this fiber to the entry, which saves the owner's context.
    context_ = ctx::detail::make_fcontext(stack_.sp, size_, [](ctx::detail::transfer_t from) {
        static_cast<Fiber*>(from.data)->start(from.fctx);
    });
}

Fiber::~Fiber() {
    ctx::protected_fixedsize_stack().deallocate(stack_);
}

void Fiber::resume() {
    if (finished_) {
        std::fputs("sim::Fiber: resumed after its function returned\n", stderr);
        std::abort();
    }
    leaving(&owner_fake_stack_, bottom_, size_);
    context_ = switch_to(context_, this);
    arrived(owner_fake_stack_, nullptr, nullptr);
}

void Fiber::suspend() {
    leaving(&fiber_fake_stack_, owner_bottom_, owner_size_);
    owner_context_ = switch_to(owner_context_, nullptr);
    arrived(fiber_fake_stack_, &owner_bottom_, &owner_size_);
}

void Fiber::start(void* owner_context) {
    owner_context_ = owner_context;
    arrived(nullptr, &owner_bottom_, &owner_size_);
    fn_(arg_);
    finished_ = true;
    // The fiber's fake frames go with it: nothing runs on this stack again.
    leaving(nullptr, owner_bottom_, owner_size_);
    switch_to(owner_context_, nullptr);
    __builtin_unreachable();
}

}  // namespace sim
