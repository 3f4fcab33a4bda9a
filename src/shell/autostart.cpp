/*
 * Reads, writes and removes a per-user XDG autostart desktop entry through GLib's key-file parser.
 * It decides whether start at login is on by parsing that entry on every call. The text builders
 * quote the program path for Exec; entry_program and is_enabled split that value again with
 * g_shell_parse_argv and undo the "%%" doubling, so the round trip compares equal to the path.
 * AutostartService holds only the folder and the program. install_autostart_service registers one
 * as managed state, and the command functions look it up, counting a missing service as off.
 */
#include "shell/autostart.h"

#include "platform/folders.h"
#include "shell/install_layout.h"
#include "shell/menu_refresh.h"
#include "support/files.h"

#include <glib.h>

#include <cstdlib>
#include <memory>

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

// Every key is read and written in the standard desktop-entry group.
constexpr const char* entry_group = G_KEY_FILE_DESKTOP_GROUP;

// These deleters tie GLib allocations to unique_ptr, so each early return below still frees them.
struct KeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

struct GFreeDeleter {
    void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

// g_shell_parse_argv hands back a null-terminated string vector; g_strfreev frees each string and
// then the array.
struct StrvDeleter {
    void operator()(gchar** vector) const { g_strfreev(vector); }
};

// The entry's text, read as GLib reads desktop entries; nothing when it is no key file.
KeyFile parse_entry(std::string_view text)
{
    KeyFile file(g_key_file_new());
    // Fails on text that is not key-file syntax; the GError is not asked for, so only the null
    // result reports it.
    if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
        return nullptr;
    return file;
}

// A missing key or a value that is not a boolean sets `error`, and then `fallback` is the answer;
// is_enabled uses this to default Hidden to off and the autostart-enabled key to on.
bool flag(GKeyFile* file, const char* key, bool fallback)
{
    GError* error = nullptr;
    bool value = g_key_file_get_boolean(file, entry_group, key, &error);
    if (error) {
        g_error_free(error);
        return fallback;
    }
    return value;
}

// Collapses each "%%" to "%" and leaves a lone "%" as it is: "a%%%b" keeps the first '%', skips
// the second, then keeps the third, giving "a%%b".
std::string undouble_percent(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%')
            ++i;
    }
    return out;
}

// The first argument of an Exec value: its quoting is the shell's double quotes, which
// g_shell_parse_argv reads, and "%%" stands for "%".
std::optional<std::string> first_argument(const char* exec)
{
    int count = 0;
    gchar** raw = nullptr;
    // Fails on unbalanced quotes, among others; `count` is still checked before the first element
    // is read.
    if (!g_shell_parse_argv(exec, &count, &raw, nullptr))
        return std::nullopt;
    std::unique_ptr<gchar*, StrvDeleter> arguments(raw);
    if (count < 1)
        return std::nullopt;
    // Only the first argument counts; any further arguments in the Exec value are ignored.
    return undouble_percent(arguments.get()[0]);
}

std::optional<std::string> exec_program(GKeyFile* file)
{
    // The returned value has the key file's own escapes already undone; it is null when there is
    // no Exec key.
    GText exec(g_key_file_get_string(file, entry_group, "Exec", nullptr));
    if (!exec)
        return std::nullopt;
    return first_argument(exec.get());
}

// The Exec value quoted for the desktop-entry format: the shell's double quotes with their
// escapes, "%" doubled.
std::string quoted_argument(std::string_view argument)
{
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
        if (c == '%')
            quoted += '%';
    }
    quoted += '"';
    return quoted;
}

std::optional<fs::path> autostart_folder()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME is used; an unset, empty or relative one falls back to the
    // home folder.
    if (config && fs::path(config).is_absolute())
        return fs::path(config) / "autostart";
    auto home = platform::home_folder();
    if (home.is_error())
        return std::nullopt;
    return home.value() / ".config" / "autostart";
}

}

// Layers the key file's escaping on the shell quoting, as a written entry holds it: `a"b` becomes
// `"a\"b"` and then `"a\\"b"`, since set_string doubles backslashes.
std::string exec_argument(std::string_view argument)
{
    // As the key file writes it, with its own escapes for the value.
    KeyFile file(g_key_file_new());
    g_key_file_set_string(file.get(), entry_group, "Exec", quoted_argument(argument).c_str());
    GText value(g_key_file_get_value(file.get(), entry_group, "Exec", nullptr));
    // An empty string when GLib gives back no value.
    return value ? std::string(value.get()) : std::string();
}

std::optional<std::string> entry_program(std::string_view entry_text)
{
    // Nothing when the text does not parse, has no Exec key, or its Exec value does not split into
    // arguments.
    auto file = parse_entry(entry_text);
    if (!file)
        return std::nullopt;
    return exec_program(file.get());
}

std::string autostart_entry_text(const fs::path& program)
{
    KeyFile file(g_key_file_new());
    // Exec goes through set_string as well, so it carries the same two layers of escaping as
    // exec_argument.
    g_key_file_set_string(file.get(), entry_group, "Type", "Application");
    g_key_file_set_string(file.get(), entry_group, "Name", "Quillmoss");
    g_key_file_set_string(file.get(), entry_group, "Comment", "Start the desktop pet at login");
    g_key_file_set_string(
        file.get(), entry_group, "Exec", quoted_argument(program.string()).c_str());
    g_key_file_set_boolean(file.get(), entry_group, "Terminal", false);
    g_key_file_set_boolean(file.get(), entry_group, "X-GNOME-Autostart-enabled", true);
    gsize length = 0;
    GText text(g_key_file_to_data(file.get(), &length, nullptr));
    return text ? std::string(text.get(), length) : std::string();
}

AutostartService::AutostartService(std::optional<fs::path> folder, fs::path program)
    : m_folder(std::move(folder))
    , m_program(std::move(program))
{
}

// The folder is resolved once, here; a later change to XDG_CONFIG_HOME is not seen by this
// service.
AutostartService AutostartService::for_program(fs::path program)
{
    return AutostartService(autostart_folder(), std::move(program));
}

std::optional<fs::path> AutostartService::entry_path() const
{
    if (!m_folder)
        return std::nullopt;
    return *m_folder / std::string(autostart_entry_name);
}

Result<bool> AutostartService::is_enabled() const
{
    auto path = entry_path();
    if (!path)
        return Error("no home folder for the autostart entry");
    // A missing file is off rather than an error; a read failure is passed up by TRY.
    auto text = TRY(files::read_if_exists(*path));
    if (!text)
        return false;
    auto file = parse_entry(*text);
    if (!file)
        return Error(path->string() + " is not a desktop entry");
    if (flag(file.get(), "Hidden", false) || !flag(file.get(), "X-GNOME-Autostart-enabled", true))
        return false;
    auto program = exec_program(file.get());
    // An exact string comparison with the stored program: an entry naming the same file by another
    // path counts as off.
    return program && *program == m_program.string();
}

Result<void> AutostartService::enable() const
{
    auto path = entry_path();
    if (!path)
        return Error("no home folder for the autostart entry");
    // install_autostart_service stores an empty path when the running program could not be found.
    if (m_program.empty())
        return Error("the running program could not be found");
    return files::write_atomically(*path, autostart_entry_text(m_program));
}

Result<void> AutostartService::disable() const
{
    auto path = entry_path();
    if (!path)
        return Error("no home folder for the autostart entry");
    std::error_code error;
    // remove() with an error code reports nothing for a file that does not exist, so an entry that
    // is already gone is success here.
    fs::remove(*path, error);
    if (error)
        return Error("cannot remove " + path->string() + ": " + error.message());
    return ok();
}

void install_autostart_service(const AppHandle& app)
{
    auto program = running_program();
    // An empty target still registers the service: is_enabled and disable work, and only enable
    // refuses.
    fs::path target = program.is_error() ? fs::path {} : program_to_start(program.value());
    app.states->manage(std::make_shared<AutostartService>(AutostartService::for_program(target)));
}

bool autostart_enabled(const AppHandle& app)
{
    auto service = app.states->try_get<AutostartService>();
    if (!service)
        return false;
    // A read or parse error counts as off.
    return service->is_enabled().value_or(false);
}

Result<std::string> get_autostart(const AppHandle& app)
{
    // The answer is the JSON literal `true` or `false`, as text.
    return std::string(autostart_enabled(app) ? "true" : "false");
}

Result<void> set_autostart(const AppHandle& app, bool on)
{
    if (auto service = app.states->try_get<AutostartService>())
        (void)(on ? service->enable() : service->disable());
    refresh_tray_menu(app);
    return ok();
}

}
