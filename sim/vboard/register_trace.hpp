// vboard's --trace-registers: one line per register access the firmware makes to the chosen
// peripherals, with its board time, the instruction's address (emulated CPU), read or write,
// the register by name, the value and the fields that changed.
#pragma once

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board.hpp"
#include "registers.hpp"

namespace vboard {

// "[  1.234567 s] 0x08001A2C W USART2 CR1 0x0000200C UE=0->1" (pc "-" on the native CPU).
std::string format_access(const sim::RegisterAccess& a, const sim::RegisterIndex& index);

class RegisterTrace {
  public:
    // `names`: peripherals as the models name them (any case); empty: every one. On a name
    // no model has, `error` lists the names there are and nothing is traced.
    RegisterTrace(sim::Board& board, const std::vector<std::string>& names, std::FILE* out,
                  std::string& error);
    ~RegisterTrace();
    RegisterTrace(const RegisterTrace&) = delete;
    RegisterTrace& operator=(const RegisterTrace&) = delete;
    std::uint64_t lines() const { return lines_; }

  private:
    sim::Board& board_;
    sim::RegisterIndex index_;
    std::set<std::uint32_t> bases_;
    std::FILE* out_;
    int token_ = 0;
    std::uint64_t lines_ = 0;
};

}  // namespace vboard
