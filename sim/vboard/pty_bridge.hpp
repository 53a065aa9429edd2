// USART2's line as a pseudo-terminal: whatever a serial program writes to the pty goes out
// on PA3 at 115200 baud, back to back from the board time it arrives; what the firmware
// sends on PA2 comes back through the pty as each byte completes, so at line rate.
#pragma once

#include <cstdint>
#include <string>

#include "serial_peer.hpp"

namespace vboard {

class PtyBridge : public sim::LinePeer {
  public:
    explicit PtyBridge(sim::Board& board);
    ~PtyBridge() override;

    // Creates the pty in raw mode; false with `error` set if that fails.
    bool open(std::string& error);
    // The slave side, "/dev/pts/N".
    const std::string& path() const { return path_; }
    // A symlink at `link_path` to the pty (an old symlink there is replaced), removed again
    // when the bridge closes.
    bool link(const std::string& link_path, std::string& error);
    // Moves what the host has written so far onto the line.
    void pump();

    std::uint64_t bytes_to_board() const { return to_board_; }
    std::uint64_t bytes_to_host() const { return to_host_; }
    std::uint64_t line_errors() const { return line_errors_; }

  protected:
    void on_byte(const sim::LineByte& byte) override;

  private:
    int master_ = -1;
    // Held open so that the master does not see a hang-up between two clients.
    int slave_ = -1;
    std::string path_;
    std::string link_;
    std::uint64_t to_board_ = 0;
    std::uint64_t to_host_ = 0;
    std::uint64_t line_errors_ = 0;
};

}  // namespace vboard
