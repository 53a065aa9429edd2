// A second stack on the calling thread, switched to and from without a system call: the
// firmware's endless main runs on it, in lockstep with whoever drives the board.
//
// resume() runs the fiber until it calls suspend() or its function returns; suspend()
// returns when the owner resumes it again. Only the owner's thread may do either. An
// exception must not leave the function: unwinding does not cross the switch.
#pragma once

#include <boost/context/stack_context.hpp>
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
    // The fiber's first code, on its own stack, entered from the owner's first resume().
    [[noreturn]] void start(void* owner_context);

    Function fn_;
    void* arg_;
    boost::context::stack_context stack_;  // the mapping, guard page at its low end
    const void* bottom_ = nullptr;         // the usable stack, above the guard page
    std::size_t size_ = 0;
    void* context_ = nullptr;        // the fiber's, saved while it is suspended
    void* owner_context_ = nullptr;  // the owner's, saved while the fiber runs
    bool finished_ = false;
    // What the address sanitizer needs to follow the switches.
    void* owner_fake_stack_ = nullptr;
    void* fiber_fake_stack_ = nullptr;
    const void* owner_bottom_ = nullptr;
    std::size_t owner_size_ = 0;
};

}  // namespace sim
