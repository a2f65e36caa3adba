// The whiteboard's picture for the capture of its window: what the current
// canvas shows, handed over with its alpha through libobs's own procedure
// get_own_window_picture (modules/include/zenta-own-window.h), so that the
// class's frames need neither a read-back of the window nor a colour keyed
// out of it.

#include "WhiteBoardView.h"

#include <zenta-own-window.h>
#include <zenta-picture.h>


#include <obs.h>

#include <map>
#include <memory>
#include <mutex>

namespace {

struct Published {
    QImage image; // ARGB32: B, G, R, A in memory, alpha straight
    uint64_t serial = 0;
};

// The pictures handed out, by X window; read on any thread.
std::mutex registryMutex;
std::map<uint64_t, std::shared_ptr<const Published>> registry;
uint64_t lastSerial = 0;

void onGetPicture(void *, calldata_t *cd)
{
    auto *out = static_cast<zenta_picture *>(calldata_ptr(cd, "picture"));
    const uint64_t window = uint64_t(calldata_int(cd, "window"));
    std::shared_ptr<const Published> published;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        auto it = registry.find(window);
        if (it != registry.end())
            published = it->second;
    }
    if (!out || !published) {
        calldata_set_bool(cd, "ok", false);
        return;
    }
    *out = {};
    out->format = VIDEO_FORMAT_BGRA;
    out->data[0] = published->image.constBits();
    out->linesize[0] = uint32_t(published->image.bytesPerLine());
    out->width = uint32_t(published->image.width());
    out->height = uint32_t(published->image.height());
    out->colorspace = VIDEO_CS_SRGB;
    out->range = VIDEO_RANGE_FULL;
    out->opaque = false;
    out->serial = published->serial;
    out->release = [](void *param) { delete static_cast<std::shared_ptr<const Published> *>(param); };
    out->release_param = new std::shared_ptr<const Published>(published);
    calldata_set_bool(cd, "ok", true);
}

// The procedure on libobs's own handler, once for each start of libobs.
void offerProcedure()
{
    proc_handler_t *procs = obs_initialized() ? obs_get_proc_handler() : nullptr;
    if (!procs)
        return;
    uint8_t stack[128];
    calldata_t cd;
    calldata_init_fixed(&cd, stack, sizeof(stack));
    calldata_set_int(&cd, "window", 0);
    calldata_set_ptr(&cd, "picture", nullptr);
    if (proc_handler_call(procs, ZENTA_OWN_WINDOW_PICTURE_PROC, &cd))
        return;
    proc_handler_add(procs, "void " ZENTA_OWN_WINDOW_PICTURE_PROC "(in int window, in ptr picture, out bool ok)",
                     onGetPicture, nullptr);
}

} // namespace

// Handed over at once, so that the next frame has it. (A stroke's next
// segment then copies the page once, as the picture handed out keeps the
// old one.)
void WhiteBoardView::publishPicture()
{
    offerProcedure();
    WhiteBoardCanvas *canvas = currentCanvas();
    QImage image = canvas ? canvas->shownImage() : QImage();
    if (image.isNull()) {
        // Nothing drawn: a clear picture of the board's size.
        image = QImage(size().expandedTo(QSize(2, 2)), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
    } else if (image.format() != QImage::Format_ARGB32) {
        image = image.convertToFormat(QImage::Format_ARGB32);
    }
    const uint64_t window = uint64_t(winId());
    auto published = std::make_shared<Published>();
    published->image = image;
    std::lock_guard<std::mutex> lock(registryMutex);
    published->serial = ++lastSerial;
    if (publishedWindow && publishedWindow != window)
        registry.erase(publishedWindow);
    registry[window] = std::move(published);
    publishedWindow = window;
}

void WhiteBoardView::withdrawPicture()
{
    std::lock_guard<std::mutex> lock(registryMutex);
    if (publishedWindow)
        registry.erase(publishedWindow);
    publishedWindow = 0;
}
