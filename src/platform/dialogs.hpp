// Platform layer: what a native file dialog is asked for.
#pragma once

#include <string>
#include <vector>

namespace quillfen::platform {

// The options of a native file dialog: open (one or several files, or a
// folder) or save (one path).
struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;  // "*" matches every file
};
struct DialogOptions {
    bool save = false;
    bool multiple = false;
    bool directory = false;
    std::string title;
    std::string default_path;
    std::vector<DialogFilter> filters;
};

}  // namespace quillfen::platform
