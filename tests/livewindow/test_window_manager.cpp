#include <QtTest>

#include "ClassWindowHelpers.h"
#include "PrivateXvfb.h"
#include "XPointer.h"
#include "app/StartUp.h"
#include "program/StartWindows.h"
#include "scene/VexaBasicProperties.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QScreen>

#include <xcb/xcb.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace classwindow;

namespace {

// Where the X server has a window's top-left corner, in device pixels: a
// window manager reparents top-level windows into its frames, so this is the
// truth Qt's own idea of the position must agree with.
QPoint serverPixels(WId window)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    QPoint origin(-1, -1);
    if (!xcb_connection_has_error(connection)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        xcb_translate_coordinates_reply_t *reply = xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, xcb_window_t(window), root, 0, 0), nullptr);
        if (reply)
            origin = QPoint(reply->dst_x, reply->dst_y);
        free(reply);
    }
    xcb_disconnect(connection);
    return origin;
}

// The same in Qt's scaled pixels (one screen, at 0,0).
QPoint serverOrigin(QWidget *window)
{
    return (QPointF(serverPixels(window->winId())) / window->devicePixelRatioF()).toPoint();
}

// Within a pixel: the two scales round apart.
bool near(const QPoint &a, const QPoint &b) { return (a - b).manhattanLength() <= 2; }

// Whether a window manager has announced itself on the root window.
bool windowManagerRuns()
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    bool runs = false;
    if (!xcb_connection_has_error(connection)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const char name[] = "_NET_SUPPORTING_WM_CHECK";
        xcb_intern_atom_reply_t *atom =
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof name - 1, name), nullptr);
        if (atom && atom->atom) {
            xcb_get_property_reply_t *property = xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
            runs = property && xcb_get_property_value_length(property) > 0;
            free(property);
        }
        free(atom);
    }
    xcb_disconnect(connection);
    return runs;
}

// openbox on the test's own display; it goes with the test process.
pid_t startOpenbox()
{
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execlp("openbox", "openbox", "--sm-disable", static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// A plain window of another program, so that the window list has an entry.
class ForeignWindow {
public:
    explicit ForeignWindow(const QByteArray &title)
    {
        connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection))
            return;
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        const xcb_window_t window = xcb_generate_id(connection);
        const uint32_t white = screen->white_pixel;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 40, 40, 320, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &white);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            uint32_t(title.size()), title.constData());
        const char wmClass[] = "notes\0Notes";
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            sizeof wmClass, wmClass);
        xcb_map_window(connection, window);
        xcb_flush(connection);
    }
    ~ForeignWindow() { xcb_disconnect(connection); }

private:
    xcb_connection_t *connection = nullptr;
};

} // namespace

// The class window's own windows under a window manager (openbox), which
// reparents them into frames and places them itself.
class TestWindowManager : public QObject {
    Q_OBJECT

    Studio studio;
    QWidget *login = nullptr;
    ForeignWindow notes{"notes"};

    static VexaBasicProperties *openProperties()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *p = qobject_cast<VexaBasicProperties *>(w); p && p->isVisible())
                return p;
        }
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(windowManagerRuns());
        const QString error = studio.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        login = studio.login.get();
        applyProgramStyle(*qApp);
    }

    void cleanup()
    {
        closeEveryClassWindow();
        clearCollection();
    }

    void cleanupTestCase() { studio.stop(); }

    void newSourceProperties_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("window") << "window_capture";
        QTest::newRow("monitor") << "monitor_capture";
        QTest::newRow("camera") << "dshow_input";
    }

    // A new source's properties, opened a few times (what the window
    // manager does first varies): painted, where the server shows it, and a
    // drop-down list opens at its box.
    void newSourceProperties()
    {
        QFETCH(QString, kind);
        LiveWindow *window = open(login);
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        for (int round = 0; round < 3; ++round) {
            window->addSource(kind);
            QPointer<VexaBasicProperties> properties;
            QTRY_VERIFY((properties = openProperties()));
            QVERIFY(QTest::qWaitForWindowExposed(properties));
            // Qt knows where the manager put the frame.
            QTRY_VERIFY2(near(properties->mapToGlobal(QPoint()), serverOrigin(properties)),
                         qPrintable(QString("%1,%2").arg(serverOrigin(properties).x()).arg(serverOrigin(properties).y())));

            QComboBox *combo = nullptr;
            for (QComboBox *each : properties->findChildren<QComboBox *>()) {
                if (each->isVisible()) {
                    combo = each;
                    break;
                }
            }
            QVERIFY(combo);
            const QRect box(combo->mapToGlobal(QPoint()), combo->size());

            // Painted: the drop-down box on the screen is not black.
            const QImage shot = QGuiApplication::primaryScreen()
                                    ->grabWindow(0, box.x(), box.y(), box.width(), box.height())
                                    .toImage();
            int dark = 0;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x)
                    dark += qGray(shot.pixel(x, y)) < 16;
            QVERIFY2(dark < shot.width() * shot.height() / 2, "the drop-down box is not painted");

            XPointer pointer;
            QVERIFY(pointer.ok());
            // The server's pointer counts device pixels.
            pointer.moveTo((QPointF(box.center()) * properties->devicePixelRatioF()).toPoint());
            pointer.press();
            pointer.release();
            QWidget *popup = nullptr;
            QTRY_VERIFY((popup = combo->view()->window()) && popup->isVisible());
            QVERIFY(QTest::qWaitForWindowExposed(popup));
            const QPoint at = serverOrigin(popup);
            // Just under the box or just over it, never elsewhere.
            QVERIFY2(qAbs(at.x() - box.x()) <= 4 &&
                         QRect(at, popup->size()).adjusted(0, -12, 0, 12).intersects(box),
                     qPrintable(QString("list at %1,%2, box at %3,%4").arg(at.x()).arg(at.y()).arg(box.x()).arg(box.y())));
            combo->hidePopup();
            properties->close();
            QTRY_VERIFY(!properties);
        }
    }

    // The chat window: wholly on the screen, at its bottom-right corner,
    // where the server shows it as where Qt thinks it is.
    void chatWindowOnScreen()
    {
        LiveWindow *window = open(login);
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        window->on_chatButton_clicked(true);
        QPointer<QWidget> chat;
        auto shownChat = [] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->inherits("ChatWindow") && w->isVisible())
                    return w;
            return static_cast<QWidget *>(nullptr);
        };
        QTRY_VERIFY((chat = shownChat()));
        QVERIFY(QTest::qWaitForWindowExposed(chat));
        const QRect area = chat->screen()->availableGeometry();
        // Once the manager has placed the frame: where Qt has it, the server has it.
        QTRY_VERIFY(near(serverOrigin(chat), chat->mapToGlobal(QPoint())));
        const QRect onServer(serverOrigin(chat), chat->size());
        QVERIFY2(area.contains(onServer),
                 qPrintable(QString("chat at %1,%2 %3x%4 on %5x%6")
                                .arg(onServer.x()).arg(onServer.y()).arg(onServer.width()).arg(onServer.height())
                                .arg(area.width()).arg(area.height())));
        QVERIFY2(qAbs(onServer.right() - (area.right() - 2)) <= 2 && qAbs(onServer.bottom() - (area.bottom() - 2)) <= 2,
                 qPrintable(QString("chat at %1,%2").arg(onServer.x()).arg(onServer.y())));
        chat->close();
        QTRY_VERIFY(!chat);
    }
};

int main(int argc, char **argv)
{
    // Scaled as the program is: Xvfb's 100 dpi make Qt's pixels 1.04 of the server's.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    PrivateXvfb xvfb;
    if (!xvfb.start()) {
        fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    // openbox may find the fresh server not yet taking clients: it is
    // started again until it has announced itself.
    pid_t openbox = startOpenbox();
    for (int i = 0; i < 400 && !windowManagerRuns(); ++i) {
        if (openbox > 0 && waitpid(openbox, nullptr, WNOHANG) == openbox)
            openbox = startOpenbox();
        usleep(25000);
    }
    const int status = classwindow::runTest<TestWindowManager>(argc, argv);
    if (openbox > 0) {
        kill(openbox, SIGTERM);
        waitpid(openbox, nullptr, 0);
    }
    return status;
}

#include "test_window_manager.moc"
