// Native file choosers for the dialog service, sized to fit the screen.
#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtk/gtk_app_impl.hpp"

namespace quillfen::gtk {
using platform::DialogOptions;

namespace {

// GTK sizes a file chooser from its saved size or from its font, either of
// which can exceed a small screen and push the buttons off its bottom edge;
// the chooser also sizes itself again after it is shown. A largest size
// within the work area of the monitor it opens on (with room for the window
// manager's frame) holds through all of that.
void fit_into_work_area(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkMonitor* monitor = nullptr;
    if (GtkWindow* parent = gtk_window_get_transient_for(window)) {
        if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(parent))) monitor = gdk_display_get_monitor_at_window(display, w);
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    GdkGeometry limits{};
    limits.max_width = std::max(1, area.width * 9 / 10);
    limits.max_height = std::max(1, area.height * 85 / 100);
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MAX_SIZE);
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    if (w <= limits.max_width && h <= limits.max_height) return;
    w = std::min(w, limits.max_width);
    h = std::min(h, limits.max_height);
    gtk_window_resize(window, w, h);
    gtk_window_move(window, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
}

struct DialogWait {
    std::promise<Result<Json>> done;
    bool multiple = false;
    bool save = false;
    // Each filter of a save dialog with the extension a name typed without
    // one gets while that filter is chosen ("" for a filter of any file).
    std::vector<std::pair<GtkFileFilter*, std::string>> filter_extensions;
};

// The extension a save dialog adds to the typed name, or "" to keep it:
// only a name without an extension of its own, and only while a filter
// with a definite extension is chosen.
std::string missing_extension(const DialogWait& wait, GtkFileChooser* chooser, const std::string& path) {
    const GcharHandle base(g_path_get_basename(path.c_str()));
    const char* dot = std::strrchr(base.get(), '.');
    if (dot && dot != base.get()) return "";
    GtkFileFilter* chosen = gtk_file_chooser_get_filter(chooser);
    for (const auto& [filter, extension] : wait.filter_extensions) {
        if (filter == chosen) return extension;
    }
    return "";
}

// The page's filters; each remembers the extension a name typed under it
// gets when it has none (none for a filter that takes any name).
void add_filters(GtkFileChooser* chooser, const DialogOptions& options, DialogWait& wait) {
    for (const auto& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        std::string definite;
        for (const auto& ext : f.extensions) {
            gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
            if (definite.empty() && !ext.empty() && ext != "*") definite = ext;
        }
        if (std::any_of(f.extensions.begin(), f.extensions.end(), [](const std::string& e) { return e == "*"; })) {
            definite.clear();
        }
        gtk_file_chooser_add_filter(chooser, filter);
        wait.filter_extensions.emplace_back(filter, definite);
    }
}

void start_in_place(GtkFileChooser* chooser, const DialogOptions& options) {
    // Without a place of its own the chooser opens on its list of
    // recent files, where its name box is never shown; once the user
    // has switched to typing names (Ctrl+L), the next chooser still
    // gives that hidden box the focus, so every key goes to a widget
    // that is not realized (a GTK critical each) and a typed path is
    // never accepted. A folder to start in keeps the box shown.
    if (options.default_path.empty() || !g_path_is_absolute(options.default_path.c_str())) {
        gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    }
    if (!options.default_path.empty()) {
        if (g_file_test(options.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
        } else if (options.save) {
            const GcharHandle dir(g_path_get_dirname(options.default_path.c_str()));
            const GcharHandle base(g_path_get_basename(options.default_path.c_str()));
            if (g_file_test(dir.get(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir.get());
            gtk_file_chooser_set_current_name(chooser, base.get());
        } else {
            gtk_file_chooser_set_filename(chooser, options.default_path.c_str());
        }
    }
}

// The chooser's answer: the chosen path or paths, or null for a cancel.
void on_response(GtkDialog* d, gint response, gpointer data) {
    auto& w = *static_cast<std::shared_ptr<DialogWait>*>(data);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    if (response == GTK_RESPONSE_ACCEPT && w->save) {
        // "out" typed under the zip filter means out.zip. The
        // name is put in the box and the dialog accepts again,
        // so the chooser asks before replacing an out.zip that
        // exists, as it does for a name typed in full.
        const GcharHandle path(gtk_file_chooser_get_filename(chooser));
        const std::string extension = path ? missing_extension(*w, chooser, path.get()) : "";
        if (!extension.empty()) {
            const GcharHandle base(g_path_get_basename(path.get()));
            const std::string named = std::string(base.get()) + "." + extension;
            g_signal_stop_emission_by_name(d, "response");
            gtk_file_chooser_set_current_name(chooser, named.c_str());
            g_idle_add_full(
                G_PRIORITY_DEFAULT_IDLE,
                [](gpointer dialog) -> gboolean {
                    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
                    return G_SOURCE_REMOVE;
                },
                g_object_ref(d), g_object_unref);
            return;
        }
    }
    Json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        Json list = Json::array();
        for (GSList* it = files; it; it = it->next) {
            const GcharHandle name(static_cast<gchar*>(it->data));
            list.push_back(name.get());
        }
        g_slist_free(files);
        if (w->multiple) {
            answer = list;
        } else if (!list.empty()) {
            answer = list[0];
        }
    }
    w->done.set_value(answer);
    gtk_widget_destroy(GTK_WIDGET(d));
}

}  // namespace

Result<Json> GtkApp::file_dialog(const DialogOptions& options) {
    if (gtk_main::on_main()) return fail("a file dialog cannot be waited for on the main thread");
    auto wait = std::make_shared<DialogWait>();
    wait->multiple = options.multiple && !options.save;
    wait->save = options.save;
    auto answer = wait->done.get_future();
    gtk_main::post([this, options, wait] {
        const GtkFileChooserAction action = options.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                            : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
        const std::string title = !options.title.empty() ? options.title : options.save ? "保存" : "打开";
        GtkWindow* parent = nullptr;
        {
            std::lock_guard guard(lock_);
            if (main_ && main_->gtk) parent = GTK_WINDOW(main_->gtk);
        }
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "取消", GTK_RESPONSE_CANCEL,
                                                        options.save ? "保存" : "打开", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, wait->multiple);
        if (options.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        add_filters(chooser, options, *wait);
        start_in_place(chooser, options);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        auto* held = new std::shared_ptr<DialogWait>(wait);
        g_signal_connect_data(
            dialog, "response",
            G_CALLBACK(on_response),
            held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DialogWait>*>(data); },
            GConnectFlags(0));
        g_signal_connect_after(dialog, "realize", G_CALLBACK(+[](GtkWidget* d, gpointer) {
                                   fit_into_work_area(GTK_WINDOW(d));
                               }),
                               nullptr);
        gtk_widget_show(dialog);
    });
    return answer.get();
}

}  // namespace quillfen::gtk
