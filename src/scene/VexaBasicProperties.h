#pragma once

#include "widgets/BaseWindow.h"

#include <QPointer>

#include <functional>
#include <mutex>

#include <obs.hpp>

class BaseDisplay;
class QAbstractButton;
class QDialogButtonBox;
class QSplitter;
class VexaPropertiesView;

// The settings window of one libobs source: a live preview above the
// generated editor, and OK / Cancel / Defaults. OK puts a new source into the
// scene on screen (named after its content), replaces a camera item whose
// device was switched, or hands the source to acceptHandler; any other close
// restores the settings the source had when the window opened.
class VexaBasicProperties : public BaseWindow {
    Q_OBJECT

public:
    VexaBasicProperties(QWidget *parent, OBSSource source, bool newSource);
    VexaBasicProperties(QWidget *parent, OBSSource source, OBSSceneItem item);
    VexaBasicProperties(QWidget *parent, OBSSource source, std::function<void(OBSSource)> onAccept);
    ~VexaBasicProperties() override;

    OBSSource source() const { return shownSource; }
    VexaPropertiesView *view() const { return propertiesView; }

    // The name a new source takes from its content ("" when none).
    static QString nameFromContent(obs_source_t *source);
    // The name itself when free, else "name 2", "name 3", ...
    static QString uniqueSourceName(const QString &name);

    QPointer<BaseDisplay> previewDisplay;
    bool accepting = false;
    bool isNewSource = false;
    std::function<void(OBSSource)> acceptHandler;
    OBSSceneItem editedItem;
    OBSSource shownSource;
    OBSSource openedSource;
    OBSSignal removeConnection;
    OBSSignal renameConnection;
    OBSSignal propertiesConnection;
    OBSData settingsSnapshot;
    VexaPropertiesView *propertiesView = nullptr;
    QDialogButtonBox *buttonBox = nullptr;
    QSplitter *splitter = nullptr;

signals:
    void accepted();
    void rejected();

public slots:
    void setSource(OBSSource refSource);
    // The buttons, for callers that act as the teacher would.
    void accept();
    void reject();

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_buttonBox_clicked(QAbstractButton *button);

private:
    void construct(OBSSource source, bool newSource);
    void detachPreview();
    void acceptChanges();

    static void renderSourcePreview(void *data, uint32_t cx, uint32_t cy);
    static void onSourceRemoved(void *data, calldata_t *params);
    static void onSourceRenamed(void *data, calldata_t *params);
    static void onUpdateProperties(void *data, calldata_t *params);

    // The source the preview draws, read on libobs's graphics thread. A draw
    // holds the lock while it renders, so a switch (which swaps it under the
    // lock) never releases a source that is being drawn.
    std::mutex previewMutex;
    OBSSource previewSource;
    bool previewAttached = false;
    // The window marked the opened source as showing; undone once.
    OBSSource showingSource;
    // Restore or accept runs once, however often the window is closed.
    bool finished = false;
};
