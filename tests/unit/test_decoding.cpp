#include <gtest/gtest.h>

#include <string>

#include "bridge/args.hpp"
#include "bridge/dispatcher.hpp"
#include "core/decode_text.hpp"

using namespace quillfen;

TEST(FoundText, NamesTheValueMet) {
    const std::pair<Json, std::string> cases[] = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {Json(std::int64_t{-1}), "integer `-1`"},
        {Json(std::uint64_t{18446744073709551615u}), "integer `18446744073709551615`"},
        {1.5, "floating point `1.5`"},
        {2.0, "floating point `2.0`"},
        {1e20, "floating point `100000000000000000000.0`"},
        {0.1, "floating point `0.1`"},
        {1.5e-7, "floating point `0.00000015`"},
        {-0.25, "floating point `-0.25`"},
        {"tab\there", "string \"tab\\there\""},
        {Json::array(), "sequence"},
        {Json::object(), "map"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(found_text(value), text) << to_compact_text(value);
}

TEST(Dispatcher, RecognisesExactlyTheTwentyOneNames) {
    const char* names[] = {"open_file", "split_file", "hide_window", "merge_files", "close_window", "rename_files",
                           "analyze_file", "convert_files", "encrypt_files", "decrypt_files", "compress_files",
                           "set_auto_start", "minimize_window", "extract_archive", "get_system_info",
                           "submit_feedback", "get_app_settings", "check_auto_start", "check_for_updates",
                           "save_app_settings", "register_global_shortcut"};
    int index = 0;
    for (const char* name : names) {
        EXPECT_EQ(match_command(name), static_cast<CommandId>(index)) << name;
        ++index;
        std::string upper = name;
        upper[0] = static_cast<char>(upper[0] - 32);
        EXPECT_EQ(match_command(upper), CommandId::none);
        EXPECT_EQ(match_command(std::string(name) + " "), CommandId::none);
        EXPECT_EQ(match_command(std::string(name).substr(0, std::string(name).size() - 1)), CommandId::none);
    }
    EXPECT_EQ(match_command(""), CommandId::none);
    EXPECT_EQ(match_command(std::string("open_file\0", 10)), CommandId::none);
}

TEST(Args, OptionalTextAndPayloadShapes) {
    const Payload absent = Payload::from_json(Json::object());
    const Payload null_email = Payload::from_json(Json::parse(R"({"email": null})"));
    const Payload empty_email = Payload::from_json(Json::parse(R"({"email": ""})"));
    EXPECT_EQ(*Args("submit_feedback", absent).optional_text("email"), std::nullopt);
    EXPECT_EQ(*Args("submit_feedback", null_email).optional_text("email"), std::nullopt);
    EXPECT_EQ(*Args("submit_feedback", empty_email).optional_text("email"), std::optional<std::string>(""));

    const Payload chunk = Payload::from_json(Json::parse(R"({"chunkSize": 1048576, "big": 18446744073709551615})"));
    EXPECT_EQ(*Args("split_file", chunk).u64("chunkSize"), 1048576u);
    EXPECT_EQ(*Args("split_file", chunk).u64("big"), 18446744073709551615u);

    const Payload empty_list = Payload::from_json(Json::parse(R"({"filePaths": []})"));
    EXPECT_TRUE(Args("merge_files", empty_list).texts("filePaths")->empty());
}
