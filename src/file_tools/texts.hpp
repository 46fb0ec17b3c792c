#pragma once

// Texts that more than one file tool answers, each made here once.

#include <string>

#include "core/sys_io.hpp"

namespace quillfen::texts {

// A named input that is not there (or cannot be looked at). The path is
// quoted as given.
inline std::string file_not_found(const std::string& path) { return "文件不存在: " + path; }

// An output that would replace one of the files the same call reads.
inline std::string output_is_input(const std::string& path) { return "输出文件不能是输入文件之一: " + path; }

// An output path where a folder is: a file cannot take its place.
inline std::string output_is_folder(const std::string& path) { return "输出路径是一个文件夹: " + path; }

// What follows a read step's prefix for a named pipe, a device or a socket:
// reading one may never end, so it is refused before it is opened for good.
inline std::string not_regular_file(const std::string& path) { return "不是普通文件: " + sys::lossy_utf8(path); }

// Archives: a link inside a compressed folder that leads to a folder
// outside it is left out, and said so on standard error.
inline std::string link_to_outside_folder_skipped(const std::string& path) {
    return "跳过指向文件夹外部目录的链接: " + sys::lossy_utf8(path);
}

// Archives: a dangling link inside a compressed folder whose target would
// lie outside it is left out too: unpacked, it could lead anywhere.
inline std::string dangling_link_to_outside_skipped(const std::string& path) {
    return "跳过指向文件夹外部的失效链接: " + sys::lossy_utf8(path);
}

}  // namespace quillfen::texts
