#pragma once

// What the proxy address and the transport share (proxy_address.cpp,
// http_client.cpp); nothing else includes this.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfen::http_detail {

std::string lower(std::string_view s);

// Replacements that keep secrets out of a message: what to replace, longest first.
using Masks = std::vector<std::pair<std::string, std::string>>;
std::string apply_masks(std::string text, const Masks& masks);
// The system's proxy variables, which the library reads by itself when the
// user configured no proxy, and quotes in its messages as they stand.
Masks system_proxy_masks();

}  // namespace quillfen::http_detail
