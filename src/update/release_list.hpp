#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quillfen {

// What the reader does after handing over one release.
enum class ReleaseStep {
    more,        // hand over the next release too
    count_only,  // read on to the end, but only count the rest
    stop,        // stop reading here (the count is then incomplete)
};

// Reads a release list (one JSON array, only white space around it) as a
// stream of events instead of a tree: a list of tens of thousands of releases
// would otherwise cost twenty times its size. Of each element only what the
// check looks at is kept: for an object, the text members "tag_name", "name"
// and "body", and "assets" as an array holding, of each asset object, its
// text members "name" and "browser_download_url"; an element that is no
// object is handed over as null. A member of another type is left out, and of
// a key given twice the last one counts, as a parsed tree would have it.
//
// Gives the number of elements, or the JSON reader's message when the body is
// no such array; it never throws.
std::expected<std::size_t, std::string> read_release_list(std::string_view body,
                                                          const std::function<ReleaseStep(Json&)>& each);

}  // namespace quillfen
