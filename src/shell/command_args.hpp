#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/args.hpp"
#include "file_tools/rename_item.hpp"

namespace quillfen {

// The keyed arguments of each command, decoded in the command's fixed order.
// Values the framework supplies (window, handle, state) are not here: they
// cannot be malformed and come from the invocation.
namespace cmd_args {
struct RegisterGlobalShortcut { std::string shortcut; };
struct SaveAppSettings { AppSettings settings; };
struct SetAutoStart { bool enabled; };
struct RenameFiles { std::vector<RenameItem> files; };
struct CompressFiles { std::vector<std::string> files; std::string output_path; std::string format; };
struct ExtractArchive { std::string archive_path; std::string output_path; };
struct ConvertFiles { std::vector<std::string> files; std::string target_format; };
struct OpenFile { std::string path; };
struct SplitFile { std::string file_path; std::string output_dir; std::uint64_t chunk_size; };
struct MergeFiles { std::vector<std::string> file_paths; std::string output_path; };
struct EncryptFiles { std::vector<std::string> file_paths; std::string output_dir; std::string password; std::string algorithm; };
struct DecryptFiles { std::vector<std::string> file_paths; std::string output_dir; std::string password; };
struct AnalyzeFile { std::string file_path; };
struct SubmitFeedback {
    std::string feedback_type;
    std::string title;
    std::string description;
    std::optional<std::string> email;
    bool include_system_info;
};
// `testProxy`: present, the check is a test of that proxy (the Settings
// view's), which fails rather than going without it.
struct CheckForUpdates { std::optional<std::string> test_proxy; };
struct NoKeyedArgs {};
}  // namespace cmd_args

using CommandArgs = std::variant<cmd_args::NoKeyedArgs, cmd_args::RegisterGlobalShortcut, cmd_args::SaveAppSettings,
                                 cmd_args::SetAutoStart, cmd_args::RenameFiles, cmd_args::CompressFiles,
                                 cmd_args::ExtractArchive, cmd_args::ConvertFiles, cmd_args::OpenFile,
                                 cmd_args::SplitFile, cmd_args::MergeFiles, cmd_args::EncryptFiles,
                                 cmd_args::DecryptFiles, cmd_args::AnalyzeFile, cmd_args::SubmitFeedback,
                                 cmd_args::CheckForUpdates>;

}  // namespace quillfen
