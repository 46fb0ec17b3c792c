#pragma once

// The encrypt and decrypt commands: each source file is written, encrypted or
// decrypted, into the output folder under its derived name. New files use the
// passphrase format of crypt_format.hpp; files of the older exclusive-or
// format still decrypt.

#include <string>
#include <vector>

#include "core/result.hpp"

namespace quillfen {

// "chacha20" writes the age v1 format, "aes256" and "aes128" our AES-GCM
// variants of it; any other value is refused before anything is written.
Result<void> encrypt_files(const std::vector<std::string>& file_paths, const std::string& output_dir,
                           const std::string& password, const std::string& algorithm);

Result<void> decrypt_files(const std::vector<std::string>& file_paths, const std::string& output_dir,
                           const std::string& password);

// Output names: "x" → "x.enc"; "x.enc.enc" → "x"; "x" → "decrypted_x".
std::string encrypted_file_name(const std::string& source_name);
std::string decrypted_file_name(const std::string& source_name);

// The final name component of a path as text, invalid UTF-8 shown as U+FFFD.
std::string source_file_name(const std::string& path);

}  // namespace quillfen
