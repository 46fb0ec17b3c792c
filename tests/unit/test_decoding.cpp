/*
 * Tests the decoding layer: how a JSON value is named in error texts, how command names map to
 * ids, how Args reads optional texts, unsigned numbers and lists, and how answer_from_task answers
 * a task exactly once. The helper answers_of runs one task, then polls a weak pointer until every
 * copy of the answer channel is gone before it reads the collected answers under the log's lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/args.hpp"
#include "bridge/answer_task.hpp"
#include "core/decode_text.hpp"
#include "shell/commands.hpp"

using namespace quillfen;

// Floats print in plain decimal with a fractional part, never with an exponent: 1e20 gives
// 100000000000000000000.0 and 1.5e-7 gives 0.00000015. The largest uint64 prints in full.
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
    // The list follows the order of the CommandId values, so the n-th name must map to id n, from
    // 0 to 20.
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
        // Subtracting 32 turns the ASCII lowercase first letter into uppercase. Matching is
        // case-sensitive, so this must fail, and so must a trailing space or a dropped last
        // letter.
        upper[0] = static_cast<char>(upper[0] - 32);
        EXPECT_EQ(match_command(upper), CommandId::none);
        EXPECT_EQ(match_command(std::string(name) + " "), CommandId::none);
        EXPECT_EQ(match_command(std::string(name).substr(0, std::string(name).size() - 1)), CommandId::none);
    }
    EXPECT_EQ(match_command(""), CommandId::none);
    // The explicit length 10 keeps the embedded NUL, so open_file followed by a zero byte must not
    // match.
    EXPECT_EQ(match_command(std::string("open_file\0", 10)), CommandId::none);
}

// An absent key and a JSON null both read as no value, while an empty string stays a present,
// empty text.
TEST(Args, OptionalTextAndPayloadShapes) {
    const Payload absent = Payload::from_json(Json::object());
    const Payload null_email = Payload::from_json(Json::parse(R"({"email": null})"));
    const Payload empty_email = Payload::from_json(Json::parse(R"({"email": ""})"));
    EXPECT_EQ(*Args("submit_feedback", absent).optional_text("email"), std::nullopt);
    EXPECT_EQ(*Args("submit_feedback", null_email).optional_text("email"), std::nullopt);
    EXPECT_EQ(*Args("submit_feedback", empty_email).optional_text("email"), std::optional<std::string>(""));

    const Payload chunk = Payload::from_json(Json::parse(R"({"chunkSize": 1048576, "big": 18446744073709551615})"));
    EXPECT_EQ(*Args("split_file", chunk).u64("chunkSize"), 1048576u);
    // u64 accepts the whole unsigned 64-bit range.
    EXPECT_EQ(*Args("split_file", chunk).u64("big"), 18446744073709551615u);

    const Payload empty_list = Payload::from_json(Json::parse(R"({"filePaths": []})"));
    EXPECT_TRUE(Args("merge_files", empty_list).texts("filePaths")->empty());
}

namespace {

// Collects the answers of one call. The sink's captures die with the last
// copy of the channel, so once `gone` expires no later answer can come.
struct AnswerLog {
    std::mutex lock;
    std::vector<CommandResult> answers;
};

std::vector<CommandResult> answers_of(const char* command, TaskBody body, TaskLane lane) {
    auto log = std::make_shared<AnswerLog>();
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> gone = alive;
    Invocation inv;
    inv.command = command;
    inv.answer = AnswerChannel([log, alive](CommandResult r) {
        std::lock_guard guard(log->lock);
        log->answers.push_back(std::move(r));
    });
    // Dropping the local owner leaves the sink's capture as the only one, so gone expires exactly
    // when the last channel copy dies. Without this reset the wait below would never end.
    alive.reset();
    answer_from_task(std::move(inv), std::move(body), lane);
    while (!gone.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard guard(log->lock);
    return log->answers;
}

}  // namespace

TEST(Tasks, AreAnsweredExactlyOnceWhateverTheBodyDoes) {
    std::atomic<int> partial_work{0};
    // Any throw, whatever its type, must become this one error text naming the command.
    const std::string internal = "internal error in command `save_app_settings`";
    struct Case {
        const char* what;
        TaskBody body;
        CommandResult expected;
    };
    const Case cases[] = {
        {"returns", [](Invocation&) -> CommandResult { return Json(1); }, Json(1)},
        {"fails", [](Invocation&) -> CommandResult { return command_error_from_text("写入设置失败: x"); },
         command_error_from_text("写入设置失败: x")},
        {"throws a library error after part of its work",
         [&](Invocation&) -> CommandResult {
             partial_work.fetch_add(1);
             // Reading a JSON string as bool throws from the JSON library, so this body fails
             // after the counter step.
             return Json(Json("yes").get<bool>());
         },
         command_error_from_text(internal)},
        {"throws something that is no exception", [](Invocation&) -> CommandResult { throw 7; },
         command_error_from_text(internal)},
        {"answers by itself, then throws",
         [](Invocation& inv) -> CommandResult {
             // The body's own answer is the one kept, and the throw after it must not add a second
             // answer.
             inv.answer.send(Json("first"));
             throw std::runtime_error("late");
         },
         Json("first")},
    };
    for (const auto& c : cases) {
        // Each case runs on both lanes, and each run must yield exactly one answer.
        for (TaskLane lane : {TaskLane::workers, TaskLane::waiting}) {
            auto got = answers_of("save_app_settings", c.body, lane);
            ASSERT_EQ(got.size(), 1u) << c.what;
            EXPECT_EQ(got[0], c.expected) << c.what;
        }
    }
    // The count is two because the library-error case runs once on each lane.
    EXPECT_EQ(partial_work.load(), 2);
}
