// "monitor_capture": one monitor of the X screen, read with MIT-SHM into a
// reused segment and texture. Monitors come from RandR; without RandR the
// whole screen is the only monitor.
//
// A consumer that scales on the CPU (the encoders' scaler under a software
// renderer) can take the screen without a texture through two procedures:
//   void read_screen(in ptr callback, in ptr param, in int left, in int top,
//                    in int right, in int bottom, out bool ok)
//     reads the monitor less the given margins now, with the pointer drawn
//     in, and calls `callback` (a signal_callback_t) with `param` and a
//     calldata holding "data" (ptr, BGRX), "linesize", "width", "height" and
//     "serial" (changes whenever the picture does). The picture is valid
//     only during the call.
//   void skip_drawing(in int frame_time, in int renders, in bool lift_cut)
//     the video frame of that time (obs_get_video_frame_time) takes the
//     screen from read_screen: the source's first `renders` drawings in it
//     (the canvas's) draw and read nothing, the last of them lifting the
//     canvas's cut when `lift_cut` (see zenta::CanvasSkip). Displays that
//     draw the source after the canvas still get it.

#include "xcb-capture.hpp"

#include <xcb/randr.h>

#include <callback/calldata.h>
#include <callback/proc.h>
#include <zenta-picture.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

using namespace zcap;

namespace {

struct Monitor {
    std::string name;
    int x = 0, y = 0;
    uint32_t w = 0, h = 0;
};

std::vector<Monitor> queryMonitors(XcbConnection &x)
{
    std::vector<Monitor> out;
    if (!x.ok())
        return out;
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(x.conn, &xcb_randr_id);
    if (ext && ext->present) {
        xcb_randr_get_monitors_reply_t *r =
            xcb_randr_get_monitors_reply(x.conn, xcb_randr_get_monitors(x.conn, x.screen->root, 1), nullptr);
        if (r) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem; xcb_randr_monitor_info_next(&it)) {
                Monitor m;
                m.x = it.data->x;
                m.y = it.data->y;
                m.w = it.data->width;
                m.h = it.data->height;
                xcb_get_atom_name_reply_t *n =
                    xcb_get_atom_name_reply(x.conn, xcb_get_atom_name(x.conn, it.data->name), nullptr);
                if (n)
                    m.name.assign(xcb_get_atom_name_name(n), size_t(xcb_get_atom_name_name_length(n)));
                free(n);
                if (m.w && m.h)
                    out.push_back(m);
            }
            free(r);
        }
    }
    if (out.empty()) {
        Monitor m;
        m.name = "Screen";
        m.w = x.screen->width_in_pixels;
        m.h = x.screen->height_in_pixels;
        out.push_back(m);
    }
    return out;
}

struct MonitorCapture {
    obs_source_t *source = nullptr;
    XcbConnection x;
    FrameCapture frame;
    CursorOverlay cursor;

    std::mutex lock;
    int x0 = 0, y0 = 0;
    uint32_t w = 0, h = 0;
    bool showCursor = true;
    bool grabbed = false;
    bool failedLogged = false;

    // The screen read on the CPU (read_screen), beside the drawn texture:
    // its own segments and pointer, under a lock of its own so that the
    // graphics thread never waits for the consumer's scaling.
    std::mutex cpuLock;
    CpuFrameReader cpuFrame;
    CursorOverlay cpuCursor;
    zenta::CanvasSkip skip;
};

const char *getName(void *)
{
    return obs_module_text("MonitorCapture");
}

void update(void *data, obs_data_t *settings)
{
    auto *c = static_cast<MonitorCapture *>(data);
    std::lock_guard<std::mutex> g(c->lock);
    c->showCursor = obs_data_get_bool(settings, "capture_cursor");
    if (!c->x.ok())
        return;
    const std::vector<Monitor> monitors = queryMonitors(c->x);
    long long index = obs_data_get_int(settings, "monitor");
    if (index < 0 || index >= (long long)monitors.size())
        index = 0;
    const Monitor &m = monitors[size_t(index)];
    c->x0 = m.x;
    c->y0 = m.y;
    c->w = m.w;
    c->h = m.h;
}

void readScreen(void *data, calldata_t *cd)
{
    auto *c = static_cast<MonitorCapture *>(data);
    calldata_set_bool(cd, "ok", false);
    auto callback = reinterpret_cast<signal_callback_t>(calldata_ptr(cd, "callback"));
    if (!callback)
        return;
    int x0, y0;
    uint32_t w, h;
    bool cursor;
    {
        std::lock_guard<std::mutex> g(c->lock);
        x0 = c->x0;
        y0 = c->y0;
        w = c->w;
        h = c->h;
        cursor = c->showCursor;
    }
    const long long left = calldata_int(cd, "left"), top = calldata_int(cd, "top");
    const long long right = calldata_int(cd, "right"), bottom = calldata_int(cd, "bottom");
    if (left < 0 || top < 0 || right < 0 || bottom < 0 || left + right >= w || top + bottom >= h)
        return;
    std::lock_guard<std::mutex> g(c->cpuLock);
    if (!c->x.ok() || !c->cpuFrame.read(c->x, c->x.screen->root, x0 + int(left), y0 + int(top),
                                        w - uint32_t(left + right), h - uint32_t(top + bottom),
                                        cursor ? &c->cpuCursor : nullptr))
        return;
    calldata_t frame;
    calldata_init(&frame);
    calldata_set_ptr(&frame, "data", const_cast<uint8_t *>(c->cpuFrame.data()));
    calldata_set_int(&frame, "linesize", (long long)c->cpuFrame.width() * 4);
    calldata_set_int(&frame, "width", c->cpuFrame.width());
    calldata_set_int(&frame, "height", c->cpuFrame.height());
    calldata_set_int(&frame, "serial", (long long)c->cpuFrame.serial());
    callback(calldata_ptr(cd, "param"), &frame);
    calldata_free(&frame);
    calldata_set_bool(cd, "ok", true);
}

void *create(obs_data_t *settings, obs_source_t *source)
{
    auto *c = new MonitorCapture;
    c->source = source;
    if (!c->x.open())
        blog(LOG_ERROR, "[monitor_capture] '%s': cannot open the X display; the source stays empty",
             obs_source_get_name(source));
    else if (!c->x.hasShm)
        blog(LOG_WARNING, "[monitor_capture] no MIT-SHM on this display; falling back to plain GetImage");
    update(c, settings);
    proc_handler_t *procs = obs_source_get_proc_handler(source);
    proc_handler_add(procs,
                     "void read_screen(in ptr callback, in ptr param, in int left, in int top, in int right, "
                     "in int bottom, out bool ok)",
                     readScreen, c);
    c->skip.addProc(source);
    return c;
}

void destroy(void *data)
{
    // Members go in reverse order: textures and the segment before the connection.
    delete static_cast<MonitorCapture *>(data);
}

uint32_t getWidth(void *data)
{
    auto *c = static_cast<MonitorCapture *>(data);
    std::lock_guard<std::mutex> g(c->lock);
    return c->w;
}

uint32_t getHeight(void *data)
{
    auto *c = static_cast<MonitorCapture *>(data);
    std::lock_guard<std::mutex> g(c->lock);
    return c->h;
}

void videoTick(void *data, float)
{
    auto *c = static_cast<MonitorCapture *>(data);
    std::lock_guard<std::mutex> g(c->lock);
    c->grabbed = false;
}

// The screen is read when the source is drawn, at most once per frame, so a
// source that nobody draws costs nothing.
void videoRender(void *data, gs_effect_t *effect)
{
    auto *c = static_cast<MonitorCapture *>(data);
    if (c->skip.now())
        return;
    std::lock_guard<std::mutex> g(c->lock);
    if (!c->grabbed) {
        c->grabbed = true;
        if (c->frame.grab(c->x, c->x.screen ? c->x.screen->root : 0, c->x0, c->y0, c->w, c->h, false)) {
            c->failedLogged = false;
        } else if (!c->failedLogged) {
            c->failedLogged = true;
            blog(LOG_WARNING, "[monitor_capture] '%s': reading the screen failed", obs_source_get_name(c->source));
        }
        if (c->showCursor)
            c->cursor.update(c->x, c->x0, c->y0);
    }
    c->frame.render(effect);
    if (c->showCursor)
        c->cursor.render(effect, c->w, c->h);
}

void getDefaults(obs_data_t *settings)
{
    obs_data_set_default_int(settings, "monitor", 0);
    obs_data_set_default_int(settings, "method", 0);
    obs_data_set_default_bool(settings, "capture_cursor", true);
}

obs_properties_t *getProperties(void *data)
{
    auto *c = static_cast<MonitorCapture *>(data);
    obs_properties_t *props = obs_properties_create();
    obs_property_t *list = obs_properties_add_list(props, "monitor", obs_module_text("Monitor"), OBS_COMBO_TYPE_LIST,
                                                   OBS_COMBO_FORMAT_INT);
    XcbConnection temp;
    XcbConnection *x = c && c->x.ok() ? &c->x : (temp.open() ? &temp : nullptr);
    if (x) {
        std::vector<Monitor> monitors;
        if (c) {
            std::lock_guard<std::mutex> g(c->lock);
            monitors = queryMonitors(*x);
        } else {
            monitors = queryMonitors(*x);
        }
        for (size_t i = 0; i < monitors.size(); ++i) {
            const Monitor &m = monitors[i];
            // "显示器 1 (1920×1080)": numbered from one, in the module's language.
            const std::string text = std::string(obs_module_text("Monitor")) + " " + std::to_string(i + 1) + " (" +
                                     std::to_string(m.w) + "\u00d7" + std::to_string(m.h) + ")";
            obs_property_list_add_int(list, text.c_str(), (long long)i);
        }
    }
    temp.close();
    obs_property_t *method = obs_properties_add_list(props, "method", obs_module_text("Method"), OBS_COMBO_TYPE_LIST,
                                                     OBS_COMBO_FORMAT_INT);
    obs_property_list_add_int(method, obs_module_text("Method.SharedMemory"), 0);
    obs_properties_add_bool(props, "capture_cursor", obs_module_text("CaptureCursor"));
    return props;
}

} // namespace

void registerMonitorCapture()
{
    obs_source_info info = {};
    info.id = "monitor_capture";
    info.type = OBS_SOURCE_TYPE_INPUT;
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
    info.icon_type = OBS_ICON_TYPE_DESKTOP_CAPTURE;
    obs_register_source(&info);
}
