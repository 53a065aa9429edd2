// A value-change-dump trace of the board's signals, for GTKWave and friends.
//
// The signals are declared when the file is opened, with their levels at that moment;
// changes of other names are ignored. Models may report changes ahead of the board's time
// (the bits of a frame being sent), so changes are held back and written in time order:
// everything older than the board's time goes out whenever a change arrives, the rest at
// close(). Times are board time in nanoseconds.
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

    // Opens `path` and writes the header. `initial` gives the level of a signal at the
    // start ('0', '1' or 'x'); a signal not named there starts at the level of the pin
    // of that name, and at 'x' if no pin has that name.
    VcdWriter(Board& board, const std::string& path,
              const std::vector<std::string>& signals = kDefaultSignals,
              const std::map<std::string, char>& initial = {});
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    bool ok() const;
    // Writes what is held back and closes the file. Later changes are dropped.
    void close();

  private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the board's signal sink, which outlives us
};

}  // namespace sim
