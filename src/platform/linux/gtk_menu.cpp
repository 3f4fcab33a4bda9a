#include "platform/linux/gtk_menu.h"

#include <memory>

namespace qm::platform::linux_shell {

namespace {

struct Activation {
    std::string id;
    std::shared_ptr<MenuHandler> handler;
};

void on_activate(GtkMenuItem*, gpointer data)
{
    auto* activation = static_cast<Activation*>(data);
    if (*activation->handler)
        (*activation->handler)(activation->id);
}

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
    fill(GTK_MENU_SHELL(widget), menu, std::make_shared<MenuHandler>(handler));
    gtk_widget_show(widget);
    return widget;
}

}
