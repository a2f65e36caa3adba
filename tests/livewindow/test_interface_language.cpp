#include <QtTest>

#include "LocalPlatform.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestProcess.h"
#include "app/Paths.h"
#include "app/QtTranslations.h"
#include "app/StartUp.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "scene/SourceList.h"
#include "tools/WhiteBoardView.h"
#include "scene/VexaBasicProperties.h"
#include "widgets/LoginWindow.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QRegularExpression>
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
        zentaApp()->globalConfig.set("General", "Language", language.toStdString());
        zentaApp()->initLocale();
        installQtTranslations(language.toStdString());
        // As a new start does: libobs's modules speak the language too.
        obs_set_locale(language.toUtf8().constData());
        // A class of its own: scene names are the teacher's once stored.
        QDir basic(qEnvironmentVariable("XDG_CONFIG_HOME") + "/zenta-v2/basic");
        for (const QString &name : basic.entryList({"scenes.json*"}, QDir::Files))
            basic.remove(name);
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
        window->on_mainPreview_customContextMenuRequested(QPoint());
        QTest::qWait(500);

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
