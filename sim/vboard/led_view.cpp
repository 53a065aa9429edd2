#include "led_view.hpp"

namespace vboard {

namespace {
constexpr const char* kLed = "PA5";
}  // namespace

struct LedView::State {
    sim::Board* board = nullptr;
    std::FILE* out = nullptr;
    bool in_place = false;
    bool lit = false;
    bool drawn = false;
    std::string prompt;

    void draw() {
        const sim::Time t = board->now();
        std::fprintf(out, "\r\033[K LED %s: %s  [t=%llu.%03llu s]%s", kLed,
                     lit ? "\u25CF on " : "\u25CB off",
                     static_cast<unsigned long long>(t / sim::sec),
                     static_cast<unsigned long long>((t % sim::sec) / sim::ms), prompt.c_str());
        std::fflush(out);
        drawn = true;
    }

    void changed(const sim::SignalChange& c) {
        if (c.name != kLed || c.level == lit) return;
        lit = c.level;
        if (in_place) {
            draw();
        } else {
            std::fprintf(out, "%s  LED %s\n", sim::format_time(c.time).c_str(), lit ? "on" : "off");
            std::fflush(out);
        }
    }
};

LedView::LedView(sim::Board& board, std::FILE* out, bool in_place)
    : state_(std::make_shared<State>()) {
    state_->board = &board;
    state_->out = out;
    state_->in_place = in_place;
    state_->lit = board.gpio[0]->level(5);
    std::weak_ptr<State> weak = state_;
    board.on_signal([weak](const sim::SignalChange& c) {
        if (auto s = weak.lock()) s->changed(c);
    });
}

LedView::~LedView() = default;

void LedView::refresh() {
    if (state_->in_place) state_->draw();
}

void LedView::make_room() {
    if (state_->in_place && state_->drawn) {
        std::fputs("\r\033[K", state_->out);
        state_->drawn = false;
    }
}

void LedView::set_prompt(std::string text) {
    state_->prompt = std::move(text);
}

void LedView::finish() {
    if (state_->in_place && state_->drawn) {
        std::fputc('\n', state_->out);
        std::fflush(state_->out);
        state_->drawn = false;
    }
}

}  // namespace vboard
