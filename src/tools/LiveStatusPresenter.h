#pragma once

#include <QObject>
#include <QSet>
#include <QTimer>

#include <cstdint>

class ILiveStatusView;
class LiveWindow;
struct os_cpu_usage_info;

// Samples the main window's stream output every 2000 ms for its views.
class LiveStatusPresenter : public QObject {
    Q_OBJECT

public:
    LiveStatusPresenter(LiveWindow *window, QObject *parent = nullptr);
    ~LiveStatusPresenter() override;

    void addView(ILiveStatusView *view);
    void removeView(ILiveStatusView *view);

private slots:
    void sample();

private:
    LiveWindow *window;
    QSet<ILiveStatusView *> views;
    QTimer timer;
    os_cpu_usage_info *cpuInfo = nullptr;
    uint64_t lastBytes = 0;
    uint64_t lastTime = 0;
};
