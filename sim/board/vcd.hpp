// A value-change-dump trace of the board's signals, for GTKWave, sigrok and friends.
//
// The signals are declared when the file is opened, with their levels at that moment;
// changes of other names are ignored. Models may report changes ahead of the board's time
// (the bits of a frame being sent), so changes are held back and written in time order:
// everything older than the board's time goes out whenever a change arrives or flush()
// is called, the rest at close(). Times are board time in units of `timescale` (1 ns
// unless asked otherwise), rounded down.
//
// The file is written as the board runs: flush() hands everything written so far to the
// system, so a trace whose program is killed still holds what came before. Every write is
// checked: after the first failure nothing more is written, and error() says why.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board.hpp"

namespace sim {

class VcdWriter {
  public:
    static inline const std::vector<std::string> kDefaultSignals = {"PA5", "PA2", "PA3"};
    // The name a reader sees for a pin: the pin and what the firmware uses it for. A
    // signal not listed here keeps its own name.
    static inline const std::map<std::string, std::string> kNames = {
        {"PA5", "PA5_LED"}, {"PA2", "PA2_USART2_TX"}, {"PA3", "PA3_USART2_RX"}};

    // Opens `path` and writes the header. `initial` gives the level of a signal at the
    // start ('0', '1' or 'x'); a signal not named there starts at the level of the pin
    // of that name, and at 'x' if no pin has that name. `timescale` is 1, 10 or 100
    // times ns, us or ms.
    VcdWriter(Board& board, const std::string& path,
              const std::vector<std::string>& signals = kDefaultSignals,
              const std::map<std::string, char>& initial = {}, Time timescale = ns);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // No write has failed so far (the file opened, too).
    bool ok() const;
    // Empty, or "cannot write PATH: REASON" for the first write, flush or close that failed.
    const std::string& error() const;
    // Writes what is older than the board's time and hands it to the system. Returns ok().
    bool flush();
    // Writes what is held back and closes the file; later changes are dropped. Returns
    // ok(), the close included.
    bool close();

    // "1 ns" for 1 * ns: the text of the header's $timescale.
    static std::string timescale_text(Time timescale);

  private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the board's signal sink, which outlives us
};

}  // namespace sim
