// quillfen-toolbox: the desktop program.
//   --automation   lets WebKit's WebDriver drive the main window (for tests)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gtk/gtk_app.hpp"
#include "gtk/startup_environment.hpp"
#include "shell/app_main.hpp"
#include "update/repository_page.hpp"

int main(int argc, char** argv) {
    quillfen::gtk::GtkOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--automation") {
            options.automation = true;
        } else {
            std::fprintf(stderr, "usage: quillfen-toolbox [--automation]\n");
            return 2;
        }
    }
    // Before anything that could start a thread: the environment is set
    // here once and never changed after (see startup_environment.hpp).
    quillfen::gtk::set_startup_switches(quillfen::gtk::startup_switches(options.automation));
    options.repository_page =
        quillfen::repository_page_url(quillfen::load_installation_settings()).value_or(std::string());
    const int code = quillfen::app_main(quillfen::gtk::make_gtk_app_builder(options),
                                          &quillfen::context::embedded_assets(), quillfen::context::k_default_icon_rgba);
    std::fflush(nullptr);
    // Detached workers may still hold the pool; end without running
    // destructors under them.
    std::_Exit(code);
}
