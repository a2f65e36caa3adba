// "window_capture": one top-level window, read from its Composite pixmap so
// that it is captured also when covered or moved. The "window" setting is
// "title:class:executable"; a window that goes away leaves the source empty
// until a matching window appears again.

#include "device-id.hpp"
#include "xcb-capture.hpp"

#include <xcb/composite.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

#include <unistd.h>

using namespace zcap;

namespace {

// These numbers are what the "priority" setting stores, so renumbering them would change the
// meaning of saved sources.
enum Priority { PriorityClass = 0, PriorityTitle = 1, PriorityExe = 2 };

// An empty part matches no window; findWindow() skips it.
struct WindowSpec {
    std::string title, windowClass, executable;
};

// Splits at the first two colons and unescapes each part afterwards, so a colon that unescaping
// brings back cannot split a part. "Notes:Editor:edit.exe" gives title "Notes", class "Editor" and
// executable "edit.exe"; text without a colon is a title alone, and a third colon stays in the
// executable.
WindowSpec parseSpec(const std::string &s)
{
    WindowSpec spec;
    const size_t a = s.find(':');
    if (a == std::string::npos) {
        spec.title = unescapeIdPart(s);
        return spec;
    }
    const size_t b = s.find(':', a + 1);
    spec.title = unescapeIdPart(s.substr(0, a));
    if (b == std::string::npos) {
        spec.windowClass = unescapeIdPart(s.substr(a + 1));
    } else {
        spec.windowClass = unescapeIdPart(s.substr(a + 1, b - a - 1));
        spec.executable = unescapeIdPart(s.substr(b + 1));
    }
    return spec;
}

// Settings written on another platform name executables with ".exe".
std::string exeBase(std::string s)
{
    // The comparison is case-sensitive, and a name that is just ".exe" stays as it is rather than
    // becoming empty.
    if (s.size() > 4 && s.compare(s.size() - 4, 4, ".exe") == 0)
        s.resize(s.size() - 4);
    return s;
}

// Scores each window and returns the best, or 0 when none scores. With title priority, title and
// class together give 60, the title alone 50, and the executable alone 10. That last fallback
// stays far below 50, so it cannot beat a window that matches the chosen priority.
xcb_window_t findWindow(XcbConnection &x, const WindowSpec &spec, int priority)
{
    const std::string exe = exeBase(spec.executable);
    xcb_window_t best = 0;
    int bestScore = 0;
    for (const WindowInfo &w : listTopLevelWindows(x)) {
        const bool title = !spec.title.empty() && w.title == spec.title;
        const bool cls = !spec.windowClass.empty() && w.windowClass == spec.windowClass;
        const bool sameExe = !exe.empty() && exeBase(w.executable) == exe;
        int score = 0;
        if (title && cls && sameExe)
            score = 100;
        else if (priority == PriorityClass && cls)
            score = 50 + (title ? 10 : 0) + (sameExe ? 5 : 0);
        else if (priority == PriorityTitle && title)
            score = 50 + (cls ? 10 : 0) + (sameExe ? 5 : 0);
        else if (priority == PriorityExe && sameExe)
            score = 50 + (title ? 10 : 0) + (cls ? 5 : 0);
        else if (priority != PriorityExe && sameExe)
            score = 10 + (title ? 2 : 0) + (cls ? 1 : 0);
        // Strictly greater, so among equal scores the window listed first wins.
        if (score > bestScore) {
            bestScore = score;
            best = w.id;
        }
    }
    return best;
}

// State of one source, with its own X connection. The methods take no lock themselves: update(),
// destroy(), videoTick() and videoRender() hold it around them. A win of 0 means that videoTick()
// searches about once a second as long as a window is set.
struct WindowCapture {
    obs_source_t *source = nullptr;
    XcbConnection x;
    bool hasComposite = false;
    FrameCapture frame;
    CursorOverlay cursor;

    // Settings and properties calls can come from another thread than ticking and drawing.
    std::mutex lock;
    std::string specText;
    WindowSpec spec;
    int priority = PriorityTitle;
    bool showCursor = true;

    xcb_window_t win = 0;
    // 0 means that the next capture() has to name the window's storage anew.
    xcb_pixmap_t pixmap = 0;
    uint32_t w = 0, h = 0, border = 0;
    bool alpha = false;
    // Reset by each tick and set by the first draw after it, so several draws in one frame share
    // one grab.
    bool grabbed = false;
    // Set by drainEvents() and cleared only by capture(), so a remap seen while the source was not
    // drawn still counts at the next draw.
    bool storageStale = false;
    float searchDelay = 0.0f;
    bool missingLogged = false;

    // Undoes attach() and forgets the window. With windowAlive false the requests that name the
    // window are left out, as its id is no longer valid; the pixmap is this client's own and is
    // freed either way.
    void releaseWindow(bool windowAlive)
    {
        if (pixmap && x.ok())
            xcb_free_pixmap(x.conn, pixmap);
        if (win && windowAlive && x.ok() && hasComposite) {
            xcb_composite_unredirect_window(x.conn, win, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            const uint32_t none = 0;
            xcb_change_window_attributes(x.conn, win, XCB_CW_EVENT_MASK, &none);
        }
        // xcb buffers requests, and nothing after this may send them soon.
        if (x.ok())
            xcb_flush(x.conn);
        pixmap = 0;
        win = 0;
        w = h = 0;
        cursor.clear();
    }

    // Starts capturing target; the caller has released any earlier window. Redirection gives the
    // window off-screen storage, which naming a pixmap needs, and in automatic mode the server
    // still paints it on the screen.
    void attach(xcb_window_t target)
    {
        win = target;
        xcb_composite_redirect_window(x.conn, win, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        // Told when it is mapped, unmapped or reconfigured: a window that was
        // hidden and shown again (minimised, say) gets new storage, and the
        // pixmap named before no longer shows it, however quickly it came back.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // Selected before capture() names the first pixmap, so a remap from then on is reported.
        xcb_change_window_attributes(x.conn, win, XCB_CW_EVENT_MASK, &mask);
        // Gives the source a size before its first draw. If the window is already gone the size
        // stays 0 and the next capture() lets go of it.
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(x.conn, xcb_get_geometry(x.conn, win), nullptr);
        if (g) {
            w = g->width;
            h = g->height;
            border = g->border_width;
            // A depth of 32 is a window with an alpha channel.
            alpha = g->depth == 32;
            free(g);
        }
        missingLogged = false;
        blog(LOG_INFO, "[window_capture] '%s': capturing window 0x%x (%s)", obs_source_get_name(source), win,
             specText.c_str());
    }

    void search()
    {
        // Reset before the early return too, so a failed attempt also waits a full second for the
        // next one.
        searchDelay = 0.0f;
        if (!x.ok() || !hasComposite || specText.empty())
            return;
        const xcb_window_t found = findWindow(x, spec, priority);
        if (found) {
            attach(found);
        } else if (!missingLogged) {
            // One message for each spell without a window, not one a second; attach() and a
            // changed setting arm it again.
            missingLogged = true;
            blog(LOG_INFO, "[window_capture] '%s': no window matches '%s'; the source stays empty",
                 obs_source_get_name(source), specText.c_str());
        }
    }

    // Reads what the server reported of the window; also when the source is
    // not drawn, so that nothing piles up.
    void drainEvents()
    {
        if (!x.ok())
            return;
        while (xcb_generic_event_t *event = xcb_poll_for_event(x.conn)) {
            // The top bit only marks events sent by another client, so it is masked off before
            // comparing.
            const uint8_t type = event->response_type & 0x7f;
            // Other events are dropped: a new size is found by capture() from the geometry. Errors
            // of unchecked requests arrive here as well and are dropped the same way.
            storageStale = storageStale || type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY;
            free(event);
        }
    }

    // Called while drawing, at most once per frame.
    void capture()
    {
        if (!win || !x.ok())
            return;
        drainEvents();
        const bool storageChanged = storageStale;
        // Cleared before the pixmap is named below, so an event that arrives later is kept for the
        // next frame.
        storageStale = false;
        xcb_generic_error_t *err = nullptr;
        // Sent before waiting for the geometry, so both answers cost one round trip.
        const xcb_get_window_attributes_cookie_t attributesCookie = xcb_get_window_attributes(x.conn, win);
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(x.conn, xcb_get_geometry(x.conn, win), &err);
        xcb_get_window_attributes_reply_t *attributes =
            xcb_get_window_attributes_reply(x.conn, attributesCookie, nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attributes);
        // No geometry means the window was destroyed. Releasing it sets win to 0, which makes
        // videoTick() search again.
        if (!g) {
            free(err);
            blog(LOG_INFO, "[window_capture] '%s': the window went away", obs_source_get_name(source));
            releaseWindow(false);
            frame.clear();
            return;
        }
        // The old pixmap shows storage the window no longer uses. For a hidden window the naming
        // below then fails, and the last picture stays.
        if ((storageChanged || !viewable) && pixmap) {
            xcb_free_pixmap(x.conn, pixmap);
            pixmap = 0;
        }
        // The border counts because the storage includes it: going from a border of 2 to 0 at the
        // same width and height still needs a new pixmap.
        const bool resized = g->width != w || g->height != h || g->border_width != border;
        w = g->width;
        h = g->height;
        border = g->border_width;
        alpha = g->depth == 32;
        free(g);
        if (resized && pixmap) {
            xcb_free_pixmap(x.conn, pixmap);
            pixmap = 0;
        }
        if (!pixmap) {
            // The checked request returns its error here instead of leaving it in the event queue,
            // and pixmap is set only on success, so a failure is tried again at the next frame.
            const xcb_pixmap_t p = xcb_generate_id(x.conn);
            xcb_generic_error_t *e =
                xcb_request_check(x.conn, xcb_composite_name_window_pixmap_checked(x.conn, win, p));
            if (e) {
                // Not viewable (unmapped or minimised): keep what was shown last.
                free(e);
                return;
            }
            pixmap = p;
        }
        // The pixmap begins at the outer edge of the border, so with a border of 2 the content
        // starts at pixel 2, 2.
        frame.grab(x, pixmap, int(border), int(border), w, h, alpha);
        if (showCursor) {
            // Finds where the content's top left corner lies on the root window, to place the
            // pointer relative to the picture.
            xcb_translate_coordinates_reply_t *t = xcb_translate_coordinates_reply(
                x.conn, xcb_translate_coordinates(x.conn, win, x.screen->root, 0, 0), nullptr);
            if (t) {
                cursor.update(x, t->dst_x, t->dst_y);
                free(t);
            }
        }
    }
};

const char *getName(void *)
{
    return obs_module_text("WindowCapture");
}

void update(void *data, obs_data_t *settings)
{
    auto *c = static_cast<WindowCapture *>(data);
    std::lock_guard<std::mutex> g(c->lock);
    c->showCursor = obs_data_get_bool(settings, "cursor");
    const std::string text = obs_data_get_string(settings, "window");
    const int priority = int(obs_data_get_int(settings, "priority"));
    // With the same window still captured, a change of the cursor setting alone does not restart
    // the capture. Without a window it goes on, so saving the same settings searches at once.
    if (text == c->specText && priority == c->priority && (c->win || text.empty()))
        return;
    c->specText = text;
    c->spec = parseSpec(text);
    c->priority = priority;
    c->releaseWindow(true);
    c->missingLogged = false;
    c->search();
}

void *create(obs_data_t *settings, obs_source_t *source)
{
    auto *c = new WindowCapture;
    c->source = source;
    if (!c->x.open()) {
        blog(LOG_ERROR, "[window_capture] '%s': cannot open the X display; the source stays empty",
             obs_source_get_name(source));
    } else {
        // Without a display or Composite the object is still returned, and search() then does
        // nothing.
        const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c->x.conn, &xcb_composite_id);
        if (ext && ext->present) {
            // The client states the version it speaks before its other Composite requests; naming
            // a window's pixmap came with 0.2.
            xcb_composite_query_version_reply_t *v = xcb_composite_query_version_reply(
                c->x.conn, xcb_composite_query_version(c->x.conn, 0, 2), nullptr);
            c->hasComposite = v != nullptr;
            free(v);
        }
        if (!c->hasComposite)
            blog(LOG_ERROR, "[window_capture] the X server has no Composite extension; window capture is empty");
    }
    // Differs from the listed priorities, so the first update() does not take the unchanged path
    // even when the window text is empty.
    c->priority = -1;
    update(c, settings);
    return c;
}

void destroy(void *data)
{
    auto *c = static_cast<WindowCapture *>(data);
    {
        // The inner scope unlocks the mutex before delete destroys it.
        std::lock_guard<std::mutex> g(c->lock);
        c->releaseWindow(true);
    }
    delete c;
}

uint32_t getWidth(void *data)
{
    auto *c = static_cast<WindowCapture *>(data);
    std::lock_guard<std::mutex> g(c->lock);
    // 0 without a window, so an empty source takes up no space; getHeight() does the same.
    return c->win ? c->w : 0;
}

uint32_t getHeight(void *data)
{
    auto *c = static_cast<WindowCapture *>(data);
    std::lock_guard<std::mutex> g(c->lock);
    return c->win ? c->h : 0;
}

void videoTick(void *data, float seconds)
{
    auto *c = static_cast<WindowCapture *>(data);
    std::lock_guard<std::mutex> g(c->lock);
    c->grabbed = false;
    // Done on each tick, because capture() runs only when the source is drawn.
    c->drainEvents();
    if (!c->win && !c->specText.empty()) {
        // At 60 ticks a second this adds about 0.017 each time, so the window list is read roughly
        // every 60 ticks.
        c->searchDelay += seconds;
        if (c->searchDelay >= 1.0f)
            c->search();
    }
}

void videoRender(void *data, gs_effect_t *effect)
{
    auto *c = static_cast<WindowCapture *>(data);
    std::lock_guard<std::mutex> g(c->lock);
    if (!c->grabbed) {
        // Set before the attempt, so a failed capture is not repeated by another draw in the same
        // frame.
        c->grabbed = true;
        c->capture();
    }
    // Checked after capture(), which may just have found the window gone.
    if (!c->win)
        return;
    c->frame.render(effect);
    if (c->showCursor)
        c->cursor.render(effect, c->w, c->h);
}

void getDefaults(obs_data_t *settings)
{
    obs_data_set_default_string(settings, "window", "");
    obs_data_set_default_int(settings, "priority", PriorityTitle);
    obs_data_set_default_int(settings, "method", 0);
    obs_data_set_default_bool(settings, "cursor", true);
}

std::string windowListName(const std::string &title, const std::string &windowClass, const std::string &executable)
{
    // The class stands in for a missing executable: "[edit]: Notes", or "[Editor]: Notes" when the
    // executable is unknown.
    return "[" + (executable.empty() ? windowClass : executable) + "]: " + title;
}

// The program's own windows (the whiteboard, the class window) are no
// picture to add to the class: its toolkit names their class after the
// program.
bool ownWindow(const WindowInfo &w)
{
    // Equal lengths are required first, because std::equal below reads as many characters of the
    // second string as the first one has. A window of this process with another class stays in the
    // list.
    if (w.pid != uint32_t(getpid()) || w.executable.empty() || w.windowClass.size() != w.executable.size())
        return false;
    return std::equal(w.windowClass.begin(), w.windowClass.end(), w.executable.begin(),
                      [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); });
}

obs_properties_t *getProperties(void *data)
{
    std::string chosen;
    // data is null when libobs asks for the properties of the type and not of a source. The lock
    // covers only the copy, so listing windows does not hold up drawing.
    if (auto *c = static_cast<WindowCapture *>(data)) {
        std::lock_guard<std::mutex> g(c->lock);
        chosen = c->specText;
    }
    obs_properties_t *props = obs_properties_create();
    obs_property_t *list = obs_properties_add_list(props, "window", obs_module_text("Window"), OBS_COMBO_TYPE_LIST,
                                                   OBS_COMBO_FORMAT_STRING);
    // A separate connection, so the capturing one is not used here without its lock.
    XcbConnection x;
    // With nothing chosen there is no entry to add afterwards.
    bool listed = chosen.empty();
    if (x.open()) {
        for (const WindowInfo &w : listTopLevelWindows(x)) {
            if (ownWindow(w))
                continue;
            const std::string value = w.encoded();
            listed = listed || value == chosen;
            obs_property_list_add_string(list, windowListName(w.title, w.windowClass, w.executable).c_str(),
                                         value.c_str());
        }
    }
    // The chosen window stays in the list: written in another form (an
    // executable with ".exe"), or marked as gone (and not choosable) when no
    // window of that title and class is there now.
    if (!listed) {
        // If "Notes:Editor:edit.exe" was saved and the window is now listed as
        // "Notes:Editor:edit", the texts differ but title and class agree, so the entry stays
        // choosable.
        const WindowSpec spec = parseSpec(chosen);
        bool present = false;
        if (x.ok()) {
            for (const WindowInfo &w : listTopLevelWindows(x))
                present = present || (w.title == spec.title && w.windowClass == spec.windowClass);
        }
        std::string name = windowListName(spec.title, spec.windowClass, spec.executable);
        if (!present)
            name += obs_module_text("WindowNotFound");
        // The entry's value is the saved text itself, so showing the list does not rewrite the
        // setting.
        const size_t index = obs_property_list_add_string(list, name.c_str(), chosen.c_str());
        obs_property_list_item_disable(list, index, !present);
    }
    // Offers a single choice, and update() does not read it.
    obs_property_t *method = obs_properties_add_list(props, "method", obs_module_text("Method"), OBS_COMBO_TYPE_LIST,
                                                     OBS_COMBO_FORMAT_INT);
    obs_property_list_add_int(method, obs_module_text("Method.Composite"), 0);
    obs_property_t *priority = obs_properties_add_list(props, "priority", obs_module_text("Priority"),
                                                       OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
    obs_property_list_add_int(priority, obs_module_text("Priority.Class"), PriorityClass);
    obs_property_list_add_int(priority, obs_module_text("Priority.Title"), PriorityTitle);
    obs_property_list_add_int(priority, obs_module_text("Priority.Exe"), PriorityExe);
    obs_properties_add_bool(props, "cursor", obs_module_text("Cursor"));
    return props;
}

} // namespace

void registerWindowCapture()
{
    obs_source_info info = {};
    // Saved scenes refer to the source by this id, so changing it would orphan them.
    info.id = "window_capture";
    info.type = OBS_SOURCE_TYPE_INPUT;
    // Without the custom draw flag libobs starts an effect itself and passes it to videoRender(),
    // which hands it on to the frame and the cursor.
    info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_DO_NOT_DUPLICATE;
    info.get_name = getName;
    info.create = create;
    info.destroy = destroy;
    info.update = update;
    info.get_width = getWidth;
    info.get_height = getHeight;
    info.video_tick = videoTick;
    info.video_render = videoRender;
    info.get_defaults = getDefaults;
    info.get_properties = getProperties;
    info.icon_type = OBS_ICON_TYPE_WINDOW_CAPTURE;
    obs_register_source(&info);
}
