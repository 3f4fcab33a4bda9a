/*
 * A temporary home for each test. mkdtemp makes a fresh folder, HOME and the XDG data and config
 * variables are pointed inside it, and the destructor restores each variable as it was, unset ones
 * unset, before removing the folder.
 */
#pragma once

// A temporary HOME (with XDG folders inside it) for the life of one test.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qm::testing {

class TempHome {
public:
    TempHome()
    {
        std::string pattern
            = (std::filesystem::temp_directory_path() / "quillmoss-test-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in the buffer itself, so the pattern must be writable.
        m_root = ::mkdtemp(pattern.data());
        // Saved before any setenv, so the originals are what the destructor restores.
        remember("HOME");
        remember("XDG_DATA_HOME");
        remember("XDG_CONFIG_HOME");
        ::setenv("HOME", m_root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_root / ".local/share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_root / ".config").c_str(), 1);
    }

    ~TempHome()
    {
        for (auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::error_code ignored;
        // The error_code form, so the destructor does not throw when removal fails.
        std::filesystem::remove_all(m_root, ignored);
    }

    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return m_root; }
    std::filesystem::path data_folder() const
    {
        return m_root / ".local/share/com.quillmoss.desktop";
    }

private:
    void remember(const std::string& name)
    {
        const char* value = std::getenv(name.c_str());
        m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    std::filesystem::path m_root;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

}
