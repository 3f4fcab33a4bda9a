#include "platform/linux/tray_icon.h"

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/gtk_menu.h"

#include <cstdio>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <utility>

namespace qm::platform::linux_shell {

namespace {

constexpr std::string_view watcher_name = "org.kde.StatusNotifierWatcher";

bool tray_host_present()
{
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* answer
        = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", watcher_name.data()),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!answer) {
        g_clear_error(&error);
        return false;
    }
    gboolean present = FALSE;
    g_variant_get(answer, "(b)", &present);
    g_variant_unref(answer);
    return present;
}

// Without a tray host AppIndicator falls back to a GtkStatusIcon, which crashes inside the library
// when the icon comes from a theme path; desktops without a host simply get no icon.
void disable_status_icon_fallback()
{
    static bool done = false;
    if (std::exchange(done, true))
        return;
    auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    klass->fallback = nullptr;
    klass->unfallback = nullptr;
}

std::string take_message(GError* error)
{
    std::string message = error->message;
    g_error_free(error);
    return message;
}

}

// AppIndicator tries to register with the tray host again only when its menu changes, and not at
// all once it began without a bus connection, which on a loaded machine it sometimes does (GLib's
// critical "g_dbus_proxy_new: assertion ... failed"): the icon never shows. So the icon looks a
// while after each start and makes the indicator anew while a host is there and it has not
// registered. The one it gives up stays on the bus at its path, so each new one takes an id of its
// own.
class TrayIcons::Icon {
public:
    Icon(std::string name, std::string icon_name, std::string icon_folder, std::string title,
        MenuHandler handler, const Menu& menu)
        : m_handler(std::move(handler))
        , m_name(std::move(name))
        , m_icon_name(std::move(icon_name))
        , m_icon_folder(std::move(icon_folder))
        , m_title(std::move(title))
    {
        m_menu = adopt_floating(build_gtk_menu(menu, m_handler));
        make_indicator();
        m_check_source = g_timeout_add_seconds(check_seconds, on_check, this);
    }

    ~Icon()
    {
        if (m_check_source)
            g_source_remove(m_check_source);
        if (m_indicator)
            g_signal_handlers_disconnect_by_data(m_indicator.get(), this);
    }

    Icon(const Icon&) = delete;
    Icon& operator=(const Icon&) = delete;

    void set_menu(const Menu& menu)
    {
        auto fresh = adopt_floating(build_gtk_menu(menu, m_handler));
        app_indicator_set_menu(m_indicator.get(), GTK_MENU(fresh.get()));
        m_menu = std::move(fresh);
    }

private:
    static constexpr guint check_seconds = 15;
    static constexpr int most_checks = 8;

    void make_indicator()
    {
        if (m_indicator) {
            // Its registration may still be under way: should it end, the host hides a passive
            // item.
            g_signal_handlers_disconnect_by_data(m_indicator.get(), this);
            app_indicator_set_status(m_indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
        }
        auto id = m_made++ ? m_name + "-" + std::to_string(m_made) : m_name;
        m_indicator.reset(app_indicator_new(
            id.c_str(), m_icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
        // Once registered, the indicator registers again by itself when the host comes back.
        g_signal_connect(m_indicator.get(), APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
            G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                if (connected)
                    static_cast<Icon*>(self)->m_registered = true;
            }),
            this);
        if (!m_icon_folder.empty())
            app_indicator_set_icon_theme_path(m_indicator.get(), m_icon_folder.c_str());
        app_indicator_set_title(m_indicator.get(), m_title.c_str());
        app_indicator_set_menu(m_indicator.get(), GTK_MENU(m_menu.get()));
        app_indicator_set_status(m_indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    }

    static gboolean on_check(gpointer data)
    {
        auto* self = static_cast<Icon*>(data);
        if (self->m_registered || ++self->m_checks > most_checks) {
            self->m_check_source = 0;
            return G_SOURCE_REMOVE;
        }
        if (tray_host_present()) {
            std::fprintf(stderr,
                "[tray] the tray icon has not registered with the tray host; registering it "
                "anew\n");
            self->make_indicator();
        }
        return G_SOURCE_CONTINUE;
    }

    MenuHandler m_handler;
    std::string m_name;
    std::string m_icon_name;
    std::string m_icon_folder;
    std::string m_title;
    GObjectPtr<GtkWidget> m_menu;
    GObjectPtr<AppIndicator> m_indicator;
    bool m_registered { false };
    int m_checks { 0 };
    int m_made { 0 };
    guint m_check_source { 0 };
};

TrayIcons::TrayIcons(std::string product_name)
    : m_product_name(std::move(product_name))
{
}

TrayIcons::~TrayIcons()
{
    if (m_icon_folder.empty())
        return;
    for (auto& [id, icon] : m_icons)
        g_remove((m_icon_folder + "/quillmoss-" + id + ".png").c_str());
    g_rmdir(m_icon_folder.c_str());
}

Result<std::string> TrayIcons::write_icon_file(
    const std::string& tray_id, std::vector<std::uint8_t>& rgba)
{
    // The tray host reads the icon from a file: write it once, where only we look.
    if (m_icon_folder.empty()) {
        GError* error = nullptr;
        char* folder = g_dir_make_tmp("quillmoss-XXXXXX", &error);
        if (!folder)
            return Error("cannot make a folder for the tray icon: " + take_message(error));
        m_icon_folder = folder;
        g_free(folder);
    }
    auto icon_name = "quillmoss-" + tray_id;
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
        rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr));
    GError* error = nullptr;
    auto path = m_icon_folder + "/" + icon_name + ".png";
    if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr))
        return Error("cannot write the tray icon: " + take_message(error));
    return icon_name;
}

Result<void> TrayIcons::create(TraySpec spec)
{
    if (spec.id.empty())
        return Error("a tray icon needs an id");
    if (m_icons.contains(spec.id))
        return Error("a tray icon with the id " + spec.id + " already exists");
    if (!spec.icon_rgba.empty() && spec.icon_rgba.size() != 32 * 32 * 4)
        return Error("the tray icon must be 32 x 32 RGBA pixels");

    std::string icon_name = "application-x-executable";
    if (!spec.icon_rgba.empty())
        icon_name = TRY(write_icon_file(spec.id, spec.icon_rgba));

    disable_status_icon_fallback();
    m_icons.emplace(spec.id,
        std::make_unique<Icon>("quillmoss-" + spec.id, icon_name, m_icon_folder, spec.tooltip,
            std::move(spec.on_menu_item), spec.menu));

    // Stock GNOME has no tray host: the pet runs on without the icon. AppIndicator registers by
    // itself should a host appear later.
    if (!m_said_no_host && !tray_host_present()) {
        m_said_no_host = true;
        std::fprintf(stderr,
            "%s: no tray host is running (no StatusNotifierWatcher); the tray icon is absent\n",
            m_product_name.c_str());
    }
    return ok();
}

Result<void> TrayIcons::set_menu(std::string_view tray_id, const Menu& menu)
{
    auto found = m_icons.find(tray_id);
    if (found == m_icons.end())
        return Error("no tray icon with the id " + std::string(tray_id));
    found->second->set_menu(menu);
    return ok();
}

}
