// Argument decoding of every command on arbitrary payloads: the first byte
// picks the command, the rest is the payload text (or raw bytes). Decoding
// must never crash and every failure must be the invalid-args text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json_reader.hpp"
#include "shell/commands.hpp"

using namespace quillfen;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int count = static_cast<int>(CommandId::none);
    const auto id = static_cast<CommandId>(data[0] % count);
    const bool bytes = (data[0] / count) % 8 == 7;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    Payload payload;
    if (bytes) {
        payload = Payload::from_bytes(text);
    } else {
        if (!json_nesting_within(text, 128)) return 0;
        Json value = Json::parse(text, nullptr, false);
        if (value.is_discarded()) return 0;
        payload = Payload::from_json(std::move(value));
    }
    const std::string command = "fuzzed_command";
    auto decoded = decode_command_args(id, Args(command, payload));
    if (!decoded && decoded.error().rfind("invalid args `", 0) != 0) std::abort();
    return 0;
}
