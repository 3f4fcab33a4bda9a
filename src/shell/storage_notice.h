#pragma once

// When the data folder cannot be written, nothing of the person's time with Bibo is kept. Each
// saver says so on standard error; the pet says it too, once a run: the first time a save into
// the folder fails (the pet is saved at start, so an unwritable folder shows at once).

#include "platform/app_handle.h"
#include "support/result.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::shell {

inline constexpr std::string_view storage_notice_line = "存档文件夹写不进去…这次的事我都记不住啦";

// The managed state: whether the line is still to be said, and whether the pet page has asked for
// it already (it asks once it is up). Lock-free: saves fail while their own state's lock is held.
class StorageNotice {
public:
    enum class Next {
        Nothing,
        SayNow,
    };
    // A save failed: SayNow when the page is up to hear the line at once.
    Next note_failure();
    // The page asks: the line, the first time there is one that was not said yet.
    bool take_for_page();

private:
    enum State : int {
        Quiet,
        Pending,
        Said,
    };
    std::atomic<int> m_state { Quiet };
    std::atomic<bool> m_page_asked { false };
};

// Registers the state and hears every failed save into the data folder from now on.
void watch_data_folder_saves(AppHandle&, const std::filesystem::path& data_folder);

// The page command: the line as a JSON text the first time there is one to say, else null.
Result<std::string> take_storage_notice(const AppHandle&);

}
