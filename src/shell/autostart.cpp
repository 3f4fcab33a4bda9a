#include "shell/autostart.h"

#include "platform/folders.h"
#include "shell/install_layout.h"
#include "shell/menu_refresh.h"
#include "support/files.h"

#include <cstdlib>
#include <memory>

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

// The value escapes every desktop-entry string has: \s \n \t \r \\.
std::string unescape_value(std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c != '\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        char next = value[++i];
        switch (next) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            out += '\\';
            out += next;
        }
    }
    return out;
}

std::string escape_value(std::string_view value)
{
    std::string out;
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string_view trim(std::string_view text)
{
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

struct EntryKeys {
    std::optional<std::string> exec;
    bool hidden { false };
    bool gnome_disabled { false };
};

// The keys of the [Desktop Entry] group; other groups and localised keys are not looked at.
EntryKeys read_entry_keys(std::string_view text)
{
    EntryKeys keys;
    bool in_main_group = false;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group)
            continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        auto key = trim(line.substr(0, equals));
        auto value = unescape_value(trim(line.substr(equals + 1)));
        if (key == "Exec")
            keys.exec = value;
        else if (key == "Hidden")
            keys.hidden = value == "true";
        else if (key == "X-GNOME-Autostart-enabled")
            keys.gnome_disabled = value == "false";
    }
    return keys;
}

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

// The first argument of an unescaped Exec value.
std::optional<std::string> first_argument(std::string_view exec)
{
    auto start = exec.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return std::nullopt;
    exec.remove_prefix(start);
    if (exec.front() != '"')
        return undouble_percent(exec.substr(0, exec.find_first_of(" \t")));
    std::string argument;
    for (std::size_t i = 1; i < exec.size(); ++i) {
        char c = exec[i];
        if (c == '"')
            return undouble_percent(argument);
        if (c == '\\' && i + 1 < exec.size()) {
            char next = exec[i + 1];
            if (next == '"' || next == '`' || next == '$' || next == '\\') {
                argument += next;
                ++i;
                continue;
            }
        }
        argument += c;
    }
    return std::nullopt; // no closing quote
}

std::optional<fs::path> autostart_folder()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && fs::path(config).is_absolute())
        return fs::path(config) / "autostart";
    auto home = platform::home_folder();
    if (home.is_error())
        return std::nullopt;
    return home.value() / ".config" / "autostart";
}

}

std::string exec_argument(std::string_view argument)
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
    return escape_value(quoted);
}

std::optional<std::string> entry_program(std::string_view entry_text)
{
    auto keys = read_entry_keys(entry_text);
    if (!keys.exec)
        return std::nullopt;
    return first_argument(*keys.exec);
}

std::string autostart_entry_text(const fs::path& program)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillmoss\n"
           "Comment=Start the desktop pet at login\n"
           "Exec="
        + exec_argument(program.string())
        + "\n"
          "Terminal=false\n"
          "X-GNOME-Autostart-enabled=true\n";
}

AutostartService::AutostartService(std::optional<fs::path> folder, fs::path program)
    : m_folder(std::move(folder))
    , m_program(std::move(program))
{
}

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
    auto text = TRY(files::read_if_exists(*path));
    if (!text)
        return false;
    auto keys = read_entry_keys(*text);
    if (keys.hidden || keys.gnome_disabled || !keys.exec)
        return false;
    auto program = first_argument(*keys.exec);
    return program && *program == m_program.string();
}

Result<void> AutostartService::enable() const
{
    auto path = entry_path();
    if (!path)
        return Error("no home folder for the autostart entry");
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
    fs::remove(*path, error);
    if (error)
        return Error("cannot remove " + path->string() + ": " + error.message());
    return ok();
}

void install_autostart_service(const AppHandle& app)
{
    auto program = running_program();
    fs::path target = program.is_error() ? fs::path {} : program_to_start(program.value());
    app.states->manage(std::make_shared<AutostartService>(AutostartService::for_program(target)));
}

bool autostart_enabled(const AppHandle& app)
{
    auto service = app.states->try_get<AutostartService>();
    if (!service)
        return false;
    return service->is_enabled().value_or(false);
}

Result<std::string> get_autostart(const AppHandle& app)
{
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
