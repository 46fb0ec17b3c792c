#pragma once

#include <optional>
#include <string>

#include "update/installation.hpp"

namespace quillfen {

// The web page of the project's repository on the code-hosting service, as
// the page links to it: the API address's scheme and host (a leading "api."
// dropped, any path dropped) followed by "/{owner}/{name}". Nothing when a
// setting is missing or would not make a plain web address.
std::optional<std::string> repository_page_url(const InstallationSettings& settings);

}  // namespace quillfen
