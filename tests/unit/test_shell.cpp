#include <gtest/gtest.h>

#include <sstream>

#include "core/app_state.hpp"
#include "core/diag.hpp"
#include "headless/headless_app.hpp"
#include "shell/app_handle.hpp"
#include "shell/shortcut.hpp"
#include "shell/startup.hpp"
#include "shell/window_toggle.hpp"

namespace quillfen {
namespace {

using platform::KeyCode;
using platform::MOD_ALT;
using platform::MOD_CONTROL;
using platform::MOD_SHIFT;
using platform::MOD_SUPER;

struct ParseCase {
    const char* text;
    std::uint8_t modifiers;
    KeyCode key;
};

TEST(ParseShortcut, Parses) {
    const ParseCase cases[] = {
        {"Ctrl+Shift+K", MOD_CONTROL | MOD_SHIFT, KeyCode::KeyK},
        {" ctrl + shift + k ", MOD_CONTROL | MOD_SHIFT, KeyCode::KeyK},
        {"  CTRL+SHIFT+K  ", MOD_CONTROL | MOD_SHIFT, KeyCode::KeyK},
        {"Shift+K+Ctrl", MOD_CONTROL | MOD_SHIFT, KeyCode::KeyK},
        {"Control+Control+K", MOD_CONTROL, KeyCode::KeyK},
        {"Alt+Space", MOD_ALT, KeyCode::Space},
        {"Alt+Return", MOD_ALT, KeyCode::Enter},
        {"Alt+Enter", MOD_ALT, KeyCode::Enter},
        {"Meta+E", MOD_SUPER, KeyCode::KeyE},
        {"Win+E", MOD_SUPER, KeyCode::KeyE},
        {"Super+E", MOD_SUPER, KeyCode::KeyE},
        {"Command+E", MOD_SUPER, KeyCode::KeyE},
        {"F5", 0, KeyCode::F5},
        {"f12", 0, KeyCode::F12},
        {"Alt+Foo", MOD_ALT, KeyCode::KeyF},
        {"Ctrl+F13", MOD_CONTROL, KeyCode::KeyF},
        {"Ctrl+PrintScreen", MOD_CONTROL, KeyCode::KeyP},
        {"Ctrl+A+B", MOD_CONTROL, KeyCode::KeyB},
        {"Ctrl+0", MOD_CONTROL, KeyCode::Digit0},
        {"Ctrl+Esc", MOD_CONTROL, KeyCode::Escape},
        {"Ctrl+PageDown", MOD_CONTROL, KeyCode::PageDown},
        {"Shift+Up", MOD_SHIFT, KeyCode::ArrowUp},
        {"Ctrl+!+Del", MOD_CONTROL, KeyCode::Delete},
        // Unicode white space around a segment, and the Kelvin sign, whose
        // lower case is "k".
        {"\u3000Alt\u00a0+\u2003Tab\u3000", MOD_ALT, KeyCode::Tab},
        {"Ctrl+Bac\u212Aspace", MOD_CONTROL, KeyCode::Backspace},
        // A segment starting with a non-ASCII letter is not a key.
        {"Ctrl+\u00c9+X", MOD_CONTROL, KeyCode::KeyX},
    };
    for (const auto& c : cases) {
        auto parsed = parse_shortcut(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
        EXPECT_EQ(parsed->key, c.key) << c.text;
    }
    EXPECT_EQ(*parse_shortcut("Alt+Space"), DEFAULT_SHORTCUT);
}

TEST(ParseShortcut, FailsWithoutKey) {
    for (const char* text : {"Ctrl+Alt", "Ctrl+-", "Ctrl+!", "+", "", "Ctrl++", "  ", "Ctrl+1F", "Ctrl+\u00c9"}) {
        auto parsed = parse_shortcut(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), std::string("无法解析快捷键: ") + text);
    }
}

TEST(ShortcutHandler, FlagIsClearedWhenNoReleaseThreadStarts) {
    // APP_HANDLE stays empty in this binary: the toggle only says so.
    headless::HeadlessApp app([](const Json&) {});
    const ShortcutEvent pressed{DEFAULT_SHORTCUT.id(), platform::ShortcutState::Pressed};
    shortcut_testing::set_thread_starter([](std::function<void()>) { return false; });
    testing::internal::CaptureStdout();
    handle_default_shortcut(app, DEFAULT_SHORTCUT, pressed);
    handle_default_shortcut(app, DEFAULT_SHORTCUT, pressed);
    const std::string out = testing::internal::GetCapturedStdout();
    shortcut_testing::set_thread_starter(nullptr);
    EXPECT_FALSE(DEFAULT_SHORTCUT_DEBOUNCE.load());
    EXPECT_EQ(out.find("被忽略"), std::string::npos) << out;
    EXPECT_NE(out.find("APP_HANDLE尚未初始化\n"), std::string::npos) << out;
}

TEST(ShortcutHandler, ReleaseIsPassedOverAndQuietPeriodEnds) {
    headless::HeadlessApp app([](const Json&) {});
    const ShortcutEvent pressed{DEFAULT_SHORTCUT.id(), platform::ShortcutState::Pressed};
    const ShortcutEvent released{DEFAULT_SHORTCUT.id(), platform::ShortcutState::Released};
    testing::internal::CaptureStdout();
    handle_saved_shortcut(app, DEFAULT_SHORTCUT, released);
    EXPECT_FALSE(SAVED_SHORTCUT_DEBOUNCE.load());
    handle_saved_shortcut(app, DEFAULT_SHORTCUT, pressed);
    EXPECT_TRUE(SAVED_SHORTCUT_DEBOUNCE.load());
    handle_saved_shortcut(app, DEFAULT_SHORTCUT, pressed);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "用户自定义快捷键事件触发: Shortcut { modifiers: Alt, key: Space, id: 304 }, 事件: "
              "ShortcutEvent { id: 304, state: Pressed }\n"
              "APP_HANDLE尚未初始化\n"
              "用户自定义快捷键事件被忽略（防抖）\n");
    for (int i = 0; i < 200 && SAVED_SHORTCUT_DEBOUNCE.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(SAVED_SHORTCUT_DEBOUNCE.load());
}

TEST(WindowToggle, BeforeTheHandleIsStored) {
    testing::internal::CaptureStdout();
    show_main_window();
    toggle_main_window();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "APP_HANDLE尚未初始化\nAPP_HANDLE尚未初始化\n");
}

// The setup step stores APP_HANDLE for good, so these run in a child process.
TEST(SetupStepDeathTest, CreatesTheTrayWhenTheDeclarationIsMissing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            route_diag_out_to_stderr();
            std::ostringstream events;
            auto app = std::make_shared<headless::HeadlessApp>([&](const Json& e) { events << to_compact_text(e); });
            app->create_main_window();
            (void)app->tray_service().remove_tray("tray-1");
            if (!setup_app(app, std::nullopt)) std::_Exit(2);
            if (!app->tray_service().tray_by_id("tray-1")) std::_Exit(3);
            // The created icon carries the menu: a right press opens it.
            app->tray_service().inject_icon_event(
                {platform::TrayIconEvent::Kind::Click, platform::MouseButton::Right, platform::MouseButtonState::Pressed});
            if (events.str() != "{\"event\":\"menu-opened\"}") std::_Exit(4);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        "^无法获取配置文件中的托盘图标 ID: tray-1, 将创建新的托盘图标\n没有应用设置，使用默认的Alt\\+Space快捷键\n"
        "成功注册默认快捷键 Alt\\+Space\n显示主窗口\n$");
}

TEST(SetupStepDeathTest, MissingMainWindow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            route_diag_out_to_stderr();
            auto app = std::make_shared<headless::HeadlessApp>([](const Json&) {});
            std::_Exit(setup_app(app, std::nullopt) ? 0 : 2);
        },
        testing::ExitedWithCode(0), "成功注册默认快捷键 Alt\\+Space\n未找到主窗口\n$");
}

}  // namespace
}  // namespace quillfen
