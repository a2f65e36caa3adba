#include <QtTest>

#include "LocalPlatform.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestProcess.h"
#include "app/Paths.h"
#include "app/QtTranslations.h"
#include "app/StartUp.h"
#include "program/StartWindows.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "app/LocaleQText.h"
#include "tools/LiveBar.h"
#include "tools/LiveStatusView.h"
#include "tools/RegionWindow.h"
#include "tools/PPTControlBarView.h"
#include "scene/SourceList.h"
#include "tools/WhiteBoardView.h"
#include "scene/VexaBasicProperties.h"
#include "SceneFiles.h"
#include "Settled.h"
#include "livewindow/EngineSetup.h"
#include "livewindow/SceneCollection.h"
#include "widgets/BaseDialog.h"
#include "widgets/BaseDropdownButton.h"
#include "tools/LoginWindow.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QTabBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <QWebEngineView>

#include <obs.hpp>

#include <functional>

namespace {

const QString kClassName = QStringLiteral("初二数学·函数复习");

// Every text a widget shows or tells: its own texts, tool tip and title,
// the entries of lists, tabs and menus.
void collectTexts(QWidget *widget, const QString &where, QStringList &out)
{
    auto add = [&](const QString &text) {
        if (!text.trimmed().isEmpty())
            out << QStringLiteral("%1 [%2]: %3").arg(where, widget->objectName(), text);
    };
    add(widget->toolTip());
    if (widget->isWindow())
        add(widget->windowTitle());
    if (auto *label = qobject_cast<QLabel *>(widget))
        add(label->text());
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        add(button->text());
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        add(edit->placeholderText());
    if (auto *group = qobject_cast<QGroupBox *>(widget))
        add(group->title());
    if (auto *combo = qobject_cast<QComboBox *>(widget))
        for (int i = 0; i < combo->count(); ++i)
            add(combo->itemText(i));
    if (auto *tabs = qobject_cast<QTabBar *>(widget))
        for (int i = 0; i < tabs->count(); ++i) {
            add(tabs->tabText(i));
            add(tabs->tabToolTip(i));
        }
    if (auto *list = qobject_cast<QListWidget *>(widget))
        for (int i = 0; i < list->count(); ++i)
            add(list->item(i)->text());
    for (QAction *action : widget->actions()) {
        add(action->text());
        if (action->toolTip() != action->text())
            add(action->toolTip());
        if (QMenu *sub = action->menu())
            collectTexts(sub, where + "/" + action->text(), out);
    }
}

bool insideWebPage(QWidget *widget)
{
    for (QWidget *w = widget; w; w = w->parentWidget())
        if (qobject_cast<QWebEngineView *>(w))
            return true;
    return false;
}

// The widest line of a text in a font.
int textWidth(const QFontMetrics &metrics, const QString &text)
{
    int widest = 0;
    for (const QString &line : text.split('\n'))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    return widest;
}

// Each label, button, check box and tab shown whose text is wider than the
// room its widget gives the text (which the style then cuts or elides), as
// "where [name]: text (need px in room px)"; up to slack px more are
// let pass.
void collectMisfits(QWidget *widget, const QString &where, QStringList &out, int slack = 0)
{
    if (!widget->isVisible() || insideWebPage(widget))
        return;
    auto misfit = [&](const QString &text, int need, int room) {
        if (need > room + slack)
            out << QStringLiteral("%1 [%2 %3]: \"%4\" needs %5 px in %6 px")
                       .arg(where, QString::fromLatin1(widget->metaObject()->className()), widget->objectName(), text)
                       .arg(need)
                       .arg(room);
    };
    const QFontMetrics metrics = widget->fontMetrics();
    if (auto *label = qobject_cast<QLabel *>(widget)) {
        const QString text = label->text();
        const bool rich = label->textFormat() == Qt::RichText ||
                          (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
        if (!text.isEmpty() && !label->wordWrap() && !rich)
            misfit(text, textWidth(metrics, text),
                   label->contentsRect().width() - 2 * label->margin() - std::max(label->indent(), 0));
    } else if (auto *tool = qobject_cast<QToolButton *>(widget)) {
        const QString text = tool->text();
        if (!text.isEmpty() && tool->toolButtonStyle() != Qt::ToolButtonIconOnly) {
            const bool beside = tool->toolButtonStyle() == Qt::ToolButtonTextBesideIcon;
            misfit(text, textWidth(metrics, text) + (beside ? tool->iconSize().width() + 4 : 0),
                   tool->contentsRect().width());
        }
    } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
        const QString text = button->text();
        if (!text.isEmpty()) {
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = text;
            option.icon = button->icon();
            option.iconSize = button->iconSize();
            QStyle::SubElement contents = QStyle::SE_PushButtonContents;
            if (qobject_cast<QRadioButton *>(button))
                contents = QStyle::SE_RadioButtonContents;
            else if (qobject_cast<QCheckBox *>(button))
                contents = QStyle::SE_CheckBoxContents;
            const QRect room = button->style()->subElementRect(contents, &option, button);
            const int icon = option.icon.isNull() ? 0 : option.iconSize.width() + 4;
            misfit(text, textWidth(metrics, text) + icon, room.width());
        }
    } else if (auto *tabs = qobject_cast<QTabBar *>(widget)) {
        for (int i = 0; i < tabs->count(); ++i)
            misfit(tabs->tabText(i), textWidth(metrics, tabs->tabText(i)), tabs->tabRect(i).width());
    }
}

// A label shown whose text's ink (the glyphs as drawn, descenders and
// accents included) reaches out of the label above or below, where it is
// cut, as "where [name]: text (ink rows in label rows)".
void collectCutInk(QLabel *label, const QString &where, QStringList &out)
{
    const QString text = label->text();
    if (!label->isVisible() || text.isEmpty() || label->wordWrap() || insideWebPage(label) ||
        !(label->alignment() & Qt::AlignVCenter) || Qt::mightBeRichText(text))
        return;
    const QFontMetrics metrics = label->fontMetrics();
    const QRect room = label->contentsRect();
    // A single line centred as the label draws it: its line box in the
    // middle, the baseline at its ascent.
    const int baseline = room.top() + (room.height() - metrics.height()) / 2 + metrics.ascent();
    const QRect ink = metrics.tightBoundingRect(text).translated(0, baseline);
    if (ink.top() < 0 || ink.bottom() >= label->height())
        out << QStringLiteral("%1 [QLabel %2]: \"%3\" has ink on rows %4 to %5 of a label of %6 rows")
                   .arg(where, label->objectName(), text)
                   .arg(ink.top())
                   .arg(ink.bottom())
                   .arg(label->height());
}

} // namespace

// The class window and the windows it opens in each interface language:
// every text of the program comes from the language's own file, so that
// the English interface shows no Chinese and the Chinese one no English.
// Texts from the platform (its pages, the class name) and the teacher's
// source names are not the program's.
class TestInterfaceLanguage : public QObject {
    Q_OBJECT

    QPointer<LoginWindow> login;

    // The texts of the studio's windows made since `before`, less the
    // platform's pages.
    static QStringList studioTexts(const QList<QPointer<QWidget>> &before)
    {
        QStringList texts;
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (before.contains(top) || qobject_cast<LoginWindow *>(top) || top->inherits("ChatWindow"))
                continue;
            const QString where = QString::fromLatin1(top->metaObject()->className());
            collectTexts(top, where, texts);
            for (QWidget *child : top->findChildren<QWidget *>())
                if (!insideWebPage(child))
                    collectTexts(child, where, texts);
        }
        texts.removeDuplicates();
        return texts;
    }

    static QStringList offending(const QStringList &texts, const QRegularExpression &wrong,
                                 const QStringList &allowed)
    {
        QStringList found;
        for (QString text : texts) {
            QString body = text.mid(text.indexOf("]: ") + 3);
            for (const QString &each : allowed)
                body.remove(each);
            if (wrong.match(body).hasMatch())
                found << text;
        }
        return found;
    }

    // The interface language as a new start sets it, and a class of its
    // own: scene names are the teacher's once stored.
    static void useLanguage(const QString &language)
    {
        zentaApp()->globalConfig.set("General", "Language", language.toStdString());
        zentaApp()->initLocale();
        installQtTranslations(language.toStdString());
        // libobs's modules speak the language too.
        obs_set_locale(language.toUtf8().constData());
        QDir basic(scenesFolder());
        for (const QString &name : basic.entryList({"scenes.json*"}, QDir::Files))
            basic.remove(name);
    }

    static QString scenesFolder() { return qEnvironmentVariable("XDG_CONFIG_HOME") + "/zenta-v2/basic"; }

private slots:
    void initTestCase()
    {
        login = showLoginWindow();
        QVERIFY(QTest::qWaitForWindowExposed(login));
    }

    void everyTextInTheInterfaceLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("wrong");
        QTest::addColumn<QStringList>("allowed");
        // Chinese characters and punctuation in English; English words in Chinese.
        QTest::newRow("en-US") << "en-US" << QStringLiteral("[\\x{3000}-\\x{303f}\\x{4e00}-\\x{9fff}\\x{ff00}-\\x{ffef}]")
                               << QStringList{kClassName, "红色方块", "简体中文", "繁體中文",
                                              // the board window's title, by which its capture finds it
                                              "Zenta画板"};
        QTest::newRow("zh-CN") << "zh-CN" << QStringLiteral("[A-Za-z]{3,}")
                               << QStringList{"Zenta", "Copyright", "English", "CPU", "fps", "kbp/s", "mp4", "flv", "mkv",
                                              "Sans Serif", "Regular", "#ffffff"};
    }

    void everyTextInTheInterfaceLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, wrong);
        QFETCH(QStringList, allowed);
        useLanguage(language);
        QList<QPointer<QWidget>> before;
        for (QWidget *top : QApplication::topLevelWidgets())
            before << top;

        QPointer<LiveWindow> window = openLiveWindow(login, kClassName, 1765700000, 3101, false);
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // A source of the teacher's, selected: its strip, row and menu.
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_int(settings, "width", 200);
        obs_data_set_int(settings, "height", 100);
        OBSSourceAutoRelease colour = obs_source_create("color_source", "红色方块", settings, nullptr);
        obs_scene_add(window->activeScene(false), colour);
        QTRY_VERIFY(window->sourceList->count() > 0);
        window->openSettingsWindow(window, true);
        window->addTextButton->click();
        QTRY_VERIFY(window->propertiesWindow);
        QVERIFY(QTest::qWaitForWindowExposed(window->propertiesWindow));
        // The menu offers the item's actions only once the new item is the
        // list's selection (its select signal is queued to this thread).
        QTRY_VERIFY(window->selectedSceneItem());
        window->on_mainPreview_customContextMenuRequested(QPoint());
        const QString fit = localeQText("Source.FitToScreen");
        QTRY_VERIFY2(([&] {
                         for (QWidget *top : QApplication::topLevelWidgets())
                             if (top->objectName() == "previewMenu" && top->isVisible())
                                 for (QAction *action : top->actions())
                                     if (action->text() == fit)
                                         return true;
                         return false;
                     }()),
                     "the preview's menu with the item's actions");

        const QStringList texts = studioTexts(before);
        QVERIFY(texts.size() > 50);
        // The walk reached the preview's menu, the settings and the properties window.
        for (const char *key : {"Source.FitToScreen", "SettingsWindow.General.Language", "Basic.PropertiesWindow.SelectFont"})
            QVERIFY2(!texts.filter(QString::fromStdString(localeText(key))).isEmpty(), key);
        const QStringList found = offending(texts, QRegularExpression(wrong), allowed);
        for (const QString &text : found)
            qWarning("%s", qPrintable(text));
        QVERIFY2(found.isEmpty(), qPrintable(QString("%1 texts not in %2").arg(found.size()).arg(language)));

        // What the capture sources offer: monitors by number and size, in the
        // interface's language; no window of the studio's own (the board).
        auto listed = [](const char *kind, const char *property) {
            QStringList names;
            obs_properties_t *props = obs_get_source_properties(kind);
            obs_property_t *list = obs_properties_get(props, property);
            for (size_t i = 0; list && i < obs_property_list_item_count(list); ++i)
                names << QString::fromUtf8(obs_property_list_item_name(list, i));
            obs_properties_destroy(props);
            return names;
        };
        const QStringList monitors = listed("monitor_capture", "monitor");
        QVERIFY(!monitors.isEmpty());
        const QSize screen = QGuiApplication::primaryScreen()->size() * QGuiApplication::primaryScreen()->devicePixelRatio();
        QCOMPARE(monitors.first(), QString("%1 1 (%2\u00d7%3)")
                                       .arg(language == "en-US" ? "Display" : "显示器")
                                       .arg(screen.width())
                                       .arg(screen.height()));
        QVERIFY(window->whiteBoardView && window->whiteBoardView->isVisible());
        const QStringList windows = listed("window_capture", "window");
        const QString own = "[" + QFileInfo(QCoreApplication::applicationFilePath()).fileName() + "]";
        QVERIFY2(windows.filter(own).isEmpty(), qPrintable(windows.join(", ")));

        // No two entries of the preview's menu read the same.
        QStringList entries;
        std::function<void(QMenu *)> gather = [&](QMenu *menu) {
            for (QAction *action : menu->actions()) {
                entries << action->text();
                if (action->menu())
                    gather(action->menu());
            }
        };
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->objectName() == "previewMenu" && top->isVisible())
                gather(qobject_cast<QMenu *>(top));
        QVERIFY(entries.size() > 20);
        const int all = entries.size();
        entries.removeDuplicates();
        QCOMPARE(entries.size(), all);

        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->objectName() == "previewMenu" || top->inherits("SettingsWindow"))
                top->close();
        if (window->propertiesWindow)
            window->propertiesWindow->close();
        window->reallyClose();
        QTRY_VERIFY_WITH_TIMEOUT(!window, 15000);
        QTRY_VERIFY(login && login->isVisible());
    }

    // In each language every text of the class window, its live bar, its
    // slide bar, a source's properties and each page of the settings is as
    // wide as its room at most: nothing is cut or elided.
    void everyLabelFitsItsText_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("en-US") << "en-US";
        QTest::newRow("zh-CN") << "zh-CN";
        QTest::newRow("zh-TW") << "zh-TW";
    }

    void everyLabelFitsItsText()
    {
        QFETCH(QString, language);
        useLanguage(language);
        QPointer<LiveWindow> window = openLiveWindow(login, kClassName, 1765700000, 3101, false);
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_int(settings, "width", 200);
        obs_data_set_int(settings, "height", 100);
        OBSSourceAutoRelease colour = obs_source_create("color_source", "红色方块", settings, nullptr);
        obs_sceneitem_select(obs_scene_add(window->activeScene(false), colour), true);
        QTRY_VERIFY(window->sourceList->count() > 0);
        window->liveBar->show();
        QVERIFY(QTest::qWaitForWindowExposed(window->liveBar));

        QStringList misfits;
        auto walk = [&misfits](QWidget *top) {
            const QString where = QString::fromLatin1(top->metaObject()->className());
            collectMisfits(top, where, misfits);
            for (QWidget *child : top->findChildren<QWidget *>())
                collectMisfits(child, where, misfits);
        };
        // The class window closes whatever fails on the way.
        struct Closer {
            QPointer<LiveWindow> &window;
            ~Closer()
            {
                for (QWidget *top : QApplication::topLevelWidgets())
                    if (top->inherits("SettingsWindow"))
                        top->close();
                if (window && window->propertiesWindow)
                    window->propertiesWindow->close();
                if (window) {
                    window->liveBar->hide();
                    window->reallyClose();
                }
            }
        } closer{window};

        // The slide bar with the whiteboard's tab, as a first document
        // brings it (the whiteboard's pages are the program's own).
        window->addPPT(0);
        window->addPPT(0);
        auto *slideTabs = window->pptControlBar->findChild<QTabBar *>();
        QVERIFY(slideTabs);
        QTRY_VERIFY(slideTabs->count() > 0);
        QCOMPARE(slideTabs->tabText(0), localeQText("Document.Whiteboard"));

        QVERIFY(settled::layouts());
        walk(window);
        walk(window->liveBar);
        if (window->pptControlBar->isVisible())
            walk(window->pptControlBar);
        // The stream buttons as they read while live.
        window->streamButton->setText(localeQText("ControlBar.StopStreaming") + " 01:23:45");
        window->liveBar->streamButton->setText(localeQText("ControlBar.StopStreaming"));
        QVERIFY(settled::layouts());
        collectMisfits(window->streamButton, "LiveWindow", misfits);
        collectMisfits(window->liveBar->streamButton, "LiveBar", misfits);

        window->addTextButton->click();
        QTRY_VERIFY(window->propertiesWindow);
        QVERIFY(QTest::qWaitForWindowExposed(window->propertiesWindow));
        walk(window->propertiesWindow);
        window->propertiesWindow->close();

        window->openSettingsWindow(window, true);
        QWidget *settingsWindow = nullptr;
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->inherits("SettingsWindow") && top->isVisible())
                settingsWindow = top;
        QVERIFY(settingsWindow);
        auto *pages = settingsWindow->findChild<QListWidget *>("optionsList");
        QVERIFY(pages);
        for (int page = 0; page < pages->count(); ++page) {
            pages->setCurrentRow(page);
            QVERIFY(settled::layouts());
            walk(settingsWindow);
        }
        settingsWindow->close();

        misfits.removeDuplicates();
        for (const QString &each : misfits)
            qWarning("%s", qPrintable(each));
        QVERIFY2(misfits.isEmpty(), qPrintable(QString("%1 texts cut in %2").arg(misfits.size()).arg(language)));
        window->liveBar->hide();
        window->reallyClose();
        QTRY_VERIFY_WITH_TIMEOUT(!window, 15000);
        QTRY_VERIFY(login && login->isVisible());
    }

    // The live bar of a desktop share while the class is live, in each
    // language: each of its texts shows whole, its descenders ("Sharing: g",
    // the brackets of "(1920×1080)") and its last character ("CPU 11.3%")
    // included.
    void liveBarShowsItsWholeTexts_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("en-US") << "en-US";
        QTest::newRow("zh-CN") << "zh-CN";
        QTest::newRow("zh-TW") << "zh-TW";
    }

    void liveBarShowsItsWholeTexts()
    {
        QFETCH(QString, language);
        useLanguage(language);
        QPointer<LiveWindow> window = openLiveWindow(login, kClassName, 1765700000, 3101, false);
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        LiveBar *bar = window->liveBar;
        OBSSourceAutoRelease capture = obs_source_create_private("monitor_capture", "desktop_monitor", nullptr);
        QVERIFY(capture);
        bar->shareSource = capture;
        const auto closer = qScopeGuard([&] {
            if (!window)
                return;
            bar->regionWindow->hide();
            bar->shareSource = nullptr;
            bar->hide();
            window->reallyClose();
        });
        bar->show();
        QVERIFY(QTest::qWaitForWindowExposed(bar));
        // What a live class shows: the figures, the class clock, the stream.
        bar->liveStatusView->setFps(30);
        bar->classTimeLabel->setText(localeQText("LiveBar.ClassOn") + " 01:23:45");
        bar->streamButton->setText(localeQText("ControlBar.StopStreaming"));

        auto cutTexts = [&]() {
            QStringList misfits;
            for (QWidget *child : bar->findChildren<QWidget *>()) {
                // A widget at its own size hint rounds its text's width
                // down to the pixel: the fraction beyond is not seen.
                collectMisfits(child, "LiveBar", misfits, 1);
                if (auto *label = qobject_cast<QLabel *>(child))
                    collectCutInk(label, "LiveBar", misfits);
            }
            misfits.removeDuplicates();
            return misfits;
        };
        for (const bool region : {true, false}) {
            bar->regionShare = !region;
            if (region)
                window->switchShareToRegion();
            else
                window->switchShareToScreen();
            QVERIFY(bar->modeSelectButton->findChild<QLabel *>("text")->text().startsWith(
                localeQText("LiveBar.Sharing")));
            // The figures as they change while live; the bar may take its
            // new width a moment later.
            for (const double cpu : {9.4, 11.3, 100.0}) {
                bar->liveStatusView->setCpuUsage(cpu);
                bar->liveStatusView->setBitrate(cpu > 50 ? 612000 : 2612000);
                QTRY_VERIFY2_WITH_TIMEOUT(cutTexts().isEmpty(),
                                          qPrintable(language + ": " + cutTexts().join("; ")), 5000);
            }
        }
    }

    // What the class window tells about the teacher's scene file, and what
    // the class settings' repair tells: in the interface's language, the
    // Chinese wording as it always was.
    void noticesInTheInterfaceLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("told");
        const int deep = scenecollection::maxNestedScenes;
        const int most = scenecollection::maxLoadedItems;
        QTest::newRow("en-US") << "en-US"
                               << QStringList{
                                      "The scene file held sources or scenes of the same name; the later ones were "
                                      "kept under new names: 色块 → 色块 2",
                                      "These sources cannot be made on this computer and are kept unchanged in the "
                                      "scene file: 旧插件素材",
                                      QString("Scenes are nested too deep (a scene shows at most %1 nested scenes); "
                                              "these nested scenes were not loaded and are kept in the scene file: ")
                                          .arg(deep),
                                      QString("Too many sources in the scenes (a class shows at most %1 sources); ")
                                          .arg(most),
                                      " were not loaded and are kept in the scene file: 课堂",
                                      "The files of these sources cannot be read (not a plain file, too large, too "
                                      "large a picture, a picture format that cannot be used, or a media file that does "
                                      "not play on its own, such as a playlist) and are not shown: 挂图",
                                      "The class settings file was damaged; the original was kept as:\n/tmp/basic.ini.x",
                                      "These class settings had values that are not valid and are back to their "
                                      "defaults: Frame rate, Audio track"};
        QTest::newRow("zh-CN") << "zh-CN"
                               << QStringList{
                                      "场景文件中有重名的素材或场景，后出现的已改名保留：色块 → 色块 2",
                                      "以下素材在本机无法创建，已原样保留在场景文件中：旧插件素材",
                                      QString("场景嵌套过多（每个场景最多显示 %1 个嵌套场景），以下嵌套的场景未加载，"
                                              "已保留在场景文件中：")
                                          .arg(deep),
                                      QString("场景中的素材过多（课堂最多显示 %1 个素材），").arg(most),
                                      " 个未加载，已保留在场景文件中：课堂",
                                      "以下素材的文件无法读取（不是普通文件、文件过大或图片过大、无法使用的图片格式，"
                                      "或是不能单独播放的媒体文件，如播放列表），未能显示：挂图",
                                      "课堂设置文件已损坏，原文件已另存为：\n/tmp/basic.ini.x",
                                      "课堂设置中以下项目的值无效，已恢复为默认值：帧率、音轨"};
    }

    void noticesInTheInterfaceLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QStringList, told);
        useLanguage(language);
        // A scene file with one of each thing the class window tells about.
        auto color = [](const QString &name) {
            return QJsonObject{{"id", "color_source"},
                               {"name", name},
                               {"settings", QJsonObject{{"width", 64}, {"height", 64}}}};
        };
        QStringList crowded;
        for (int i = 0; i < scenecollection::maxLoadedItems + 5; ++i)
            crowded << "色块";
        QJsonArray sources{scenefiles::sceneEntry("课堂", QStringList{"旧插件素材", "挂图", "层0", "甲"} + crowded),
                           scenefiles::sceneEntry("甲", {"乙"}), scenefiles::sceneEntry("乙", {"甲"}),
                           color("色块"), color("色块"),
                           QJsonObject{{"id", "no_such_kind"}, {"name", "旧插件素材"}},
                           QJsonObject{{"id", "image_source"},
                                       {"name", "挂图"},
                                       {"settings", QJsonObject{{"file", scenesFolder()}}}}};
        for (int i = 0; i <= scenecollection::maxNestedScenes + 1; ++i)
            sources.append(scenefiles::sceneEntry(QString("层%1").arg(i), {QString("层%1").arg(i + 1)}));
        QFile file(scenesFolder() + "/scenes.json");
        QVERIFY(QDir().mkpath(scenesFolder()) && file.open(QIODevice::WriteOnly));
        file.write(scenefiles::collection(sources, {}, "课堂"));
        file.close();

        QPointer<LiveWindow> window = openLiveWindow(login, kClassName, 1765700000, 3101, false);
        QVERIFY(window);
        auto shownNotice = [&window] {
            for (BaseDialog *each : window->findChildren<BaseDialog *>("sceneCollectionNotice"))
                if (each->isVisible())
                    return each;
            return static_cast<BaseDialog *>(nullptr);
        };
        QPointer<BaseDialog> notice;
        QTRY_VERIFY((notice = shownNotice()));
        QString text = notice->promptLabel->text();
        // All of it shows: the dialog grows with its text, within the screen.
        QLabel *label = notice->promptLabel;
        QTRY_VERIFY2(label->height() >= label->heightForWidth(label->width()) &&
                         notice->frameGeometry().bottom() <= notice->screen()->availableGeometry().bottom(),
                     qPrintable(QString("text of %1 px in a label of %2, dialog %3")
                                    .arg(label->heightForWidth(label->width()))
                                    .arg(label->height())
                                    .arg(notice->height())));

        // The class settings' repair, told when the class opens.
        engine::Corrections corrections;
        corrections.push_back({"Video", "ZentaFPS", "0"});
        corrections.push_back({"AdvOut", "Track1Name", ""});
        text += "\n" + engine::correctionNotice(corrections, "/tmp/basic.ini.x");
        for (const QString &each : told)
            QVERIFY2(text.contains(each), qPrintable(QString("%1\nnot in\n%2").arg(each, text)));
        if (language == "en-US") {
            // Beside the names of the teacher's sources, nothing Chinese.
            QString bare = text;
            for (const QString &name : QStringList{"色块", "旧插件素材", "挂图", "课堂", "层", "甲", "乙"})
                bare.remove(name);
            static const QRegularExpression chinese(QStringLiteral("[\\x{3000}-\\x{303f}\\x{4e00}-\\x{9fff}\\x{ff00}-\\x{ffef}]"));
            QVERIFY2(!chinese.match(bare).hasMatch(), qPrintable(bare));
        }
        notice->close();
        window->reallyClose();
        QTRY_VERIFY_WITH_TIMEOUT(!window, 15000);
        QFile::remove(scenesFolder() + "/scenes.json");
    }

    void cleanupTestCase()
    {
        zentaApp()->globalConfig.set("General", "Language", std::string("zh-CN"));
        QVERIFY(studiotest::closeSignIn(login));
        zentaApp()->deleteWindows();
    }
};

int main(int argc, char **argv)
{
    studiotest::prepareStudioProcess();
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());
    // The platform hands out classes; the test opens its classes itself.
    LocalPlatform platform;
    if (!studiotest::startPlatform(platform))
        return 1;
    return studiotest::runInStudio<TestInterfaceLanguage>(argc, argv);
}

#include "test_interface_language.moc"
