// The tray menu until its full form arrives: the status line and the quit
// item. Replaced as a whole by the tray-menu module.
#include <utility>

#include "shell/main.h"
#include "shell/i18n.h"
#include "shell/menu_icons.h"
#include "shell/tray.h"

namespace vellora::tray {

Result<platform::Menu> build_menu(const platform::AppHandle&, std::string_view language) {
  auto status = platform::MenuItemHandle::create("status", status_line(language), /*enabled=*/false);
  {
    auto stored = status_item().lock();
    *stored = status;
  }
  platform::Menu menu;
  menu.items.push_back(platform::MenuItem::live(status));
  menu.items.push_back(platform::Separator{});
  menu.items.push_back(platform::MenuItem{.id = "quit",
                                          .text = i18n::menu(language, "quit"),
                                          .icon = menu_icons::image(menu_icons::kQuit, DARK_MENU_BAR.load())});
  return menu;
}

Result<platform::Submenu> build_models_menu(const platform::AppHandle&, std::string_view language) {
  return platform::Submenu{.text = i18n::menu(language, "models")};
}

void handle_menu(const platform::AppHandle& app, const std::string& id) {
  if (id == "quit") graceful_quit(app);
}

void show_window(const platform::AppHandle& app) {
  if (auto window = app.get_window("main")) {
    (void)window->show();
    (void)window->set_focus();
  }
}

}  // namespace vellora::tray
