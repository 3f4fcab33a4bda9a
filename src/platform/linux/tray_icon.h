#pragma once

// The tray icons: AppIndicator items with their menus, and the icon files the tray host reads.
// Main thread.

#include "platform/shell.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace qm::platform::linux_shell {

class TrayIcons {
public:
    explicit TrayIcons(std::string product_name);
    // Takes the icon files away with it.
    ~TrayIcons();
    TrayIcons(const TrayIcons&) = delete;
    TrayIcons& operator=(const TrayIcons&) = delete;

    Result<void> create(TraySpec);
    Result<void> set_menu(std::string_view tray_id, const Menu&);

private:
    class Icon;

    Result<std::string> write_icon_file(
        const std::string& tray_id, std::vector<std::uint8_t>& rgba);

    std::string m_product_name;
    std::map<std::string, std::unique_ptr<Icon>, std::less<>> m_icons;
    std::string m_icon_folder;
    bool m_said_no_host { false };
};

}
