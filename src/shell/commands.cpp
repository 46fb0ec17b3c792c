#include "shell/commands.hpp"

#include "bridge/runtime.hpp"
#include "core/app_state.hpp"
#include "core/system_info.hpp"
#include "file_tools/crypt.hpp"
#include "file_tools/file_tools.hpp"
#include "shell/app_handle.hpp"
#include "shell/auto_start.hpp"
#include "shell/command_args.hpp"
#include "shell/settings_commands.hpp"
#include "shell/shortcut.hpp"
#include "shell/window_commands.hpp"
#include "update/feedback.hpp"
#include "update/update_check.hpp"

namespace quillfen {
namespace {

CommandResult null_or_error(Result<void> r) {
    if (!r) return command_error_from_text(std::move(r.error()));
    return Json(nullptr);
}

Result<std::shared_ptr<AppState>> managed_state(const Invocation& inv) {
    std::shared_ptr<AppState> state = inv.app ? inv.app->lookup_managed_state<AppState>() : nullptr;
    if (!state) {
        return fail("command " + inv.command + " needs the managed state `state`, which is not registered");
    }
    return state;
}

}  // namespace

CommandResult run_command_without_args(CommandId id) {
    switch (id) {
        case CommandId::check_auto_start: {
            auto on = quillfen::check_auto_start();
            if (!on) return command_error_from_text(std::move(on.error()));
            return Json(*on);
        }
        case CommandId::check_for_updates: {
            auto proxy = held_proxy_setting();
            if (!proxy) return command_error_from_text(std::move(proxy.error()));
            auto info = quillfen::check_for_updates(*proxy);
            if (!info) return command_error_from_text(std::move(info.error()));
            return update_info_to_json(*info);
        }
        default: break;
    }
    // The dispatcher sends only those two here.
    return command_error_from_text(command_not_found_text("without arguments"));
}

CommandResult run_command(CommandId id, Invocation& inv) {
    auto decoded = decode_command_args(id, Args(inv.command, inv.payload));
    if (!decoded) return command_error_from_text(std::move(decoded.error()));
    CommandArgs& args = *decoded;
    using namespace cmd_args;

    switch (id) {
        case CommandId::get_app_settings: {
            auto state = managed_state(inv);
            if (!state) return command_error_from_text(state.error());
            return quillfen::get_app_settings(**state);
        }
        case CommandId::save_app_settings: {
            auto state = managed_state(inv);
            if (!state) return command_error_from_text(state.error());
            return null_or_error(quillfen::save_app_settings(std::get<SaveAppSettings>(args).settings, **state,
                                                             inv.call_number ? inv.call_number : next_call_number()));
        }
        case CommandId::register_global_shortcut: {
            if (!inv.app) return command_error_from_text("command register_global_shortcut needs the application handle");
            return null_or_error(quillfen::register_global_shortcut(std::get<RegisterGlobalShortcut>(args).shortcut,
                                                                    *inv.app, inv.window.get()));
        }
        case CommandId::minimize_window: {
            if (!inv.window) return command_error_from_text("the calling window is gone");
            return null_or_error(quillfen::minimize_window(*inv.window));
        }
        case CommandId::hide_window: {
            if (!inv.window || !inv.app) return command_error_from_text("the calling window is gone");
            return null_or_error(quillfen::hide_window(*inv.window, *inv.app));
        }
        case CommandId::close_window: {
            if (!inv.window || !inv.app) return command_error_from_text("the calling window is gone");
            return null_or_error(quillfen::close_window(*inv.window, *inv.app));
        }
        case CommandId::set_auto_start:
            return null_or_error(quillfen::set_auto_start(std::get<SetAutoStart>(args).enabled));
        case CommandId::submit_feedback: {
            auto& a = std::get<SubmitFeedback>(args);
            auto proxy = held_proxy_setting();
            if (!proxy) return command_error_from_text(std::move(proxy.error()));
            return null_or_error(quillfen::submit_feedback(
                FeedbackInput{a.feedback_type, a.title, a.description, a.email, a.include_system_info}, *proxy));
        }
        case CommandId::encrypt_files: {
            auto& a = std::get<EncryptFiles>(args);
            return null_or_error(quillfen::encrypt_files(a.file_paths, a.output_dir, a.password, a.algorithm));
        }
        case CommandId::decrypt_files: {
            auto& a = std::get<DecryptFiles>(args);
            return null_or_error(quillfen::decrypt_files(a.file_paths, a.output_dir, a.password));
        }
        case CommandId::check_auto_start:
        case CommandId::check_for_updates: return run_command_without_args(id);
        case CommandId::rename_files: return null_or_error(quillfen::rename_files(std::get<RenameFiles>(args).files));
        case CommandId::compress_files: {
            auto& a = std::get<CompressFiles>(args);
            return null_or_error(quillfen::compress_files(a.files, a.output_path, a.format));
        }
        case CommandId::extract_archive: {
            auto& a = std::get<ExtractArchive>(args);
            return null_or_error(quillfen::extract_archive(a.archive_path, a.output_path));
        }
        case CommandId::convert_files: {
            auto& a = std::get<ConvertFiles>(args);
            return null_or_error(quillfen::convert_files(a.files, a.target_format));
        }
        case CommandId::split_file: {
            auto& a = std::get<SplitFile>(args);
            return null_or_error(quillfen::split_file(a.file_path, a.output_dir, a.chunk_size));
        }
        case CommandId::merge_files: {
            auto& a = std::get<MergeFiles>(args);
            return null_or_error(quillfen::merge_files(a.file_paths, a.output_path));
        }
        case CommandId::analyze_file: return quillfen::analyze_file(std::get<AnalyzeFile>(args).file_path);
        case CommandId::open_file: {
            if (!inv.app) return command_error_from_text("command open_file needs the application handle");
            return null_or_error(quillfen::open_file(*inv.app, std::get<OpenFile>(args).path));
        }
        case CommandId::get_system_info:  // answered by the dispatcher itself
        case CommandId::none: break;
    }
    return command_error_from_text(command_not_found_text(inv.command));
}

namespace {

TaskLane lane_of(CommandId id) {
    return id == CommandId::check_for_updates || id == CommandId::submit_feedback ? TaskLane::waiting
                                                                                  : TaskLane::workers;
}

}  // namespace

bool dispatch_command(Invocation&& invocation) {
    CommandId id = match_command(invocation.command);
    if (id == CommandId::none) return false;
    invocation.call_number = next_call_number();
    if (id == CommandId::get_system_info) {
        invocation.answer.send(system_info_to_json(quillfen::get_system_info()));
        return true;
    }
    if (id == CommandId::check_auto_start || id == CommandId::check_for_updates) {
        // These take no arguments: only the answer channel (and the name, for
        // the internal-error text) travels with the task.
        Invocation bare;
        bare.command = std::move(invocation.command);
        bare.answer = std::move(invocation.answer);
        invocation = Invocation{};
        answer_from_task(std::move(bare), [id](Invocation&) { return run_command_without_args(id); }, lane_of(id));
        return true;
    }
    answer_from_task(std::move(invocation), [id](Invocation& inv) { return run_command(id, inv); }, lane_of(id));
    return true;
}

}  // namespace quillfen
