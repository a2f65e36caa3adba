#pragma once

#include <QDialog>
#include <QModelIndex>
#include <QPointer>
#include <QScrollArea>

#include <memory>
#include <string>
#include <vector>

#include <obs.hpp>

class QFont;
class QFormLayout;
class QLabel;
class QLineEdit;
class QTimer;
class QVBoxLayout;
class VexaBasicProperties;
class VexaPropertiesView;

// What the view is given to reach its source: a new property set (owned by
// the view), and the updates run after the teacher changes a value.
typedef obs_properties_t *(*PropertiesReloadFunc)(void *obj);
typedef void (*PropertiesDeferredUpdateFunc)(void *obj, obs_data_t *settingsBefore, obs_data_t *settingsNow);
typedef void (*PropertiesImmediateUpdateFunc)(void *obj, obs_data_t *settings);

// A scroll area that never scrolls sideways: its widget is kept as wide as
// the area.
class VScrollArea : public QScrollArea {
    Q_OBJECT

public:
    explicit VScrollArea(QWidget *parent = nullptr);

protected:
    void resizeEvent(QResizeEvent *event) override;
};

// The binding of one control of the form to its libobs property: writes the
// control's value into the view's settings and runs the updates.
class WidgetInfo : public QObject {
    Q_OBJECT

public:
    WidgetInfo(VexaPropertiesView *view, obs_property_t *property, QWidget *widget);
    ~WidgetInfo() override;

    void setPasswordVisible(bool visible);
    void writeEditableList();

    VexaPropertiesView *ownerView;
    obs_property_t *boundProperty;
    QWidget *boundWidget;
    QPointer<QTimer> pendingUpdateTimer;
    bool updatePending = false;
    OBSData settingsBeforeChange;

public slots:
    void ControlChanged();
    void EditListAdd();
    void EditListAddText();
    void EditListAddFiles();
    void EditListAddDir();
    void EditListRemove();
    void EditListEdit();
    void EditListUp();
    void EditListDown();
    void EditListReordered(const QModelIndex &parent, int start, int end, const QModelIndex &destination, int row);

private:
    void writeBool(const char *name);
    void writeInt(const char *name);
    void writeFloat(const char *name);
    void writeText(const char *name);
    bool writePath(const char *name);
    void writeList(const char *name);
    bool writeColor(const char *name, bool alpha);
    bool writeFont(const char *name);
    void writeGroup(const char *name);
    void pressButton();
    bool switchCamera(const QByteArray &deviceId);
    void runDeferredUpdate();
};

// The generated settings editor of one libobs source: one row per visible
// property that the source's kind lets the teacher edit.
class VexaPropertiesView : public VScrollArea {
    Q_OBJECT

    friend class WidgetInfo;

public:
    VexaPropertiesView(OBSData settings, void *source, PropertiesReloadFunc reload,
                       PropertiesDeferredUpdateFunc deferredUpdate, PropertiesImmediateUpdateFunc immediateUpdate,
                       VexaBasicProperties *owner);
    ~VexaPropertiesView() override;

    // The binding of a property's control in the current form, or null.
    WidgetInfo *binding(const char *propertyName) const;

    QWidget *formWidget = nullptr;
    obs_properties_t *propertySet = nullptr;
    OBSData settingsData;
    void *sourceObject = nullptr;
    PropertiesReloadFunc reloadFunc = nullptr;
    PropertiesDeferredUpdateFunc deferredUpdateFunc = nullptr;
    PropertiesImmediateUpdateFunc immediateUpdateFunc = nullptr;
    std::vector<std::unique_ptr<WidgetInfo>> rowBindings;
    std::string focusPropertyName;
    QWidget *focusWidget = nullptr;
    bool updatesDeferred = false;
    VexaBasicProperties *ownerWindow = nullptr;

signals:
    void PropertiesResized();
    void Changed();
    void PropertiesRefreshed();

public slots:
    void ReloadProperties();
    void RefreshProperties();
    void SignalChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildRow(obs_property_t *property, QFormLayout *layout);
    QWidget *bindControl(obs_property_t *property, QWidget *control, const char *signal);
    WidgetInfo *addBinding(obs_property_t *property, QWidget *control);

    QWidget *makeCheckBox(obs_property_t *property);
    void makeIntInput(obs_property_t *property, QFormLayout *layout, QLabel *&label);
    void makeFloatInput(obs_property_t *property, QFormLayout *layout, QLabel *&label);
    QWidget *makeTextInput(obs_property_t *property, QFormLayout *layout, QLabel *&label);
    void makePathInput(obs_property_t *property, QFormLayout *layout, QLabel *&label);
    QWidget *makeListInput(obs_property_t *property);
    QWidget *makeButton(obs_property_t *property);
    void makeGroupBox(obs_property_t *property, QFormLayout *layout);
    void makeColorButton(obs_property_t *property, QFormLayout *layout, QLabel *&label, bool alpha);
    void makeFontButton(obs_property_t *property, QFormLayout *layout, QLabel *&label);
    void makeEditableList(obs_property_t *property, QFormLayout *layout, QLabel *&label);
    void makeFrameRateInput(obs_property_t *property, QFormLayout *layout, QLabel *&label);
    void addListButton(QVBoxLayout *column, WidgetInfo *info, const char *themeId, void (WidgetInfo::*slot)());

    // Integer spin boxes that have no place in their row (no slider): kept
    // alive for their bindings until the next refresh.
    std::vector<std::unique_ptr<QWidget>> detachedControls;
};

// One value of an editable list, typed or (for lists of files) browsed for.
class EditableItemDialog : public QDialog {
    Q_OBJECT

public:
    EditableItemDialog(QWidget *parent, const QString &text, bool browse, const char *filter = nullptr,
                       const char *defaultPath = nullptr);

    QString text() const;

    QLineEdit *lineEdit = nullptr;
    QString fileFilter;
    QString startFolder;

private:
    void browseForFile();
};

// A font settings object ("face", "style", "size", "flags") applied to a
// QFont; with limitSize the size is capped at max(28, the font's size).
void makeFont(obs_data_t *fontObject, QFont &font, bool limitSize = false);

// The "flags" of a font settings object: 1 bold, 2 italic, 4 underline,
// 8 strike-out.
int fontFlags(const QFont &font);

// A translated text with its %1 (if any) replaced.
QString uiTextWith(const char *key, const QString &argument);

// The style sheet of a font preview label for a font.
QString fontPreviewStyle(const QFont &font);
// The font's name in its preview label: cut with an ellipsis to the label's
// width (again whenever that changes), whole in the tool tip.
void setFontPreviewText(QLabel *label, const QString &text);

// Colours as libobs stores them: 0xAABBGGRR in the low 32 bits.
QColor colorFromInt(long long value);
long long colorToInt(const QColor &color);

// The text of a setting by list format, as the list rows compare it.
QString settingValueText(obs_data_t *settings, const char *name, obs_combo_format format);
QString autoselectValueText(obs_data_t *settings, const char *name, obs_combo_format format);

// Moves the selected rows of a list one place up (or down); a selected
// block at the edge stays and selected rows never pass each other. Returns
// the new order as indexes of the old rows; `selected` is updated in place.
std::vector<int> moveSelectedRows(std::vector<bool> &selected, bool up);
