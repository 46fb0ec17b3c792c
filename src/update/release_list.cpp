/*
 * Reads a release list as a stream of parser events, so that only the release being read is held
 * in memory. Each release object is handed to the caller's callback as soon as it closes, keeping
 * only string values of `tag_name`, `name` and `body`, and an `assets` array of objects with
 * string `name` and `browser_download_url`. The callback's `ReleaseStep` decides what follows:
 * keep reading, only count the remaining elements, or stop the parse. `read_release_list` returns
 * the number of top-level elements seen, or an error text.
 */
#include "update/release_list.hpp"

#include <array>
#include <optional>

namespace quillfen {
namespace {

// A release list is a flat array of small objects; anything nested deeper
// than this is no release list.
constexpr int kMaxNesting = 64;

constexpr const char* kAssets = "assets";
constexpr std::array<const char*, 4> kReleaseMembers = {"tag_name", "name", "body", kAssets};
constexpr std::array<const char*, 2> kAssetMembers = {"name", "browser_download_url"};

enum class Kind { null, boolean, number, string, object, array };

// Names a kind for the "invalid type" error text.
const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::null: return "null";
        case Kind::boolean: return "boolean";
        case Kind::number: return "number";
        case Kind::string: return "string";
        case Kind::object: return "object";
        case Kind::array: return "array";
    }
    return "value";
}

// Returns the stored pointer itself, not a copy, so `value` can compare `release_key_ == kAssets`
// by address.
template <std::size_t N>
const char* match(const std::string& key, const std::array<const char*, N>& names) {
    for (const char* name : names) {
        if (key == name) return name;
    }
    return nullptr;
}

// The library's message without its "[json.exception.parse_error.101] " tag.
std::string library_message(const char* what) {
    std::string message = what;
    // The prefix is cut only when the text starts with "[json.exception" and has a "] " in it; any
    // other message is kept whole.
    if (auto close = message.find("] "); message.starts_with("[json.exception") && close != std::string::npos) {
        message.erase(0, close + 2);
    }
    return message;
}

std::string position_of(std::string_view text, std::size_t index) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + ", column " + std::to_string(index - line_start + 1);
}

// Depth counts the containers open around the next event: the list is depth
// 1, a release's members sit at depth 2, the elements of its "assets" array
// at 3 and an asset's members at 4. Everything else is only walked past.
class Reader final : public nlohmann::json_sax<Json> {
public:
    // Holds the callback by reference, so the callback must outlive the reader.
    explicit Reader(const std::function<ReleaseStep(Json&)>& each) : each_(each) {}

    bool null() override { return value(Kind::null, nullptr); }
    bool boolean(bool) override { return value(Kind::boolean, nullptr); }
    bool number_integer(number_integer_t) override { return value(Kind::number, nullptr); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::number, nullptr); }
    bool number_float(number_float_t, const string_t&) override { return value(Kind::number, nullptr); }
    bool string(string_t& text) override { return value(Kind::string, &text); }
    bool binary(binary_t&) override { return value(Kind::null, nullptr); }  // never in JSON text
    bool start_object(std::size_t) override { return open(Kind::object); }
    bool start_array(std::size_t) override { return open(Kind::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // At depth 2 or 4 a key that is not one of the kept members sets the current key to null, so
    // its value is skipped. Erasing the earlier value means a later duplicate of another kind
    // leaves the member absent rather than stale.
    bool key(string_t& key) override {
        // Of a key given twice the last one counts: forget the earlier value.
        if (depth_ == 2 && in_release_) {
            release_key_ = match(key, kReleaseMembers);
            if (release_key_) release_.erase(release_key_);
        } else if (depth_ == 4 && in_asset_) {
            asset_key_ = match(key, kAssetMembers);
            if (asset_key_) asset_.erase(asset_key_);
        }
        return true;
    }

    // Returning false ends the parse; the message is kept for `read_release_list`.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = library_message(e.what());
        return false;
    }

    std::optional<Kind> top() const { return top_; }
    std::size_t count() const { return count_; }
    bool stopped() const { return stopped_; }
    const std::string& error() const { return error_; }

private:
    // Called for every scalar, and by `open` for each container before the depth rises, so a
    // container is judged at its parent's level.
    bool value(Kind kind, string_t* text) {
        switch (depth_) {
            case 0:
                top_ = kind;
                break;
            case 1:
                // Only elements of a top-level array are counted; those of a top-level object are
                // not.
                if (top_ != Kind::array) break;
                ++count_;
                if (!capture_) break;
                if (kind == Kind::object) {
                    in_release_ = true;
                    release_ = Json::object();
                } else {
                    // A non-object element still reaches the callback, as a null value, so `[1,
                    // {...}]` yields null first and then the release.
                    Json none;
                    return hand_over(none);
                }
                break;
            case 2:
                if (!in_release_ || !release_key_) break;
                // Only an array opens `assets`, and other members take only strings; a value of
                // any other kind leaves the member absent.
                if (release_key_ == kAssets) {
                    if (kind == Kind::array) {
                        release_[kAssets] = Json::array();
                        in_assets_ = true;
                    }
                } else if (kind == Kind::string) {
                    release_[release_key_] = std::move(*text);
                }
                break;
            case 3:
                if (in_assets_ && kind == Kind::object) {
                    in_asset_ = true;
                    asset_ = Json::object();
                }
                break;
            case 4:
                if (in_asset_ && asset_key_ && kind == Kind::string) asset_[asset_key_] = std::move(*text);
                break;
            default:
                break;
        }
        return true;
    }

    // The 64th open container is allowed and the 65th fails.
    bool open(Kind kind) {
        if (!value(kind, nullptr)) return false;
        if (++depth_ > kMaxNesting) {
            error_ = "nesting too deep";
            return false;
        }
        return true;
    }

    bool close() {
        // After the decrement, 3 means an asset object closed, 2 means a release member's
        // container closed, and 1 means a release element closed.
        --depth_;
        switch (depth_) {
            case 3:
                if (in_asset_) {
                    release_[kAssets].push_back(std::move(asset_));
                    in_asset_ = false;
                }
                break;
            case 2:
                in_assets_ = false;
                break;
            case 1:
                if (in_release_) {
                    in_release_ = false;
                    return hand_over(release_);
                }
                break;
            default:
                break;
        }
        return true;
    }

    // `count_only` turns capturing off, so later elements are counted but never built. `stop`
    // returns false, which makes `sax_parse` return false as well.
    bool hand_over(Json& release) {
        switch (each_(release)) {
            case ReleaseStep::more:
                return true;
            case ReleaseStep::count_only:
                capture_ = false;
                return true;
            case ReleaseStep::stop:
                stopped_ = true;
                return false;
        }
        return true;
    }

    const std::function<ReleaseStep(Json&)>& each_;
    int depth_ = 0;
    std::optional<Kind> top_;
    std::size_t count_ = 0;
    bool capture_ = true;
    bool stopped_ = false;
    bool in_release_ = false, in_assets_ = false, in_asset_ = false;
    const char* release_key_ = nullptr;
    const char* asset_key_ = nullptr;
    Json release_, asset_;
    std::string error_;
};

}  // namespace

std::expected<std::size_t, std::string> read_release_list(std::string_view body,
                                                          const std::function<ReleaseStep(Json&)>& each) {
    // The library skips a byte-order mark and stops at a NUL byte as if the
    // text ended there; the service's answer has neither.
    if (body.starts_with("\xEF\xBB\xBF")) return std::unexpected("unexpected byte-order mark before the array");
    Reader reader(each);
    bool parsed = false;
    try {
        // Errors in the text arrive through `parse_error`; the catch covers exceptions thrown by
        // the library or the callback.
        parsed = Json::sax_parse(body.begin(), body.end(), &reader);
    } catch (const std::exception& e) {
        return std::unexpected(library_message(e.what()));
    } catch (...) {
        return std::unexpected("the release list could not be read");
    }
    // A stop by the callback wins over the parse result, and the element that stopped it is
    // included in the count. The text after that point is never checked.
    if (reader.stopped()) return reader.count();
    if (!parsed) return std::unexpected(reader.error().empty() ? "the release list could not be read" : reader.error());
    // Only a parse that succeeded gets here; a NUL anywhere in the body is then refused.
    if (auto nul = body.find('\0'); nul != std::string_view::npos) {
        return std::unexpected("unexpected NUL byte after the array" + position_of(body, nul));
    }
    if (reader.top() != Kind::array) {
        // A top-level object, for example, gives "invalid type: object, expected an array".
        return std::unexpected(std::string("invalid type: ") + kind_name(reader.top().value_or(Kind::null)) + ", expected an array");
    }
    // Counts every top-level element, objects or not.
    return reader.count();
}

}  // namespace quillfen
