// quillfen-toolbox: the desktop program.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/system_info.hpp"
#include "gtk/gtk_app.hpp"
#include "gtk/startup_environment.hpp"
#include "shell/app_main.hpp"
#include "update/repository_page.hpp"

namespace {

constexpr const char* k_usage =
    "usage: quillfen-toolbox [--help] [--version] [--automation]\n"
    "\n"
    "Starts 砚禾工具箱 (Quillfen Toolbox), or shows the window of the one already running.\n"
    "\n"
    "options:\n"
    "  --help        print this help and exit\n"
    "  --version     print the program's name and version and exit\n"
    "  --automation  let WebKit's WebDriver drive the window (for tests)\n";

}  // namespace

int main(int argc, char** argv) {
    quillfen::gtk::GtkOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::fputs(k_usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("quillfen-toolbox %s\n", quillfen::APP_VERSION);
            return 0;
        }
        if (arg == "--automation") {
            options.automation = true;
        } else {
            std::fprintf(stderr, "quillfen-toolbox: unknown option: %s\n%s", arg.c_str(), k_usage);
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
