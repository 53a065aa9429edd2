// Base of every peripheral model. A model sees 32-bit reads and writes at offsets into
// its register block; the bus has already checked that its clock is on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "registers.hpp"

namespace sim {

class Board;

class Model {
  public:
    Model(Board& board, std::string name) : board_(board), name_(std::move(name)) {}
    virtual ~Model() = default;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    virtual std::uint32_t read(std::uint32_t offset) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value) = 0;
    // The register map as the reference manual names it.
    virtual std::span<const RegisterDecl> registers() const { return {}; }
    // A register's content as a read would return it, without the read's effects (no flag
    // cleared, no shadow frozen, no warning, no clock check); nullopt where nothing is.
    virtual std::optional<std::uint32_t> peek_register(std::uint32_t /*offset*/) const {
        return std::nullopt;
    }

    const std::string& name() const { return name_; }

  protected:
    // A board warning: an access a real chip would ignore or get wrong.
    void warn(const std::string& what) const;
    // Something a person watching the board cares about (clock up, pin change ...).
    void notice(const std::string& what) const;
    Board& board_;

  private:
    std::string name_;
};

}  // namespace sim
