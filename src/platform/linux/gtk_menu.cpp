/*
 * Turns the platform menu model into GTK menus and pops one up at the pointer. fill walks the
 * model recursively, making one widget per item and a nested GtkMenu for each submenu's children.
 * Action and check items get an Activation record, holding the item id and the shared handler, on
 * their activate signal. GLib deletes that record when the connection's closure is destroyed. One
 * menu tree shares a single copy of the handler, which lives until the last such record goes.
 */
#include "platform/linux/gtk_menu.h"

#include <gdk/gdkx.h>
#include <memory>

namespace qm::platform::linux_shell {

namespace {

// Per-item data for the activate signal: the id to report, and a shared handle to the one handler
// copy made for the whole tree.
struct Activation {
    std::string id;
    std::shared_ptr<MenuHandler> handler;
};

void on_activate(GtkMenuItem*, gpointer data)
{
    auto* activation = static_cast<Activation*>(data);
    // An empty std::function is skipped, because calling it would throw.
    if (*activation->handler)
        (*activation->handler)(activation->id);
}

// Given as the connection's destroy notify, so each Activation is freed when GLib destroys the
// closure of its signal connection.
void delete_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

void fill(GtkMenuShell* shell, const Menu& menu, const std::shared_ptr<MenuHandler>& handler)
{
    for (auto& item : menu) {
        GtkWidget* widget = nullptr;
        switch (item.kind) {
        case MenuItem::Kind::Separator:
            widget = gtk_separator_menu_item_new();
            break;
        case MenuItem::Kind::Submenu: {
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            GtkWidget* submenu = gtk_menu_new();
            fill(GTK_MENU_SHELL(submenu), item.children, handler);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
            break;
        }
        case MenuItem::Kind::Check:
            widget = gtk_check_menu_item_new_with_label(item.text.c_str());
            // Set before the handler is connected, so that building the menu chooses nothing.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
            break;
        case MenuItem::Kind::Action:
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            break;
        }
        gtk_widget_set_sensitive(widget, item.enabled);
        if (item.kind == MenuItem::Kind::Action || item.kind == MenuItem::Kind::Check) {
            g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate),
                new Activation { item.id, handler }, delete_activation, GConnectFlags(0));
        }
        gtk_widget_show(widget);
        gtk_menu_shell_append(shell, widget);
    }
}

}

GtkWidget* build_gtk_menu(const Menu& menu, const MenuHandler& handler)
{
    GtkWidget* widget = gtk_menu_new();
    // The handler is copied once into shared ownership, so every item's Activation can outlive
    // this call and the caller's handler.
    fill(GTK_MENU_SHELL(widget), menu, std::make_shared<MenuHandler>(handler));
    gtk_widget_show(widget);
    return widget;
}

GObjectPtr<GtkWidget> popup_at_pointer(
    GdkWindow* window, const Menu& menu, const MenuHandler& handler)
{
    auto* pointer
        = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    gint x = 0;
    gint y = 0;
    // The pointer position is relative to the window. It becomes a 1x1 anchor rectangle, so the
    // menu's top-left corner sits under the pointer.
    gdk_window_get_device_position(window, pointer, &x, &y, nullptr);

    auto popup = adopt_floating(build_gtk_menu(menu, handler));
    // GTK wants a triggering event with a real time to grab the pointer for the menu.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // The event gets its own reference to the window, because freeing the event releases the
    // window it names.
    trigger->button.window = GDK_WINDOW(g_object_ref(window));
    trigger->button.time = gdk_x11_get_server_time(window);
    // Button 3 makes the synthetic trigger a right-button press.
    trigger->button.button = 3;
    gdk_event_set_device(trigger, pointer);
    GdkRectangle under_pointer { x, y, 1, 1 };
    gtk_menu_popup_at_rect(GTK_MENU(popup.get()), window, &under_pointer, GDK_GRAVITY_NORTH_WEST,
        GDK_GRAVITY_NORTH_WEST, trigger);
    // The menu has already popped up by this point, so freeing the trigger does not end it. The
    // returned pointer is what keeps the menu alive.
    gdk_event_free(trigger);
    return popup;
}

}
