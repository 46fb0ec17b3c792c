#include "gtk/startup_environment.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quillfen::platform {

void StartupEnvironment::set(const char* name, const std::string& value) {
    if (std::getenv(name)) return;
    if (::setenv(name, value.c_str(), 1) == 0) added_.emplace_back(name);
}

void StartupEnvironment::restore() {
    for (const auto& name : added_) ::unsetenv(name.c_str());
    added_.clear();
}

std::string first_render_node(const std::string& folder) {
    constexpr const char prefix[] = "renderD";
    constexpr std::size_t prefix_length = sizeof prefix - 1;
    long lowest = -1;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strncmp(name, prefix, prefix_length) != 0) continue;
            const char* digits = name + prefix_length;
            char* end = nullptr;
            long n = std::strtol(digits, &end, 10);
            if (end == digits || *end != '\0' || *digits < '0' || *digits > '9') continue;
            if (lowest < 0 || n < lowest) lowest = n;
        }
        ::closedir(dir);
    }
    // The kernel numbers render nodes from 128.
    return folder + "/" + prefix + std::to_string(lowest < 0 ? 128 : lowest);
}

std::string program_folder() {
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || std::size_t(n) >= buffer.size()) return {};
    buffer.resize(std::size_t(n));
    return buffer.substr(0, buffer.rfind('/') + 1);
}

std::string display_only_egl_vendor(const std::string& folder) {
    const std::string file = folder + "/quillfen-egl.json";
    const std::string library = folder + "/libquillfen-egl.so";
    if (::access(file.c_str(), R_OK) != 0 || ::access(library.c_str(), R_OK) != 0) return {};
    return file;
}

}  // namespace quillfen::platform
