/*
 * Turns a call's payload into the typed argument struct of one command. Each case reads the
 * command's keys in a fixed order through the Args accessors and wraps them in the matching
 * cmd_args alternative of CommandArgs. The first key that fails to decode ends the call with that
 * key's error, so later keys are not read. Commands grouped at the end of the switch, and
 * CommandId::none, yield NoKeyedArgs without touching the payload.
 */
#include "shell/command_args.hpp"

namespace quillfen {
namespace {
// Evaluates the accessor once. A failed Result returns its error from the enclosing function;
// otherwise the value is moved out into a local named var, and var_result is left holding a
// moved-from value.
#define TRY_ARG(var, expr)                                  \
    auto var##_result = (expr);                             \
    if (!var##_result) return fail(var##_result.error());   \
    auto var = std::move(*var##_result)
}  // namespace

Result<CommandArgs> decode_command_args(CommandId id, const Args& a) {
    using namespace cmd_args;
    switch (id) {
        case CommandId::register_global_shortcut: {
            TRY_ARG(shortcut, a.text("shortcut"));
            return RegisterGlobalShortcut{std::move(shortcut)};
        }
        case CommandId::save_app_settings: {
            TRY_ARG(settings, a.settings("settings"));
            return SaveAppSettings{std::move(settings)};
        }
        case CommandId::set_auto_start: {
            // enabled goes through truth, the boolean accessor; SetAutoStart holds it by value, so
            // nothing is moved.
            TRY_ARG(enabled, a.truth("enabled"));
            return SetAutoStart{enabled};
        }
        case CommandId::rename_files: {
            TRY_ARG(files, a.items("files", parse_rename_item));
            return RenameFiles{std::move(files)};
        }
        case CommandId::compress_files: {
            TRY_ARG(files, a.texts("files"));
            TRY_ARG(output_path, a.text("outputPath"));
            TRY_ARG(format, a.text("format"));
            return CompressFiles{std::move(files), std::move(output_path), std::move(format)};
        }
        case CommandId::extract_archive: {
            TRY_ARG(archive_path, a.text("archivePath"));
            TRY_ARG(output_path, a.text("outputPath"));
            return ExtractArchive{std::move(archive_path), std::move(output_path)};
        }
        case CommandId::convert_files: {
            TRY_ARG(files, a.texts("files"));
            TRY_ARG(target_format, a.text("targetFormat"));
            return ConvertFiles{std::move(files), std::move(target_format)};
        }
        case CommandId::open_file: {
            TRY_ARG(path, a.text("path"));
            return OpenFile{std::move(path)};
        }
        case CommandId::split_file: {
            TRY_ARG(file_path, a.text("filePath"));
            TRY_ARG(output_dir, a.text("outputDir"));
            // chunkSize is read through u64 into an unsigned 64-bit count; this decoder puts no
            // lower or upper bound on it, zero included.
            TRY_ARG(chunk_size, a.u64("chunkSize"));
            return SplitFile{std::move(file_path), std::move(output_dir), chunk_size};
        }
        case CommandId::merge_files: {
            TRY_ARG(file_paths, a.texts("filePaths"));
            TRY_ARG(output_path, a.text("outputPath"));
            return MergeFiles{std::move(file_paths), std::move(output_path)};
        }
        case CommandId::encrypt_files: {
            TRY_ARG(file_paths, a.texts("filePaths"));
            TRY_ARG(output_dir, a.text("outputDir"));
            TRY_ARG(password, a.text("password"));
            TRY_ARG(algorithm, a.text("algorithm"));
            return EncryptFiles{std::move(file_paths), std::move(output_dir), std::move(password), std::move(algorithm)};
        }
        case CommandId::decrypt_files: {
            TRY_ARG(file_paths, a.texts("filePaths"));
            TRY_ARG(output_dir, a.text("outputDir"));
            TRY_ARG(password, a.text("password"));
            return DecryptFiles{std::move(file_paths), std::move(output_dir), std::move(password)};
        }
        case CommandId::analyze_file: {
            TRY_ARG(file_path, a.text("filePath"));
            return AnalyzeFile{std::move(file_path)};
        }
        case CommandId::submit_feedback: {
            TRY_ARG(feedback_type, a.text("feedbackType"));
            TRY_ARG(title, a.text("title"));
            TRY_ARG(description, a.text("description"));
            // email is the only key of submit_feedback read through optional_text, matching the
            // std::optional field of SubmitFeedback; every other key here is read with a required
            // accessor.
            TRY_ARG(email, a.optional_text("email"));
            TRY_ARG(include_system_info, a.truth("includeSystemInfo"));
            return SubmitFeedback{std::move(feedback_type), std::move(title), std::move(description), std::move(email),
                                  include_system_info};
        }
        // These commands read nothing from the payload, so any keys it holds are ignored.
        case CommandId::get_app_settings:
        case CommandId::minimize_window:
        case CommandId::hide_window:
        case CommandId::close_window:
        case CommandId::check_auto_start:
        case CommandId::check_for_updates:
        case CommandId::get_system_info:
        case CommandId::none: return NoKeyedArgs{};
    }
    // Reached only when id holds a value outside the enumerators listed above, for instance one
    // produced by a cast.
    return NoKeyedArgs{};
}

}  // namespace quillfen
