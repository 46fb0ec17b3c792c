// quillfen-bridge: the program's own start-up (`app_main`) on the headless
// platform, spoken to with JSON lines. Requests come on
// standard input, answers and platform events leave on standard output in the
// order they are ready; the backend's diagnostic lines go to standard error.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/engine.hpp"
#include "context/app_context.hpp"
#include "core/diag.hpp"
#include "core/json_reader.hpp"
#include "headless/headless_app_builder.hpp"
#include "platform/process.hpp"
#include "shell/app_main.hpp"
#include "tools/harness_injections.hpp"

using namespace quillfen;

namespace {

std::mutex g_out_lock;

void write_json_line(const Json& value) {
    std::string line = to_compact_text(value);
    line.push_back('\n');
    std::lock_guard guard(g_out_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

Json answer_line(const Json& id, const CommandResult& result) {
    Json out = Json::object();
    out["id"] = id;
    return encode_answer(result, std::move(out));
}

struct Harness {
    std::shared_ptr<headless::HeadlessApp> app;
    AppBuilder::CommandHandler handler;  // the application's commands, from start-up
    std::atomic<int> pending{0};
    bool input_done = false;

    void harness_error(const std::string& text) { write_json_line(answer_line(nullptr, fail("harness: " + text))); }

    void request(const Json& line) {
        const Json id = line.contains("id") ? line["id"] : Json(nullptr);
        if (!line["cmd"].is_string()) {
            harness_error("\"cmd\" must be a string");
            return;
        }
        Invocation inv;
        inv.command = line["cmd"].get<std::string>();
        if (line.contains("bytes")) {
            if (!line["bytes"].is_string()) {
                harness_error("\"bytes\" must be a string");
                return;
            }
            inv.payload = Payload::from_bytes(line["bytes"].get<std::string>());
        } else {
            inv.payload = Payload::from_json(line.contains("args") ? line["args"] : Json::object());
        }
        inv.app = app;
        inv.window = app->get_window(context::k_main_window_label);
        pending.fetch_add(1);
        inv.answer = AnswerChannel([this, id](CommandResult result) {
            write_json_line(answer_line(id, result));
            pending.fetch_sub(1);
            app->wake();
        });
        // The harness stands for the page of our own scheme.
        run_call(std::move(inv), context::CallOrigin::local, handler);
    }

    void line(const std::string& text) {
        if (app->exit_code()) return;  // the application is ending: no new work
        if (text.find_first_not_of(" \t\r") == std::string::npos) return;
        if (!json_nesting_within(text, 512)) {
            harness_error("line nested too deeply");
            return;
        }
        Json value = Json::parse(text, nullptr, false);
        if (value.is_discarded()) {
            harness_error("not a JSON line");
            return;
        }
        if (!value.is_object()) {
            harness_error("a line must be a JSON object");
            return;
        }
        if (value.contains("cmd")) {
            request(value);
        } else if (value.contains("inject")) {
            if (auto r = harness::inject(*app, value); !r) harness_error(r.error());
        } else {
            harness_error("neither a request nor an injection");
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    bool before_setup = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--before-setup") {
            before_setup = true;
        } else {
            std::fprintf(stderr, "usage: quillfen-bridge [--before-setup]\n");
            return 2;
        }
    }
    route_diag_out_to_stderr();
    // Converters inherit our standard output; here it carries the protocol,
    // so children write to standard error instead.
    platform::keep_children_off_protocol_streams(true);

    Harness h;
    h.app = std::make_shared<headless::HeadlessApp>([](const Json& event) { write_json_line(event); });
    headless::HeadlessTransport transport;
    transport.run_setup = !before_setup;
    transport.start = [&h](const std::shared_ptr<headless::HeadlessApp>&, AppBuilder::CommandHandler handler) {
        h.handler = std::move(handler);
        std::thread reader([&h] {
            std::string text;
            while (std::getline(std::cin, text)) {
                h.app->post([&h, text] { h.line(text); });
                harness::pace_input(*h.app);
            }
            h.app->post([&h] { h.input_done = true; });
        });
        reader.detach();
    };
    transport.done = [&h] { return (h.input_done || h.app->exit_code()) && h.pending.load() == 0; };
    const int code = app_main(headless::make_headless_app_builder(h.app, std::move(transport)), nullptr, nullptr);
    std::fflush(nullptr);
    // Detached workers and the reader may still be blocked; end without
    // running destructors under them.
    std::_Exit(code);
}
