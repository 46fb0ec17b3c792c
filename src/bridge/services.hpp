// The framework's service commands ("plugin:{group}|{command}"): one table of
// handlers, reached only through the permission check. The built-in groups
// (window, app, dialog, shell, opener) are registered here; other parts of the
// program add theirs (tray, global shortcut) with `add`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bridge/invocation.hpp"
#include "context/permissions.hpp"

namespace quillfen {

struct ServiceCall {
    std::string_view group;
    std::string_view command;  // the short name, e.g. "set_focus"
    const Payload& payload;
    std::shared_ptr<platform::Window> window;  // the calling window
    std::shared_ptr<platform::AppHandle> app;
};

// Runs on a worker thread; platform operations marshal themselves to the
// main thread.
using ServiceHandler = std::function<CommandResult(const ServiceCall&)>;

class ServiceTable {
public:
    // Replaces a handler of the same full name.
    void add(std::string full_name, ServiceHandler handler);
    std::shared_ptr<const ServiceHandler> find(std::string_view full_name) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<const ServiceHandler>, std::less<>> handlers_;
};

// The process-wide table, with the built-in groups already in it.
ServiceTable& service_table();

// Takes one call when its name is a service command (returns false when it is
// not): refused by the grant with the ACL text, else run on a worker and
// answered with its handler's result. The caller already knows the origin.
bool route_service_command(Invocation& invocation, context::CallOrigin origin);

// The shell's open pattern, and the two scope refusals of the page's grant.
bool shell_open_allowed(std::string_view address);
std::string shell_scope_refusal_text(std::string_view program);
std::string opener_path_refusal_text(std::string_view path);

}  // namespace quillfen
