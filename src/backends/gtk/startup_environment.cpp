#include "gtk/startup_environment.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quillfen::platform {

void StartupEnvironment::set(const char* name, const std::string& value) {
    if (std::getenv(name)) return;
    if (::setenv(name, value.c_str(), 1) == 0) changed_.emplace_back(name, std::nullopt);
}

void StartupEnvironment::replace(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    std::optional<std::string> before = old ? std::optional<std::string>(old) : std::nullopt;
    if (::setenv(name, value.c_str(), 1) == 0) changed_.emplace_back(name, std::move(before));
}

void StartupEnvironment::prepend(const char* name, const std::string& folder) {
    const char* old = std::getenv(name);
    // An empty entry would stand for the working folder.
    const std::string value = old && *old ? folder + ":" + old : folder;
    std::optional<std::string> before = old ? std::optional<std::string>(old) : std::nullopt;
    if (::setenv(name, value.c_str(), 1) == 0) changed_.emplace_back(name, std::move(before));
}

void StartupEnvironment::restore() {
    // Last change first, so a variable changed twice ends as it began.
    for (auto it = changed_.rbegin(); it != changed_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
    changed_.clear();
}

bool wayland_session() {
    const char* socket = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (socket && *socket) || (type && std::strcmp(type, "wayland") == 0);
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
