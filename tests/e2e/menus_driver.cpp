// The real program with one addition for the menu test: its pet page asks for the settings menu
// once, a few seconds after its document is parsed, as a page would with
// `invoke("open_settings_menu")` (no page of the program calls it on its own). Not after `load`:
// the clip pet's <video> holds that back until its first frame is decoded, which on a loaded
// machine can take minutes.

#include "app/run.h"
#include "platform/linux/linux_shell.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* page_script = R"JS(
addEventListener('DOMContentLoaded', () => setTimeout(() => {
  globalThis.__quillmoss.post('invoke', 'open_settings_menu', '{}')
    .then(() => console.log('[menus] settings menu asked for'),
          (error) => console.log('[menus] open_settings_menu failed: ' + error));
}, 3000));
)JS";

}

int main()
{
    int code
        = qm::app::run([](const qm::platform::ShellConfig& config, qm::platform::SetupStep setup,
                           qm::platform::CommandHandler handler) {
              return qm::platform::linux_shell::run_with_options(
                  config, std::move(setup), std::move(handler), { page_script });
          });
    std::fflush(nullptr);
    std::_Exit(code);
}
