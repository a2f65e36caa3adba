#include "LiveStatusPresenter.h"

#include "ILiveStatusView.h"
#include "livewindow/LiveWindow.h"

#include <obs.hpp>
#include <util/platform.h>

LiveStatusPresenter::LiveStatusPresenter(LiveWindow *window, QObject *parent)
    : QObject(parent), window(window)
{
    cpuInfo = os_cpu_usage_info_start();
    timer.setInterval(2000);
    connect(&timer, &QTimer::timeout, this, &LiveStatusPresenter::sample);
}

LiveStatusPresenter::~LiveStatusPresenter()
{
    os_cpu_usage_info_destroy(cpuInfo);
}

void LiveStatusPresenter::addView(ILiveStatusView *view)
{
    views.insert(view);
    if (!timer.isActive())
        timer.start();
}

void LiveStatusPresenter::removeView(ILiveStatusView *view)
{
    views.remove(view);
    if (views.isEmpty())
        timer.stop();
}

void LiveStatusPresenter::sample()
{
    double bitrate = 0;
    OBSOutput output = window ? window->streamingOutput() : OBSOutput();
    const uint64_t now = os_gettime_ns();
    if (output && obs_output_active(output)) {
        const uint64_t bytes = obs_output_get_total_bytes(output);
        if (lastTime && bytes >= lastBytes && now > lastTime)
            bitrate = double(bytes - lastBytes) * 8.0 * 1e9 / double(now - lastTime);
        lastBytes = bytes;
    } else {
        lastBytes = 0;
    }
    lastTime = now;
    const double cpu = os_cpu_usage_info_query(cpuInfo);
    const double fps = obs_get_active_fps();
    for (ILiveStatusView *view : qAsConst(views)) {
        view->setBitrate(bitrate);
        view->setCpuUsage(cpu);
        view->setFrameRate(fps);
    }
}
