#include "shell/app_main.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "core/app_state.hpp"
#include "core/diag.hpp"
#include "shell/commands.hpp"
#include "shell/startup.hpp"

namespace quillfen {
namespace {

constexpr std::size_t k_context_stack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& line) {
    diag_err(line);
    std::fflush(nullptr);
    std::_Exit(101);
}

struct ContextJob {
    const context::AssetTable* assets;
    const unsigned char* icon;
    std::optional<context::AppContext> result;
    std::string panic;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result = context::build_app_context(job->assets, job->icon);
    } catch (const std::exception& e) {
        job->panic = e.what();
    } catch (...) {
        job->panic = "unknown failure";
    }
    return nullptr;
}

// Builds the context on a new thread with an 8 MiB stack and waits for it.
context::AppContext build_context_on_own_thread(const context::AssetTable* assets, const unsigned char* icon) {
    ContextJob job{assets, icon, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, k_context_stack);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (err != 0) fatal("unable to create thread with 8MiB stack: " + std::string(std::strerror(err)));
    pthread_join(thread, nullptr);
    if (!job.result) fatal("the generated application context panicked during its creation: " + job.panic);
    return std::move(*job.result);
}

}  // namespace

int app_main(std::unique_ptr<AppBuilder> builder, const context::AssetTable* assets,
             const unsigned char* icon_rgba) {
    // 1. The settings file, or no record.
    std::optional<AppSettings> settings = read_settings_at_start();
    // 2. The setup step's own copy.
    std::optional<AppSettings> setup_copy = settings;
    // 3. (`builder` comes with the framework's defaults.)
    // 4. Managed state.
    builder->state().manage(std::make_shared<AppState>(std::move(settings)));
    // 5. The setup step; its failure ends the application.
    builder->setup([copy = std::move(setup_copy)](const std::shared_ptr<platform::AppHandle>& app) {
        if (auto r = setup_app(app, copy); !r) fatal("Failed to setup app: " + r.error());
    });
    // 6. Native services, in this order.
    for (const char* service : {"dialog", "shell", "opener", "global-shortcut"}) builder->add_service(service);
    // 7. The application commands.
    builder->invoke_handler([](Invocation&& inv) { return dispatch_command(std::move(inv)); });
    // 8. The context, on its own thread.
    context::AppContext ctx = build_context_on_own_thread(assets, icon_rgba);
    // 9. The event loop.
    auto code = builder->run(std::move(ctx));
    if (!code) fatal("error while running application: " + code.error());
    return *code;
}

}  // namespace quillfen
