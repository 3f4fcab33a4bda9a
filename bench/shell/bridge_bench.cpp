// Whole-shell benchmark of the page bridge, run under a real X display (see bench/shell/run.py):
// the round trip of a sync command invoked from a page, and the delivery rate of events sent from
// another thread to a page listener. The page side is injected; the program prints one line per
// measurement and exits.

#include "platform/linux/linux_shell.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

using namespace qm::platform;

namespace {

// Injected into the page: 500 unmeasured pings first, then three seconds of pings one at a time,
// three seconds in batches of 64, and a burst of 200000 events whose payload i must arrive as 0,
// 1, 2 and so on. The listener is set inside the Promise executor, which runs at once, so it is in
// place before burst is invoked. Each result goes back through report, and done ends the run.
constexpr const char* page_script = R"JS(
addEventListener('DOMContentLoaded', async () => {
  const bridge = globalThis.__quillmoss;
  const invoke = (name, args) => bridge.post('invoke', name, JSON.stringify(args ?? {}));
  const report = (text) => invoke('report', { text });
  const seconds = 3;

  for (let i = 0; i < 500; i++) await invoke('ping');
  let start = performance.now();
  let calls = 0;
  while (performance.now() - start < seconds * 1000) {
    await invoke('ping');
    calls++;
  }
  await report(`round trips, one at a time: ${Math.round(calls / ((performance.now() - start) / 1000))} per second`);

  start = performance.now();
  calls = 0;
  while (performance.now() - start < seconds * 1000) {
    await Promise.all(Array.from({ length: 64 }, () => invoke('ping')));
    calls += 64;
  }
  await report(`round trips, 64 in flight: ${Math.round(calls / ((performance.now() - start) / 1000))} per second`);

  const count = 200000;
  let received = 0;
  let last = -1;
  let inOrder = true;
  const all = new Promise((resolve) => bridge.listen('bench-event', (event) => {
    if (event.payload.i !== last + 1) inOrder = false;
    last = event.payload.i;
    if (++received === count) resolve();
  }));
  start = performance.now();
  await invoke('burst', { count });
  await all;
  const elapsed = (performance.now() - start) / 1000;
  await report(`events from a runtime thread: ${Math.round(count / elapsed)} per second `
    + `(${count} events, ${inOrder ? 'in order' : 'OUT OF ORDER'})`);
  await invoke('done');
});
)JS";

}

int main()
{
    ShellConfig config;
    config.product_name = "Quillmoss bridge bench";
    config.identifier = "com.quillmoss.desktop.bench";
    WindowSpec pet;
    pet.label = "pet";
    pet.page = "index.html";
    pet.title = "Pet";
    pet.width = 360;
    pet.height = 250;
    pet.resizable = false;
    pet.transparent = true;
    pet.decorations = false;
    pet.always_on_top = true;
    pet.skip_taskbar = true;
    config.windows = { pet };
    config.permissions = { { "pet" }, {} };

    // Set when setup is called with the shell; the handler reads it for burst and done.
    Shell* shell = nullptr;
    auto setup = [&](Shell& ready) -> qm::Result<void> {
        shell = &ready;
        return qm::ok();
    };
    // Answers the four commands of the page script; any other command returns false, leaving it
    // unhandled here.
    auto handler = [&](PageCall call) {
        if (call.command == "ping") {
            call.responder->resolve("null");
        } else if (call.command == "burst") {
            auto count = nlohmann::json::parse(call.arguments).at("count").get<int>();
            // The events are emitted from a detached thread rather than the calling one, and burst
            // is resolved only after the last emit, so the page's await on burst ends once every
            // event has been sent.
            std::thread([shell, count, responder = call.responder] {
                for (int i = 0; i < count; ++i)
                    shell->emit("bench-event", "{\"i\":" + std::to_string(i) + "}");
                responder->resolve("null");
            }).detach();
        } else if (call.command == "report") {
            std::printf("%s\n",
                nlohmann::json::parse(call.arguments).at("text").get<std::string>().c_str());
            std::fflush(stdout);
            call.responder->resolve("null");
        } else if (call.command == "done") {
            call.responder->resolve("null");
            shell->request_exit(0);
        } else {
            return false;
        }
        return true;
    };
    int code = linux_shell::run_with_options(config, setup, handler, { page_script });
    std::fflush(nullptr);
    // _Exit skips atexit handlers and static destructors and does not flush stdio, so every stream
    // is flushed just before; without that the last buffered lines could be lost.
    std::_Exit(code);
}
