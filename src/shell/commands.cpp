/*
 * Routes each named call from the page to its body. match_command finds the call's id from its
 * name; dispatch_command stamps a call number and hands the call to one of three deliveries; run
 * decodes the payload with the row's decode function before calling the row's body. The table
 * k_commands holds one row per command and is indexed directly by id, so its order must follow the
 * enum, which a static_assert checks against k_names at compile time. Bodies turn the tool
 * functions' Results into answers, mostly through null_or_error, and take the handle, window or
 * managed state from the invocation when they need them.
 */
#include "shell/commands.hpp"

#include <array>
#include <cstring>

#include "bridge/answer_task.hpp"
#include "core/app_state.hpp"
#include "core/system_info.hpp"
#include "file_tools/crypt.hpp"
#include "file_tools/file_tools.hpp"
#include "shell/app_handle.hpp"
#include "shell/auto_start.hpp"
#include "shell/settings_commands.hpp"
#include "shell/shortcut.hpp"
#include "shell/window_commands.hpp"
#include "update/feedback.hpp"
#include "update/update_check.hpp"

namespace quillfen {
namespace {

using namespace cmd_args;

// One string per command, spelled exactly as its enumerator by the stringizing macro, in enum
// order. The array's size is the value of CommandId::none, so none comes after every real command
// and has no name.
constexpr std::array<std::string_view, static_cast<std::size_t>(CommandId::none)> k_names = {
#define QUILLFEN_COMMAND_NAME(name) #name,
    QUILLFEN_COMMANDS(QUILLFEN_COMMAND_NAME)
#undef QUILLFEN_COMMAND_NAME
};

// How a call reaches its body: answered on the spot; on a task that carries
// only the name and the answer (commands that read nothing of the call); or on
// a task that carries the whole call.
enum class Delivery { at_once, bare_task, task };

// A row of the dispatch table: decode turns the payload into the command's CommandArgs
// alternative, and body runs on the thread that delivery and lane select.
struct Command {
    CommandId id;
    Delivery delivery;
    // Handed to answer_from_task; never used by the at_once row, which makes no task.
    TaskLane lane;
    Result<CommandArgs> (*decode)(const Args&);
    // Receives what decode from the same row produced, so the std::get inside each body finds its
    // alternative only as long as a row's two functions agree.
    CommandResult (*body)(CommandArgs&, Invocation&);
};

// Returns the failed accessor's error from the decode lambda, otherwise moves the value into var;
// it is undefined again right after the table.
#define TRY_ARG(var, expr)                                  \
    auto var##_result = (expr);                             \
    if (!var##_result) return fail(var##_result.error());   \
    auto var = std::move(*var##_result)

// Decoder for rows whose body reads no key.
Result<CommandArgs> no_args(const Args&) { return NoKeyedArgs{}; }

// Fetches the AppState that app_main registers as managed state. A call without an application
// handle fails the same way as one whose state is missing, and the error text names the command.
Result<std::shared_ptr<AppState>> managed_state(const Invocation& inv) {
    std::shared_ptr<AppState> state = inv.app ? inv.app->lookup_managed_state<AppState>() : nullptr;
    if (!state) {
        return fail("command " + inv.command + " needs the managed state `state`, which is not registered");
    }
    return state;
}

// Answer for window commands when the invocation lacks the window, or lacks the application handle
// that some of those bodies also need.
constexpr const char* k_window_gone = "the calling window is gone";

// One row per command, in the order of their ids.
constexpr Command k_commands[] = {
    {CommandId::open_file, Delivery::task, TaskLane::workers,
     [](const Args& a) -> Result<CommandArgs> {
         TRY_ARG(path, a.text("path"));
         return OpenFile{std::move(path)};
     },
     [](CommandArgs& args, Invocation& inv) -> CommandResult {
         if (!inv.app) return fail("command open_file needs the application handle");
         return null_or_error(open_file(*inv.app, std::get<OpenFile>(args).path));
     }},
    {CommandId::split_file, Delivery::task, TaskLane::workers,
     [](const Args& a) -> Result<CommandArgs> {
         TRY_ARG(file_path, a.text("filePath"));
         TRY_ARG(output_dir, a.text("outputDir"));
         TRY_ARG(chunk_size, a.u64("chunkSize"));
         return SplitFile{std::move(file_path), std::move(output_dir), chunk_size};
     },
     [](CommandArgs& args, Invocation&) -> CommandResult {
         auto& a = std::get<SplitFile>(args);
         return null_or_error(split_file(a.file_path, a.output_dir, a.chunk_size));
     }},
    {CommandId::hide_window, Delivery::task, TaskLane::workers, no_args,
     [](CommandArgs&, Invocation& inv) -> CommandResult {
         // hide_window and close_window need both the window and the handle; minimize_window needs
         // only the window.
         if (!inv.window || !inv.app) return fail(k_window_gone);
         return null_or_error(hide_window(*inv.window, *inv.app));
     }},
    {CommandId::merge_files, Delivery::task, TaskLane::workers,
     [](const Args& a) -> Result<CommandArgs> {
         TRY_ARG(file_paths, a.texts("filePaths"));
         TRY_ARG(output_path, a.text("outputPath"));
         return MergeFiles{std::move(file_paths), std::move(output_path)};
     },
     [](CommandArgs& args, Invocation&) -> CommandResult {
         auto& a = std::get<MergeFiles>(args);
         return null_or_error(merge_files(a.file_paths, a.output_path));
     }},
    {CommandId::close_window, Delivery::task, TaskLane::workers, no_args,
     [](CommandArgs&, Invocation& inv) -> CommandResult {
         if (!inv.window || !inv.app) return fail(k_window_gone);
         return null_or_error(close_window(*inv.window, *inv.app));
     }},
    {CommandId::rename_files, Delivery::task, TaskLane::workers,
     [](const Args& a) -> Result<CommandArgs> {
         TRY_ARG(files, a.items("files", parse_rename_item));
         return RenameFiles{std::move(files)};
     },
     [](CommandArgs& args, Invocation&) -> CommandResult {
         return null_or_error(rename_files(std::get<RenameFiles>(args).files));
     }},
    {CommandId::analyze_file, Delivery::task, TaskLane::workers,
     [](const Args& a) -> Result<CommandArgs> {
         TRY_ARG(file_path, a.text("filePath"));
         return AnalyzeFile{std::move(file_path)};
     },
     [](CommandArgs& args, Invocation&) -> CommandResult {
         // Returned as is rather than through null_or_error, so the analysis value itself is the
         // answer.
         return analyze_file(std::get<AnalyzeFile>(args).file_path);
     }},
    {CommandId::convert_files, Delivery::task, TaskLane::workers,
     [](const Args& a) -> Result<CommandArgs> {
         TRY_ARG(files, a.texts("files"));
         TRY_ARG(target_format, a.text("targetFormat"));
         return ConvertFiles{std::move(files), std::move(target_format)};
     },
     [](CommandArgs& args, Invocation&) -> CommandResult {
         auto& a = std::get<ConvertFiles>(args);
         return null_or_error(convert_files(a.files, a.target_format));
     }},
    {CommandId::encrypt_files, Delivery::task, TaskLane::workers,
     [](const Args& a) -> Result<CommandArgs> {
         TRY_ARG(file_paths, a.texts("filePaths"));
         TRY_ARG(output_dir, a.text("outputDir"));
         TRY_ARG(password, a.text("password"));
         TRY_ARG(algorithm, a.text("algorithm"));
         return EncryptFiles{std::move(file_paths), std::move(output_dir), std::move(password), std::move(algorithm)};
     },
     [](CommandArgs& args, Invocation&) -> CommandResult {
         auto& a = std::get<EncryptFiles>(args);
         return null_or_error(encrypt_files(a.file_paths, a.output_dir, a.password, a.algorithm));
     }},
    {CommandId::decrypt_files, Delivery::task, TaskLane::workers,
     [](const Args& a) -> Result<CommandArgs> {
         TRY_ARG(file_paths, a.texts("filePaths"));
         TRY_ARG(output_dir, a.text("outputDir"));
         TRY_ARG(password, a.text("password"));
         return DecryptFiles{std::move(file_paths), std::move(output_dir), std::move(password)};
     },
     [](CommandArgs& args, Invocation&) -> CommandResult {
         auto& a = std::get<DecryptFiles>(args);
         return null_or_error(decrypt_files(a.file_paths, a.output_dir, a.password));
     }},
    {CommandId::compress_files, Delivery::task, TaskLane::workers,
     [](const Args& a) -> Result<CommandArgs> {
         TRY_ARG(files, a.texts("files"));
         TRY_ARG(output_path, a.text("outputPath"));
         TRY_ARG(format, a.text("format"));
         return CompressFiles{std::move(files), std::move(output_path), std::move(format)};
     },
     [](CommandArgs& args, Invocation&) -> CommandResult {
         auto& a = std::get<CompressFiles>(args);
         return null_or_error(compress_files(a.files, a.output_path, a.format));
     }},
    {CommandId::set_auto_start, Delivery::task, TaskLane::workers,
     [](const Args& a) -> Result<CommandArgs> {
         TRY_ARG(enabled, a.truth("enabled"));
         return SetAutoStart{enabled};
     },
     [](CommandArgs& args, Invocation&) -> CommandResult {
         return null_or_error(set_auto_start(std::get<SetAutoStart>(args).enabled));
     }},
    {CommandId::minimize_window, Delivery::task, TaskLane::workers, no_args,
     [](CommandArgs&, Invocation& inv) -> CommandResult {
         if (!inv.window) return fail(k_window_gone);
         return null_or_error(minimize_window(*inv.window));
     }},
    {CommandId::extract_archive, Delivery::task, TaskLane::workers,
     [](const Args& a) -> Result<CommandArgs> {
         TRY_ARG(archive_path, a.text("archivePath"));
         TRY_ARG(output_path, a.text("outputPath"));
         return ExtractArchive{std::move(archive_path), std::move(output_path)};
     },
     [](CommandArgs& args, Invocation&) -> CommandResult {
         auto& a = std::get<ExtractArchive>(args);
         return null_or_error(extract_archive(a.archive_path, a.output_path));
     }},
    {CommandId::get_system_info, Delivery::at_once, TaskLane::workers, no_args,
     [](CommandArgs&, Invocation&) -> CommandResult { return system_info_to_json(get_system_info()); }},
    {CommandId::submit_feedback, Delivery::task, TaskLane::waiting,
     [](const Args& a) -> Result<CommandArgs> {
         // Along with check_for_updates, the only row on TaskLane::waiting rather than workers.
         TRY_ARG(feedback_type, a.text("feedbackType"));
         TRY_ARG(title, a.text("title"));
         TRY_ARG(description, a.text("description"));
         TRY_ARG(email, a.optional_text("email"));
         TRY_ARG(include_system_info, a.truth("includeSystemInfo"));
         return SubmitFeedback{std::move(feedback_type), std::move(title), std::move(description), std::move(email),
                               include_system_info};
     },
     [](CommandArgs& args, Invocation&) -> CommandResult {
         auto& a = std::get<SubmitFeedback>(args);
         // The held proxy setting is read first; while APP_HANDLE is unset it fails, and the
         // feedback is not submitted.
         auto proxy = held_proxy_setting();
         if (!proxy) return fail(std::move(proxy.error()));
         return null_or_error(
             submit_feedback(FeedbackInput{a.feedback_type, a.title, a.description, a.email, a.include_system_info},
                             *proxy));
     }},
    {CommandId::get_app_settings, Delivery::task, TaskLane::workers, no_args,
     [](CommandArgs&, Invocation& inv) -> CommandResult {
         auto state = managed_state(inv);
         if (!state) return fail(state.error());
         // The double dereference unwraps the Result and then the shared_ptr, which managed_state
         // has already checked is not null.
         return get_app_settings(**state);
     }},
    {CommandId::check_auto_start, Delivery::bare_task, TaskLane::workers, no_args,
     [](CommandArgs&, Invocation&) -> CommandResult {
         // A bare_task row: its body reads nothing from the invocation, which reaches it stripped
         // down to its name and answer.
         auto on = check_auto_start();
         if (!on) return fail(std::move(on.error()));
         return Json(*on);
     }},
    {CommandId::check_for_updates, Delivery::task, TaskLane::waiting,
     [](const Args& a) -> Result<CommandArgs> {
         // testProxy may be absent; when present it selects the test path below.
         TRY_ARG(test_proxy, a.optional_text("testProxy"));
         return CheckForUpdates{std::move(test_proxy)};
     },
     [](CommandArgs& args, Invocation&) -> CommandResult {
         auto& a = std::get<CheckForUpdates>(args);
         // Asked also for a test: it is where a call before the setup step fails.
         auto held = held_proxy_setting();
         if (!held) return fail(std::move(held.error()));
         // A test of a proxy uses that proxy or fails: the held setting, and
         // the way round a proxy that cannot be used, are not for it.
         auto info = a.test_proxy ? check_for_updates(a.test_proxy, UnusableProxy::fail) : check_for_updates(*held);
         if (!info) return fail(std::move(info.error()));
         return update_info_to_json(*info);
     }},
    {CommandId::save_app_settings, Delivery::task, TaskLane::workers,
     [](const Args& a) -> Result<CommandArgs> {
         TRY_ARG(settings, a.settings("settings"));
         return SaveAppSettings{std::move(settings)};
     },
     [](CommandArgs& args, Invocation& inv) -> CommandResult {
         auto state = managed_state(inv);
         if (!state) return fail(state.error());
         // A zero call number is replaced by a fresh one from next_call_number; dispatch_command
         // stamps one before delivering any task row.
         return null_or_error(save_app_settings(std::get<SaveAppSettings>(args).settings, **state,
                                                inv.call_number ? inv.call_number : next_call_number()));
     }},
    {CommandId::register_global_shortcut, Delivery::task, TaskLane::workers,
     [](const Args& a) -> Result<CommandArgs> {
         TRY_ARG(shortcut, a.text("shortcut"));
         return RegisterGlobalShortcut{std::move(shortcut)};
     },
     [](CommandArgs& args, Invocation& inv) -> CommandResult {
         if (!inv.app) return fail("command register_global_shortcut needs the application handle");
         // The window goes in as a raw pointer that may be null; only the application handle is
         // required here.
         return null_or_error(
             register_global_shortcut(std::get<RegisterGlobalShortcut>(args).shortcut, *inv.app, inv.window.get()));
     }},
};

#undef TRY_ARG

// Compile-time check that the table has one row per name and that row i carries id i, which row()
// relies on when it indexes by id.
constexpr bool rows_in_id_order() {
    if (std::size(k_commands) != k_names.size()) return false;
    for (std::size_t i = 0; i < std::size(k_commands); ++i) {
        if (k_commands[i].id != static_cast<CommandId>(i)) return false;
    }
    return true;
}
static_assert(rows_in_id_order(), "one row per command, in the order of their ids");

// Indexes the table directly, so id must be a real command: CommandId::none equals the table size
// and would read past the end.
const Command& row(CommandId id) { return k_commands[static_cast<std::size_t>(id)]; }

// Decodes the call's arguments, then runs the body; the bodies print nothing.
CommandResult run(const Command& command, Invocation& inv) {
    // Args sees the command name alongside the payload; a decode failure becomes the answer and
    // the body never runs.
    auto decoded = command.decode(Args(inv.command, inv.payload));
    if (!decoded) return fail(std::move(decoded.error()));
    return command.body(*decoded, inv);
}

}  // namespace

// Linear scan over k_names with an exact, case-sensitive byte comparison. For example,
// "hide_window" returns the id at index 2, and an unknown name gives CommandId::none.
CommandId match_command(std::string_view name) {
    for (std::size_t i = 0; i < k_names.size(); ++i) {
        const std::string_view known = k_names[i];
        if (known.size() == name.size() && std::memcmp(known.data(), name.data(), name.size()) == 0) {
            return static_cast<CommandId>(i);
        }
    }
    return CommandId::none;
}

// Uses the table's own decoders, giving NoKeyedArgs for none instead of indexing past the table.
Result<CommandArgs> decode_command_args(CommandId id, const Args& args) {
    if (id == CommandId::none) return NoKeyedArgs{};
    return row(id).decode(args);
}

// Returns false for a name outside the table and leaves the invocation untouched. Otherwise the
// call is answered now or from a task, and true is returned.
bool dispatch_command(Invocation&& invocation) {
    const CommandId id = match_command(invocation.command);
    if (id == CommandId::none) return false;
    const Command& command = row(id);
    // Stamped before delivery so that task rows carry it; bare_task rows drop it along with the
    // rest of the call.
    invocation.call_number = next_call_number();
    switch (command.delivery) {
        // get_system_info is the only at_once row: it runs and answers on the calling thread.
        case Delivery::at_once: invocation.answer.send(run(command, invocation)); return true;
        case Delivery::bare_task: {
            // Only the answer channel (and the name, for the internal-error
            // text) travels with the task.
            Invocation bare;
            bare.command = std::move(invocation.command);
            bare.answer = std::move(invocation.answer);
            // Leaves the caller's invocation as a fresh empty one rather than one with moved-from
            // command and answer fields.
            invocation = Invocation{};
            // Capturing command by reference holds because it refers to a row of the static table,
            // which lives for the whole program.
            answer_from_task(std::move(bare), [&command](Invocation& inv) { return run(command, inv); }, command.lane);
            return true;
        }
        case Delivery::task:
            answer_from_task(std::move(invocation), [&command](Invocation& inv) { return run(command, inv); },
                             command.lane);
            return true;
    }
    // Reached only for a delivery value outside the three enumerators.
    return false;
}

}  // namespace quillfen
