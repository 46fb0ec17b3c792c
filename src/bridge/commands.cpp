/*
 * Runs the bridge's application commands by id. run_command first decodes the id's arguments into
 * a CommandArgs value and then dispatches to the shell functions. Each Result<void> becomes null
 * on success or a command error. Commands that need the managed AppState, the application handle
 * or the calling window check for it and answer with an error when it is absent. Ids with no built
 * body answer that they are not available.
 */
#include "bridge/commands.hpp"

#include "bridge/command_args.hpp"
#include "core/app_state.hpp"
#include "shell/settings_commands.hpp"
#include "shell/shortcut.hpp"
#include "shell/window_commands.hpp"

namespace quillfen {
namespace {

// Success answers with JSON null.
CommandResult null_or_error(Result<void> r) {
    if (!r) return command_error_from_text(std::move(r.error()));
    return Json(nullptr);
}

// Until a body is built, its command still decodes its arguments and then
// says so, rather than answering as if the work had been done.
CommandResult not_available(std::string_view command) {
    return command_error_from_text(std::string(command) + " is not available in this build");
}

Result<std::shared_ptr<AppState>> managed_state(const Invocation& inv) {
    // A missing application handle gives the same not-registered error as a missing state.
    std::shared_ptr<AppState> state = inv.app ? inv.app->lookup_managed_state<AppState>() : nullptr;
    if (!state) {
        return fail("command " + inv.command + " needs the managed state `state`, which is not registered");
    }
    return state;
}

}  // namespace

CommandResult run_command_without_args(CommandId id) {
    // An id other than these two answers "unknown is not available in this build".
    switch (id) {
        case CommandId::check_auto_start: return not_available("check_auto_start");
        case CommandId::check_for_updates: return not_available("check_for_updates");
        default: return not_available("unknown");
    }
}

CommandResult run_command(CommandId id, Invocation& inv) {
    // Decoding runs before the switch, so even an unavailable command with bad arguments fails
    // with the invalid-args text first.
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
            // std::get relies on the decoder having produced the alternative that belongs to this
            // id.
            return null_or_error(quillfen::save_app_settings(std::get<SaveAppSettings>(args).settings, **state));
        }
        case CommandId::register_global_shortcut: {
            if (!inv.app) return command_error_from_text("command register_global_shortcut needs the application handle");
            // The calling window may be absent; its raw pointer, possibly null, is passed on.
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
        case CommandId::check_auto_start:
        case CommandId::check_for_updates: return run_command_without_args(id);
        // get_system_info and none leave the switch and get the same not-available answer,
        // carrying the call's own name.
        case CommandId::get_system_info:
        case CommandId::none: break;
        default: return not_available(inv.command);
    }
    return not_available(inv.command);
}

}  // namespace quillfen
