/*
 * Turns running totals of bytes and frames into rates and pushes them to the registered views. A
 * timer calls update, which compares the current totals with those of the previous sample and
 * stores the new ones only after the rates are worked out. Views are held as plain pointers and
 * not owned, so a view must be removed before it is destroyed.
 */
#include "LiveStatusPresenter.h"

#include "ILiveStatusView.h"
#include "scene/IClassEngine.h"
#include "scene/BasicOutputHandler.h"

#include <obs.hpp>
#include <util/platform.h>

#include <algorithm>

LiveStatusPresenter::LiveStatusPresenter(IClassEngine *window, QObject *parent) : QObject(parent), window(window)
{
    cpuUsage = os_cpu_usage_info_start();
    timer.setInterval(2000);
    connect(&timer, &QTimer::timeout, this, &LiveStatusPresenter::update);
    timer.start();
}

LiveStatusPresenter::~LiveStatusPresenter()
{
    os_cpu_usage_info_destroy(cpuUsage);
}

// A new view learns the reconnect state at once, but its figures come with the next sample. Adding
// a view twice keeps one entry.
void LiveStatusPresenter::addView(ILiveStatusView *view)
{
    views.insert(view);
    view->setReconnecting(reconnecting);
    // After a pause without views, the first bitrate is the mean over the whole pause, since
    // lastTime was not moved meanwhile.
    if (!timer.isActive())
        timer.start();
}

void LiveStatusPresenter::removeView(ILiveStatusView *view)
{
    views.erase(view);
    if (views.empty())
        timer.stop();
}

void LiveStatusPresenter::setReconnecting(bool on)
{
    reconnecting = on;
    for (ILiveStatusView *view : views)
        view->setReconnecting(on);
}

// 500000 new bytes in 2 s give 500000 * 8 / 2 = 2000000 bits per second. The first check also
// keeps the unsigned subtraction from wrapping.
uint64_t LiveStatusPresenter::bitrate(uint64_t currentBytes, uint64_t lastBytes, uint64_t elapsedNs)
{
    if (currentBytes < lastBytes || elapsedNs == 0)
        return 0;
    const double seconds = double(elapsedNs) / 1000000000.0;
    return uint64_t(double((currentBytes - lastBytes) * 8) / seconds);
}

double LiveStatusPresenter::newPicturesPerSecond(uint64_t fresh, uint64_t skipped, uint64_t elapsedNs, double outputFps)
{
    if (elapsedNs == 0)
        return -1;
    // 60 fresh and 4 skipped frames in 2 s give 28. Limiting skipped to fresh keeps the unsigned
    // difference from wrapping; 62 fresh with none skipped give 31, cut to 30 at an output rate of
    // 30.
    const double rate = double(fresh - std::min(skipped, fresh)) * 1e9 / double(elapsedNs);
    return outputFps > 0 ? std::min(rate, outputFps) : rate;
}

void LiveStatusPresenter::update()
{
    OBSOutput output = window ? window->streamingOutput() : OBSOutput();
    uint64_t current = 0;
    const uint64_t now = os_gettime_ns();
    if (output) {
        const uint64_t total = obs_output_get_total_bytes(output);
        // A total that fell from 900000 to 100000 belongs to a new count: this sample shows 0, and
        // the next one counts from zero.
        current = total < lastBytes ? 0 : total;
        if (current == 0)
            lastBytes = 0;
        // The sample overrides whatever setReconnecting stored before it.
        reconnecting = obs_output_reconnecting(output);
    } else {
        lastBytes = 0;
        reconnecting = false;
    }
    const uint64_t rate = bitrate(current, lastBytes, now - lastTime);
    const double cpu = os_cpu_usage_info_query(cpuUsage);
    // What the students get: the frames that reached the encoders with a
    // picture made for them (the class picture may be made apart from
    // libobs's renderer, which then only draws the preview); nothing before
    // the encoders run.
    const BasicOutputHandler::EncoderFrames frames =
        window && window->outputHandler() ? window->outputHandler()->encoderFrames() : BasicOutputHandler::EncoderFrames();
    double fps = -1;
    obs_video_info ovi = {};
    // Counts below the last ones are of another video (made anew).
    // The stream encoder's drops start again with its next run.
    const uint64_t dropped = frames.streamDropped >= lastDropped ? frames.streamDropped - lastDropped : 0;
    // Two active samples in a row are needed, because the first one has no earlier counts to
    // compare with. Otherwise fps stays -1.
    if (frames.active && lastFramesActive && now > lastTime && frames.fresh >= lastFresh &&
        frames.skipped >= lastSkipped && obs_get_video_info(&ovi))
        fps = newPicturesPerSecond(frames.fresh - lastFresh, frames.skipped - lastSkipped + dropped, now - lastTime,
                                   double(ovi.fps_num) / double(std::max(ovi.fps_den, 1u)));
    lastFresh = frames.fresh;
    lastSkipped = frames.skipped;
    lastDropped = frames.streamDropped;
    lastFramesActive = frames.active;
    for (ILiveStatusView *view : views) {
        view->setBitrate(rate);
        view->setCpuUsage(cpu);
        view->setFps(fps);
        view->setReconnecting(reconnecting);
    }
    lastBytes = current;
    lastTime = now;
}
