// A second stack on the calling thread, switched to and from without a system call: the
// firmware's endless main runs on it, in lockstep with whoever drives the board.
//
// resume() runs the fiber until it calls suspend() or its function returns; suspend()
// returns when the owner resumes it again. Only the owner's thread may do either. An
// exception must not leave the function: unwinding does not cross the switch.
#pragma once

#include <cstddef>

namespace sim {

class Fiber {
  public:
    using Function = void (*)(void* arg);

    Fiber(Function fn, void* arg, std::size_t stack_bytes = 8u << 20);
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    void resume();
    void suspend();
    // The function has returned; resume() must not be called again.
    bool finished() const { return finished_; }

  private:
    [[noreturn]] static void start(void* self);

    Function fn_;
    void* arg_;
    void* stack_ = nullptr;  // the mapping, guard page first
    std::size_t mapped_ = 0;
    void* bottom_ = nullptr;  // the usable stack, above the guard page
    std::size_t size_ = 0;
    void* sp_ = nullptr;        // the fiber's saved stack pointer while it is suspended
    void* owner_sp_ = nullptr;  // the owner's while the fiber runs
    bool finished_ = false;
    // What the address sanitizer needs to follow the switches.
    void* owner_fake_stack_ = nullptr;
    void* fiber_fake_stack_ = nullptr;
    const void* owner_bottom_ = nullptr;
    std::size_t owner_size_ = 0;
};

}  // namespace sim
