// Page calls with random names and random argument objects, through the real
// path of a call on the headless platform (the bridge engine every transport
// uses): the origin and permission checks, the dispatcher, the argument
// decoding and the bodies of every command and
// service command that touches no file of the user's (settings, window, tray,
// shortcut, auto-start, dialog and shell commands, in a temporary config
// folder). The file tools and the network commands only have their arguments
// decoded: their bodies would act on random paths or wait on the network.
//
// Every call must be answered exactly once, never with the internal-error
// text (that is our code throwing), and afterwards the held settings record
// and the settings file must agree.
//
// The seeds (corpus/commands) are everyday calls in this encoding: the
// settings saved and read, the shortcut registered both ways, window and
// tray operations, auto-start on and off, a dialog and the opener, file-tool
// arguments, and names that are unknown or refused.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/answer_task.hpp"
#include "bridge/engine.hpp"
#include "bridge/runtime.hpp"
#include "context/app_context.hpp"
#include "context/permissions.hpp"
#include "core/app_state.hpp"
#include "core/sys_io.hpp"
#include "headless/headless_app.hpp"
#include "shell/commands.hpp"
#include "shell/startup.hpp"

using namespace quillfen;

namespace {

std::shared_ptr<headless::HeadlessApp> g_app;
std::shared_ptr<AppState> g_state;
std::string g_config;
std::vector<std::string> g_names;
// The program's own command handler, as its start-up hands it to the bridge.
const AppBuilder::CommandHandler g_handler = [](Invocation&& inv) { return dispatch_command(std::move(inv)); };

const char* const kKeys[] = {
    "shortcut", "settings", "enabled", "files", "path", "label", "value", "x", "y", "options", "multiple",
    "directory", "title", "defaultPath", "filters", "name", "extensions", "id", "tooltip", "menu", "text",
    "separator", "icon", "asTemplate", "onLeft", "visible", "shortcuts", "program", "args", "minimize_to_tray",
    "auto_launch", "close_action", "global_shortcut", "proxy", "feedbackType", "description", "email",
    "includeSystemInfo", "filePath", "outputDir", "chunkSize", "filePaths", "outputPath", "format", "archivePath",
    "targetFormat", "password", "algorithm", "original_path", "new_name"};

const char* const kTexts[] = {
    "close", "minimize", "Alt+Space", "Ctrl+Shift+K", "F5", "Ctrl+-", "Ctrl++", "main", "tray-1", "show", "quit",
    "https://example.org/x", "mailto:a", "tel:1", "http://\n", "file:///etc/passwd", "", " ",
    "http://alice:pw@127.0.0.1:9", "zip", "AES-256-GCM", "\xE7\xA0\x9A\xE7\xA6\xBE"};

// The fuzzed call names: ours, the framework's services (allowed or not),
// and names that are neither.
const char* const kOtherNames[] = {"plugin:window|set_size", "plugin:dialog|message", "plugin:opener|open_url",
                                   "plugin:event|listen", "plugin:", "plugin:|", "plugin:window", "Open_file",
                                   "get_app_setting"};

bool decode_only(CommandId id) {
    switch (id) {
        case CommandId::rename_files:
        case CommandId::compress_files:
        case CommandId::extract_archive:
        case CommandId::convert_files:
        case CommandId::open_file:
        case CommandId::split_file:
        case CommandId::merge_files:
        case CommandId::encrypt_files:
        case CommandId::decrypt_files:
        case CommandId::analyze_file:
        case CommandId::check_for_updates:
        case CommandId::submit_feedback: return true;
        default: return false;
    }
}

std::string random_text(FuzzedDataProvider& p) {
    switch (p.ConsumeIntegralInRange(0, 3)) {
        case 0: return p.PickValueInArray(kTexts);
        case 1: return std::string(p.ConsumeIntegralInRange<std::size_t>(0, 40000), 'a');
        // A page can only send valid UTF-8 text: its bridge carries JSON.
        default: return sys::lossy_utf8(p.ConsumeRandomLengthString(64));
    }
}

Json random_value(FuzzedDataProvider& p, int depth) {
    switch (p.ConsumeIntegralInRange(0, depth > 4 ? 6 : 9)) {
        case 0: return nullptr;
        case 1: return p.ConsumeBool();
        case 2: return p.ConsumeIntegral<std::int64_t>();
        case 3: return p.ConsumeIntegral<std::uint64_t>();
        case 4: {
            const double d = p.ConsumeFloatingPoint<double>();
            return d == d ? Json(d) : Json(nullptr);  // JSON has no NaN
        }
        case 5:
        case 6: return random_text(p);
        case 7: {
            Json a = Json::array();
            for (int n = p.ConsumeIntegralInRange(0, 4); n > 0; --n) a.push_back(random_value(p, depth + 1));
            return a;
        }
        default: {
            Json o = Json::object();
            for (int n = p.ConsumeIntegralInRange(0, 5); n > 0; --n) {
                o[p.ConsumeBool() ? std::string(p.PickValueInArray(kKeys)) : random_text(p)] =
                    random_value(p, depth + 1);
            }
            return o;
        }
    }
}

Payload random_payload(FuzzedDataProvider& p) {
    const int shape = p.ConsumeIntegralInRange(0, 15);
    if (shape == 0) return Payload::from_bytes(p.ConsumeRandomLengthString(32));
    if (shape == 1) return Payload::from_json(random_value(p, 0));
    Json o = Json::object();
    for (int n = p.ConsumeIntegralInRange(0, 6); n > 0; --n) o[p.PickValueInArray(kKeys)] = random_value(p, 1);
    return Payload::from_json(std::move(o));
}

std::string random_name(FuzzedDataProvider& p) {
    if (p.ConsumeIntegralInRange(0, 15) == 0) return p.ConsumeRandomLengthString(30);
    return g_names[p.ConsumeIntegralInRange<std::size_t>(0, g_names.size() - 1)];
}

void die(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_commands: %s: %s\n", what, detail.substr(0, 300).c_str());
    std::abort();
}

// The settings file as a record, or none when there is no file.
std::optional<AppSettings> file_record(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    auto text = read_settings_file(path);
    if (!text) die("settings file unreadable", text.error());
    auto record = parse_app_settings_text(*text);
    if (!record) die("settings file undecodable", record.error());
    return *record;
}

struct Call {
    std::string name;
    std::atomic<int> answers{0};
    std::string error;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char home[] = "/tmp/quillfen-fuzz-XXXXXX";
    if (!::mkdtemp(home)) std::abort();
    g_config = std::string(home) + "/config";
    std::filesystem::create_directories(g_config);
    ::setenv("HOME", home, 1);
    ::setenv("XDG_CONFIG_HOME", g_config.c_str(), 1);
    // The backend's lines would drown the fuzzer's own.
    std::freopen("/dev/null", "w", stdout);

#define QUILLFEN_FUZZ_NAME(name) g_names.push_back(#name);
    QUILLFEN_COMMANDS(QUILLFEN_FUZZ_NAME)
#undef QUILLFEN_FUZZ_NAME
    for (const auto& name : context::allowed_service_commands()) g_names.push_back(name);
    for (const char* name : kOtherNames) g_names.push_back(name);

    g_app = std::make_shared<headless::HeadlessApp>([](const Json&) {});
    g_state = std::make_shared<AppState>(std::nullopt);
    g_app->state().manage(g_state);
    runtime::start(4);
    g_app->create_main_window();
    if (!setup_app(g_app, std::nullopt)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider p(data, size);
    // Each input starts from no record and no file.
    const std::string settings_path = g_config + "/quillfen/settings.json";
    g_state->update([](std::optional<AppSettings>& held) { held.reset(); });
    std::error_code ec;
    std::filesystem::remove(settings_path, ec);

    // A few calls sent back to back, as the page does, then waited for.
    std::vector<std::unique_ptr<Call>> calls;
    auto answered = std::make_shared<std::atomic<std::size_t>>(0);
    for (int n = p.ConsumeIntegralInRange(1, 4); n > 0 && p.remaining_bytes() > 0; --n) {
        const std::string name = random_name(p);
        Payload payload = random_payload(p);
        const CommandId id = match_command(name);
        if (id != CommandId::none && decode_only(id)) {
            auto decoded = decode_command_args(id, Args(name, payload));
            if (!decoded && decoded.error().rfind("invalid args `", 0) != 0) die("decoding error", decoded.error());
            continue;
        }
        auto& call = *calls.emplace_back(std::make_unique<Call>());
        call.name = name;
        Invocation inv;
        inv.command = name;
        inv.payload = std::move(payload);
        inv.app = g_app;
        inv.window = g_app->get_window(context::k_main_window_label);
        inv.answer = AnswerChannel([&call, answered](CommandResult result) {
            if (!result) call.error = result.error();
            call.answers.fetch_add(1);
            answered->fetch_add(1);
            g_app->wake();
        });
        run_call(std::move(inv), context::CallOrigin::local, g_handler);
    }
    if (calls.empty()) return 0;
    g_app->run_loop([&] { return answered->load() == calls.size(); });

    for (const auto& call : calls) {
        if (call->answers.load() != 1) die("answered more than once", call->name);
        if (call->error == internal_error_text(call->name)) die("a body threw", call->name);
    }
    // Record and file agree: both absent, or the same record.
    const auto held = g_state->snapshot();
    const auto in_file = file_record(settings_path);
    if (held != in_file) die("record and file differ", in_file ? "file present" : "no file");
    return 0;
}
