/*
 * Adapts a HeadlessApp to the AppBuilder that start-up drives. The builder only records the setup
 * step and the command handler. run then starts the runtime and creates the main window. It queues
 * the setup step onto the app's loop, hands the handler to the transport's start callback, and
 * runs the loop until the transport's done predicate holds.
 */
#include "headless/headless_app_builder.hpp"

#include "bridge/runtime.hpp"

namespace quillfen::headless {
using platform::StateRegistry;

namespace {

class HeadlessAppBuilder : public AppBuilder {
public:
    HeadlessAppBuilder(std::shared_ptr<HeadlessApp> app, HeadlessTransport transport)
        : app_(std::move(app)), transport_(std::move(transport)) {}

    StateRegistry& state() override { return app_->state(); }
    void setup(SetupStep step) override { setup_ = std::move(step); }
    // The built-in service groups are always in the bridge's table; there are
    // no page scripts to add without a page.
    void add_service(const std::string&) override {}
    void invoke_handler(CommandHandler handler) override { handler_ = std::move(handler); }

    Result<int> run(context::AppContext) override {
        runtime::start();
        app_->create_main_window();
        // The step and app are captured by value, so the queued task keeps them alive after run
        // returns.
        if (transport_.run_setup && setup_) app_->post([app = app_, step = setup_] { step(app); });
        if (transport_.start) transport_.start(app_, handler_);
        app_->run_loop(transport_.done);
        // An app that never set an exit code exits with 0.
        return app_->exit_code().value_or(0);
    }

private:
    std::shared_ptr<HeadlessApp> app_;
    HeadlessTransport transport_;
    SetupStep setup_;
    CommandHandler handler_;
};

}  // namespace

std::unique_ptr<AppBuilder> make_headless_app_builder(std::shared_ptr<HeadlessApp> app, HeadlessTransport transport) {
    return std::make_unique<HeadlessAppBuilder>(std::move(app), std::move(transport));
}

}  // namespace quillfen::headless
