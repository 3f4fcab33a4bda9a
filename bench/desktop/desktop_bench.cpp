// Calls per second of the desktop queries the pet page polls, on a real X display with a
// window manager and a stack of ordinary windows. bench/desktop/run.py runs it on Xvfb.

#include "platform/linux/desktop/x11_desktop.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int stacked_windows = 12;

struct Stack {
    Display* display { XOpenDisplay(nullptr) };
    std::vector<Window> windows;

    Stack()
    {
        if (!display)
            return;
        for (int i = 0; i < stacked_windows; ++i) {
            // All but the bottom one too small to count, so every query walks the whole stack.
            unsigned size = i == 0 ? 600 : 100;
            Window window = XCreateSimpleWindow(
                display, DefaultRootWindow(display), 20 * i, 20 * i, size, size, 0, 0, 0xffffff);
            XClassHint hint { const_cast<char*>("bench"), const_cast<char*>("Bench") };
            XSetClassHint(display, window, &hint);
            XMapWindow(display, window);
            windows.push_back(window);
        }
        XSync(display, False);
    }
};

std::shared_ptr<qm::platform::Desktop>& desktop()
{
    static Stack stack;
    static auto made = qm::platform::linux_desktop::make_x11_desktop();
    return made;
}

void frontmost_window(benchmark::State& state)
{
    auto& watched = desktop();
    if (!watched) {
        state.SkipWithError("no X display");
        return;
    }
    // Give the window manager time to manage the stack.
    while (!watched->frontmost_window()) { }
    for (auto _ : state)
        benchmark::DoNotOptimize(watched->frontmost_window());
    state.SetItemsProcessed(state.iterations());
}

void cursor_point(benchmark::State& state)
{
    auto& watched = desktop();
    if (!watched) {
        state.SkipWithError("no X display");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(watched->cursor_point());
    state.SetItemsProcessed(state.iterations());
}

void input_activity(benchmark::State& state)
{
    auto& watched = desktop();
    if (!watched) {
        state.SkipWithError("no X display");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(watched->input_activity());
    state.SetItemsProcessed(state.iterations());
}

}

BENCHMARK(frontmost_window)->UseRealTime();
BENCHMARK(cursor_point)->UseRealTime();
BENCHMARK(input_activity);
