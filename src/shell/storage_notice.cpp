/*
 * Makes sure the storage-failure line reaches the user at most once per run.
 * watch_data_folder_saves registers one shared StorageNotice and a save-failure listener that
 * feeds it. The listener path and the page command race through compare-exchange on one atomic
 * state. Whichever moves it from Pending to Said delivers the line, either spoken at once or
 * returned to the page.
 */
#include "shell/storage_notice.h"

#include "platform/events.h"
#include "support/files.h"

#include <memory>
#include <nlohmann/json.hpp>

namespace qm::shell {

StorageNotice::Next StorageNotice::note_failure()
{
    int quiet = Quiet;
    // Only the first failure leaves Quiet; every later one returns Nothing here.
    if (!m_state.compare_exchange_strong(quiet, Pending))
        return Next::Nothing;
    // Whoever moves it on from pending says the line: this failure or the page's ask.
    int pending = Pending;
    if (m_page_asked && m_state.compare_exchange_strong(pending, Said))
        return Next::SayNow;
    return Next::Nothing;
}

bool StorageNotice::take_for_page()
{
    // The flag is set before the exchange. A failure that moves Quiet to Pending after this call
    // sees the flag and speaks the line itself, and only one of the two exchanges can win.
    m_page_asked = true;
    int pending = Pending;
    return m_state.compare_exchange_strong(pending, Said);
}

namespace {

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder)
{
    auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    // Purely lexical, no symlinks resolved. Paths on different roots give an empty result, and a
    // first ".." part means the path is outside the folder.
    return !relative.empty() && *relative.begin() != "..";
}

}

void watch_data_folder_saves(AppHandle& app, const std::filesystem::path& data_folder)
{
    // Shared between the state registry and the listener closure, so both see the same atomics.
    auto notice = std::make_shared<StorageNotice>();
    app.states->manage(notice);
    files::listen_for_save_failures(
        [notice, shell = app.shell, data_folder](const std::filesystem::path& path, const Error&) {
            if (inside(path, data_folder) && notice->note_failure() == StorageNotice::Next::SayNow)
                platform::say_line(*shell, storage_notice_line, "sad");
        });
}

Result<std::string> take_storage_notice(const AppHandle& app)
{
    auto notice = app.states->try_get<StorageNotice>();
    // Without a registered StorageNotice, or once the line is said or not yet pending, the answer
    // is "null". Otherwise it is the line as a quoted JSON string.
    if (notice && notice->take_for_page())
        return nlohmann::json(std::string(storage_notice_line)).dump();
    return std::string("null");
}

}
