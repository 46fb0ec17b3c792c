// File tools: rename, zip compress and extract, conversion through ffmpeg and
// pandoc, split and merge, analysis and open. Bodies take plain values and
// answer a value or one error text; they print their progress with diag_out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "file_tools/rename_item.hpp"
#include "platform/app.hpp"

namespace quillfen {

Result<void> rename_files(const std::vector<RenameItem>& files);

Result<void> compress_files(const std::vector<std::string>& files, const std::string& output_path,
                            const std::string& format);
Result<void> extract_archive(const std::string& archive_path, const std::string& output_path);

Result<void> convert_files(const std::vector<std::string>& files, const std::string& target_format);

// The chunks take their names only once all of them are complete; the
// name's older chunks stay as they were on a failure and are gone after a
// success, so the folder then holds this split's chunks of the name alone.
Result<void> split_file(const std::string& file_path, const std::string& output_dir, std::uint64_t chunk_size);
// Inputs that all carry a chunk name must be one whole split (one name, each
// number from 1 to their count once); any other inputs join as they are.
Result<void> merge_files(const std::vector<std::string>& file_paths, const std::string& output_path);
// The chunk file name for chunk `number` (from 1) of the file named `name`.
std::string chunk_file_name(const std::string& name, std::uint64_t number);
// `paths` in merge order: by final name, the chunk number of names ending in
// "_<digits>.part" counted as a number among names of the same stem; stable.
std::vector<std::string> merge_order(const std::vector<std::string>& paths);

struct FileHashes {
    std::string md5;
    std::string sha1;
    std::string sha256;
};
Json file_hashes_to_json(const FileHashes& hashes);

Result<Json> analyze_file(const std::string& file_path);

Result<void> open_file(platform::AppHandle& app, const std::string& path);

}  // namespace quillfen
