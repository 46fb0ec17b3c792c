#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/invocation.hpp"
#include "core/settings.hpp"

namespace quillfen {

// "invalid args `{key}` for command `{command}`: {error}", the one failure
// text of every argument decoder.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view error);

// Takes a command's keyed arguments out of the payload, one kind at a time.
// Every failure is the full invalid-args text naming the key and command.
class Args {
public:
    Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

    Result<std::string> text(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<std::vector<std::string>> texts(std::string_view key) const;
    // A sequence whose elements `parse` decodes; its bare failure text is
    // wrapped like the others.
    template <typename T>
    Result<std::vector<T>> items(std::string_view key, Result<T> (*parse)(const Json&)) const {
        auto v = sequence(key);
        if (!v) return fail(v.error());
        std::vector<T> out;
        out.reserve((*v)->size());
        for (const auto& element : **v) {
            auto item = parse(element);
            if (!item) return fail(wrap(key, item.error()));
            out.push_back(std::move(*item));
        }
        return out;
    }
    Result<bool> truth(std::string_view key) const;
    Result<std::uint64_t> u64(std::string_view key) const;
    Result<AppSettings> settings(std::string_view key) const;

private:
    // The value under `key`, or the missing-key / bytes-payload failure.
    Result<const Json*> lookup(std::string_view key, bool optional) const;
    Result<const Json*> sequence(std::string_view key) const;
    std::string wrap(std::string_view key, std::string_view error) const;

    std::string_view command_;
    const Payload& payload_;
};

}  // namespace quillfen
