// The real program with one addition for the menu test: its pet page asks for the settings menu
// once, as a page would with `invoke("open_settings_menu")` (no page of the program calls it on
// its own), as soon as the test says the pointer is in place: the test makes the file
// "pointer-placed" in HOME, and the page asks the driver for it every 200 ms.

#include "app/run.h"
#include "platform/linux/linux_shell.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

constexpr const char* page_script = R"JS(
if (globalThis.__quillmoss.label === 'pet') {
  const ask = () => globalThis.__quillmoss.post('invoke', 'menus_test_pointer_placed', '{}').then((placed) => {
    if (JSON.parse(placed) !== true) {
      setTimeout(ask, 200);
      return;
    }
    console.log('[menus] asking for the settings menu');
    globalThis.__quillmoss.post('invoke', 'open_settings_menu', '{}')
      .then(() => console.log('[menus] settings menu asked for'),
            (error) => console.log('[menus] open_settings_menu failed: ' + error));
  }, (error) => console.log('[menus] menus_test_pointer_placed failed: ' + error));
  ask();
}
)JS";

std::filesystem::path pointer_marker()
{
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : ".") / "pointer-placed";
}

}

int main()
{
    int code
        = qm::app::run([](const qm::platform::ShellConfig& config, qm::platform::SetupStep setup,
                           qm::platform::CommandHandler handler) {
              auto with_marker = [handler = std::move(handler)](qm::platform::PageCall call) {
                  if (call.command != "menus_test_pointer_placed")
                      return handler(std::move(call));
                  std::error_code error;
                  call.responder->resolve(
                      std::filesystem::exists(pointer_marker(), error) ? "true" : "false");
                  return true;
              };
              return qm::platform::linux_shell::run_with_options(
                  config, std::move(setup), std::move(with_marker), { page_script });
          });
    std::fflush(nullptr);
    std::_Exit(code);
}
