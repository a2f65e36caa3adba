/*
 * Routes clicks, tab switches and setter calls through a small set of handlers that emit signals
 * and refresh the bar. A page change starts in the strip of a tab, whose index signal reaches
 * onPictureChanged; that sends the document id and page and rewrites the page label. Tab switches
 * reuse this path by asking the strip to announce its page again. The pen setters click the
 * matching button, so a choice from code and one from the mouse take the same route. openDocuments
 * and the tabs describe the same documents and are changed together in addPPT, removePPT and
 * clearPPT.
 */
#include "PPTControlBarView.h"
#include "app/LocaleQText.h"

#include "PenType.h"
#include "PicturePreviewList.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QVariant>

#include <util/base.h>

namespace {

// One tool button: its object name, the text key of its tooltip and the PenType value that becomes
// its id in toolGroup.
struct ToolButton {
    const char *name;
    const char *tip;
    int id;
};

// In the order of the tool row.
const ToolButton toolButtons[] = {
    {"pencilButton", "PPTControlBar.Pencil", Pencil}, {"rectButton", "PPTControlBar.Rectangle", Rectangle},  {"circleButton", "PPTControlBar.Circle", Circle},
    {"lineButton", "PPTControlBar.Line", Line},     {"eraserButton", "PPTControlBar.Eraser", Eraser}, {"rayButton", "PPTControlBar.Laser", Ray},
};

// None is black: the capture of the whiteboard keys out black.
const std::pair<const char *, const char *> colourButtons[] = {
    {"redButton", "#FE0000"},   {"purpleButton", "#800080"}, {"blueButton", "#1500FF"},
    {"greenButton", "#008002"}, {"yellowButton", "#FFA500"}, {"whiteButton", "#FFFFFF"},
};

// Widths travel as the whiteBoardWidth property of the buttons, not as group ids, so setPenWidth
// finds a button by comparing that property.
const std::pair<const char *, int> widthButtons[] = {
    {"lightButton", Light},
    {"regularButton", Regular},
    {"boldButton", Bold},
};

// The selectors rely on the object names set in the constructor; a renamed button would silently
// lose its look.
const char *barStyle = R"(
PPTControlBarView { background: #2A2B30; }
QTabWidget::pane { border: none; }
QTabWidget::right-corner { height: 30px; right: 10px; bottom: 9px; }
QTabWidget QTabBar { margin: 0px; padding: 0px; border: none; }
QTabWidget QTabBar::tab { height: 30px; margin: 0px; padding: 0px; padding-left: 20px; border: none;
                          background: #2A2B30; color: #FFFFFF; }
QTabWidget QTabBar::tab:selected { background: #1F1F20; }
QPushButton#prevPageButton, QPushButton#nextPageButton { border: none; border-radius: 10px; background: #414141;
                                                         qproperty-iconSize: 8px 12px; }
QPushButton#prevPageButton { qproperty-icon: url(./images/arrow_prev_0.svg); }
QPushButton#nextPageButton { qproperty-icon: url(./images/arrow_next_0.svg); }
QLabel#pageLabel { color: #FFFFFF; }
QPushButton#penButton { padding: 0px; padding-left: 30px; background: transparent; color: #FFFFFF; font-size: 14px;
                        border: none; }
QPushButton#penButton:hover, QPushButton#penButton:checked { color: #FA6400; }
)";

// The button comes back without a parent; it gets one when its layout is installed on a widget.
QRadioButton *smallRadio(const char *name)
{
    auto *button = new QRadioButton;
    button->setObjectName(name);
    button->setFixedSize(20, 20);
    return button;
}

QHBoxLayout *rowLayout()
{
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(10, 0, 10, 0);
    layout->setSpacing(10);
    return layout;
}

} // namespace

PPTControlBarView::PPTControlBarView(QWidget *parent) : QWidget(parent)
{
    // Fits a 30-pixel tab row and an 80-pixel strip: 60-pixel thumbnails with margins of 10 above
    // and below.
    setFixedHeight(110);

    tabWidget = new QTabWidget;
    // Connected before the first tab exists: adding that tab makes it current, and its page has to
    // reach the label.
    connect(tabWidget, &QTabWidget::currentChanged, this, &PPTControlBarView::onTabChanged);
    tabWidget->setElideMode(Qt::ElideRight);

    auto *corner = new QWidget;
    corner->setObjectName("cornerWidget");
    auto *prevButton = new QPushButton;
    prevButton->setObjectName("prevPageButton");
    prevButton->setFixedSize(20, 20);
    connect(prevButton, &QPushButton::clicked, this, &PPTControlBarView::pagePrev);
    auto *nextButton = new QPushButton;
    nextButton->setObjectName("nextPageButton");
    nextButton->setFixedSize(20, 20);
    connect(nextButton, &QPushButton::clicked, this, &PPTControlBarView::pageNext);
    // The question marks are escaped because two of them before a slash form a trigraph, which
    // some language modes turn into a backslash.
    pageLabel = new QLabel(QStringLiteral("\?\?\?/\?\?\?"));
    pageLabel->setObjectName("pageLabel");
    pageLabel->setFixedWidth(50);
    pageLabel->setAlignment(Qt::AlignCenter);
    penButton = new QPushButton(QStringLiteral("<< ") + localeQText("PPTControlBar.Pen"));
    penButton->setObjectName("penButton");
    penButton->setCheckable(true);
    connect(penButton, &QPushButton::toggled, this, &PPTControlBarView::togglePenPanel);

    // Tools.
    toolGroup = new QButtonGroup(this);
    toolGroup->setExclusive(true);
    QHBoxLayout *toolRow = rowLayout();
    QRadioButton *pencil = nullptr;
    for (const ToolButton &tool : toolButtons) {
        QRadioButton *button = smallRadio(tool.name);
        button->setToolTip(localeQText(tool.tip));
        // With the PenType value as group id, idClicked can be wired straight to the pen type
        // signal.
        toolGroup->addButton(button, tool.id);
        toolRow->addWidget(button);
        if (tool.id == Pencil)
            pencil = button;
    }
    clearButton = new QCheckBox;
    clearButton->setObjectName("clearButton");
    clearButton->setFixedSize(20, 20);
    // An uncheckable check box still emits clicked, so it acts as a push button and holds no
    // state.
    clearButton->setCheckable(false);
    clearButton->setToolTip(localeQText("PPTControlBar.Clear"));
    connect(clearButton, &QCheckBox::clicked, this, &PPTControlBarView::requireClearWhiteBoard);
    toolRow->addWidget(clearButton);
    connect(toolGroup, &QButtonGroup::idClicked, this, &PPTControlBarView::requireChangeWhiteBoardPenType);
    // Checks the pencil as the starting tool. Outside objects cannot be connected yet, so a later
    // listener does not learn the starting tool from this signal; the same holds for the colour
    // and width clicks below.
    pencil->click();

    // Colours, in a pop-up above the colour button.
    colourGroup = new QButtonGroup(this);
    auto *colourColumn = new QVBoxLayout;
    colourColumn->setContentsMargins(10, 10, 10, 10);
    colourColumn->setSpacing(10);
    QRadioButton *red = nullptr;
    for (const auto &[name, colour] : colourButtons) {
        QRadioButton *button = smallRadio(name);
        button->setProperty("whiteBoardColor", QColor(colour));
        colourGroup->addButton(button);
        colourColumn->addWidget(button);
        if (!red)
            red = button;
    }
    auto *wrapper = new QWidget;
    wrapper->setObjectName("penColorWidgetWrapper");
    wrapper->setLayout(colourColumn);
    penColorWidget = new QWidget(this);
    penColorWidget->setObjectName("penColorWidget");
    penColorWidget->setAttribute(Qt::WA_TranslucentBackground);
    // Qt::Popup makes this a window of its own that closes on a click outside it; the bar, as its
    // parent, still deletes it.
    penColorWidget->setWindowFlags(penColorWidget->windowFlags() | Qt::Popup | Qt::FramelessWindowHint |
                                   Qt::NoDropShadowWindowHint);
    auto *popupLayout = new QHBoxLayout(penColorWidget);
    popupLayout->setContentsMargins(0, 0, 0, 0);
    popupLayout->setSpacing(0);
    popupLayout->addWidget(wrapper);

    penColorButton = new QCheckBox;
    penColorButton->setObjectName("penColorButton");
    penColorButton->setFixedSize(20, 20);
    penColorButton->setCheckable(false);
    connect(penColorButton, &QCheckBox::clicked, this, &PPTControlBarView::showPenColorPopup);
    connect(colourGroup, qOverload<QAbstractButton *>(&QButtonGroup::buttonClicked), this,
            &PPTControlBarView::selectPenColor);
    // selectPenColor runs inside this click and uses penColorButton and penColorWidget, so both
    // must exist by now.
    red->click();

    // Widths.
    widthGroup = new QButtonGroup(this);
    QHBoxLayout *widthRow = rowLayout();
    QRadioButton *regular = nullptr;
    for (const auto &[name, width] : widthButtons) {
        QRadioButton *button = smallRadio(name);
        button->setProperty("whiteBoardWidth", width);
        widthGroup->addButton(button);
        widthRow->addWidget(button);
        if (width == Regular)
            regular = button;
    }
    connect(widthGroup, qOverload<QAbstractButton *>(&QButtonGroup::buttonClicked), this,
            &PPTControlBarView::selectPenWidth);
    regular->click();

    penPanel = new QWidget;
    penPanel->setObjectName("penPanel");
    auto *panelLayout = new QHBoxLayout(penPanel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->setSpacing(0);
    panelLayout->addLayout(toolRow);
    panelLayout->addWidget(penColorButton);
    panelLayout->addLayout(widthRow);
    // Matches the unchecked penButton; from here on togglePenPanel keeps the two in step.
    penPanel->hide();

    auto *cornerLayout = new QHBoxLayout(corner);
    cornerLayout->setContentsMargins(0, 0, 0, 0);
    cornerLayout->setSpacing(10);
    cornerLayout->addWidget(penButton);
    cornerLayout->addWidget(penPanel);
    cornerLayout->addSpacing(10);
    cornerLayout->addWidget(prevButton);
    cornerLayout->addWidget(pageLabel);
    cornerLayout->addWidget(nextButton);
    tabWidget->setCornerWidget(corner, Qt::TopRightCorner);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(tabWidget);

    // A QWidget subclass needs this attribute to paint the background its style sheet gives it.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QString::fromUtf8(barStyle));
}

// An index out of range, such as -1 for no current tab, makes widget() return null, and the cast
// passes that on.
PicturePreviewList *PPTControlBarView::listAt(int tab) const
{
    return qobject_cast<PicturePreviewList *>(tabWidget->widget(tab));
}

int PPTControlBarView::documentIdAt(int tab) const
{
    PicturePreviewList *list = listAt(tab);
    return list ? list->property("documentId").toInt() : -1;
}

PicturePreviewList *PPTControlBarView::currentList() const
{
    return listAt(tabWidget->currentIndex());
}

// Searches by document id because tab positions shift when an earlier tab goes.
int PPTControlBarView::tabOfDocument(int id) const
{
    for (int tab = 0; tab < tabWidget->count(); ++tab) {
        if (documentIdAt(tab) == id)
            return tab;
    }
    return -1;
}

void PPTControlBarView::addPPT(int id, QString name, QVector<QPixmap> ppt, int index)
{
    // At most four documents: the current one makes room, or the last one
    // while the whiteboard is current.
    if (tabWidget->count() > 3) {
        // With tabs 0, 7, 8, 9 and 8 current, 8 goes; with 0 current, 9 goes. removePPT also
        // reports the removal through requireRemovePPTInSource.
        const int current = currentPPT();
        removePPT(current != 0 ? current : documentIdAt(tabWidget->count() - 1));
    }
    blog(LOG_INFO, "PPTControlBarView::addPPT(id: %d, name: %s)", id, name.toUtf8().constData());
    // A document still open at this point keeps its tab, pages and current page; the new pictures
    // are dropped.
    if (openDocuments.contains(id))
        return;

    auto *list = new PicturePreviewList(this);
    list->setProperty("documentId", id);
    list->setPictures(ppt);
    list->setCurrentIndex(index);
    // Connected after setCurrentIndex, so preparing a strip in the background announces nothing,
    // but before addTab, because the first tab becomes current inside that call and its page must
    // get through.
    connect(list, &PicturePreviewList::currentIndexChanged, this,
            [this, list](int page) { onPictureChanged(list, page); });

    const int tab = tabWidget->addTab(list, name);
    QPushButton *side = new QPushButton;
    // Document 0 gets a narrow blank button instead of a close button; a click on it selects the
    // tab, as the tab itself would.
    if (id != 0) {
        side->setFixedSize(35, 30);
        side->setStyleSheet("margin: 0px; padding: 0px; border: none; qproperty-icon: url(./images/close_0.svg); "
                            "qproperty-iconSize: 10px 10px;");
        connect(side, &QPushButton::clicked, this, [this, id]() { removePPT(id); });
    } else {
        side->setFixedSize(15, 30);
        side->setStyleSheet("margin: 0px; padding: 0px; border: none;");
        connect(side, &QPushButton::clicked, this, [this, tab]() { tabWidget->setCurrentIndex(tab); });
    }
    tabWidget->tabBar()->setTabButton(tab, QTabBar::RightSide, side);
    openDocuments.insert(id, true);
}

// Serves the close button of a tab as well as addPPT when it makes room. An id that is not open is
// ignored and sends no signal.
void PPTControlBarView::removePPT(int id)
{
    blog(LOG_INFO, "PPTControlBarView::removePPT(id: %d)", id);
    if (!openDocuments.contains(id))
        return;
    const int tab = tabOfDocument(id);
    if (tab >= 0) {
        PicturePreviewList *list = listAt(tab);
        if (QWidget *side = tabWidget->tabBar()->tabButton(tab, QTabBar::RightSide))
            side->deleteLater();
        // Removing it may make another tab current, which announces its page.
        tabWidget->removeTab(tab);
        // removeTab only takes the strip out of the tab widget, so it is deleted here; deferred,
        // because its own signals may still be on the call stack.
        list->deleteLater();
    }
    // Sent once the tab is gone, so a receiver that asks currentPPT gets the new current document.
    emit requireRemovePPTInSource(id);
    openDocuments.remove(id);
}

// Drops the whole set, the whiteboard included, without sending requireRemovePPTInSource for the
// documents.
void PPTControlBarView::clearPPT()
{
    blog(LOG_INFO, "PPTControlBarView::clearPPT");
    {
        // Each removal can make a neighbour current; without the block, pages of tabs about to go
        // would be announced one after another.
        QSignalBlocker block(tabWidget);
        while (tabWidget->count() > 0) {
            if (QWidget *side = tabWidget->tabBar()->tabButton(0, QTabBar::RightSide))
                side->deleteLater();
            QWidget *list = tabWidget->widget(0);
            tabWidget->removeTab(0);
            list->deleteLater();
        }
    }
    openDocuments.clear();
}

// Gives -1 without tabs, which keeps "no document" apart from 0, the whiteboard.
int PPTControlBarView::currentPPT() const
{
    return tabWidget->count() > 0 ? documentIdAt(tabWidget->currentIndex()) : -1;
}

// Announces the page even if the document is already current, when the tab widget itself stays
// silent. A real switch also announces it through onTabChanged, so receivers may get the same page
// twice. An unknown id changes nothing.
void PPTControlBarView::setCurrentPPT(int id)
{
    const int tab = tabOfDocument(id);
    if (tab < 0)
        return;
    tabWidget->setCurrentIndex(tab);
    if (PicturePreviewList *list = listAt(tab))
        list->notifyCurrentIndex();
}

// Also runs with -1 when the last tab goes; listAt then gives null and the page label keeps its
// text.
void PPTControlBarView::onTabChanged(int tab)
{
    if (PicturePreviewList *list = listAt(tab))
        list->notifyCurrentIndex();
}

// Pages count from 0 in the signal and from 1 on the label: index 4 of 12 pages shows "5/12".
void PPTControlBarView::onPictureChanged(PicturePreviewList *list, int index)
{
    emit notifyChangedPicture(list->property("documentId").toInt(), index);
    pageLabel->setText(QStringLiteral("%1/%2").arg(index + 1).arg(list->count()));
}

// Wraps at the end: of 5 pages, index 4 leads to 5, which equals the count and becomes 0. The new
// page is announced by the strip's own signal.
void PPTControlBarView::pageNext()
{
    PicturePreviewList *list = currentList();
    if (!list || list->count() == 0)
        return;
    int next = list->currentIndex() + 1;
    if (next == list->count())
        next = 0;
    list->setCurrentIndex(next);
}

// Wraps at the start: of 5 pages, index 0 leads to 4, as does -1, the index before a page is
// chosen.
void PPTControlBarView::pagePrev()
{
    PicturePreviewList *list = currentList();
    if (!list || list->count() == 0)
        return;
    const int current = list->currentIndex();
    list->setCurrentIndex(current > 0 ? current - 1 : list->count() - 1);
}

bool PPTControlBarView::penEnabled() const
{
    return penButton->isChecked();
}

// Setting the state it already has emits no toggled signal, so repeated calls do not reach
// togglePenPanel.
void PPTControlBarView::setPenEnabled(bool enable)
{
    penButton->setChecked(enable);
}

// Each change of penButton ends here, whether by mouse, setPenEnabled or the show and hide events,
// so panel, arrow and whiteboard signal stay in agreement.
void PPTControlBarView::togglePenPanel(bool checked)
{
    penPanel->setVisible(checked);
    penButton->setText((checked ? QStringLiteral(">> ") : QStringLiteral("<< ")) + localeQText("PPTControlBar.Pen"));
    emit requireShowWhiteBoard(checked);
}

void PPTControlBarView::showPenColorPopup()
{
    // The size must be settled first, since the position below is computed from it.
    penColorWidget->adjustSize();
    // pos() is relative to the button's parent, so the parent does the mapping to screen
    // coordinates. A pop-up 40 wide over the button of 20 starts 10 to its left, and its lower
    // edge ends 12 above the button.
    const QPoint origin = penColorButton->parentWidget()->mapToGlobal(penColorButton->pos());
    penColorWidget->move(origin.x() + (penColorButton->width() - penColorWidget->width()) / 2,
                         origin.y() - penColorWidget->height() - 12);
    penColorWidget->show();
}

// Shows the choice on the colour button itself, as its indicator background. Closing only hides
// the pop-up, which is reused the next time.
void PPTControlBarView::selectPenColor(QAbstractButton *button)
{
    const QColor colour = button->property("whiteBoardColor").value<QColor>();
    emit requireChangeWhiteBoardPenColor(colour);
    penColorButton->setStyleSheet(QStringLiteral("QCheckBox::indicator { background: %1; }").arg(colour.name()));
    penColorWidget->close();
}

void PPTControlBarView::selectPenWidth(QAbstractButton *button)
{
    emit requireChangeWhiteBoardPenWidth(button->property("whiteBoardWidth").toInt());
}

// click() rather than setChecked(), because idClicked, and with it the signal to the listeners,
// follows only a click. An id without a button, such as 5, does nothing.
void PPTControlBarView::setPenType(int type)
{
    if (QAbstractButton *button = toolGroup->button(type))
        button->click();
}

// A width without a button leaves the choice alone: 3 clicks the regular button, 4 matches none.
void PPTControlBarView::setPenWidth(int width)
{
    for (QAbstractButton *button : widthGroup->buttons()) {
        if (button->property("whiteBoardWidth").toInt() == width) {
            button->click();
            return;
        }
    }
}

// The match is exact: #FE0000 selects red, while #FF0000 selects nothing and sends no signal.
void PPTControlBarView::setPenColor(QColor color)
{
    for (QAbstractButton *button : colourGroup->buttons()) {
        if (button->property("whiteBoardColor").value<QColor>() == color) {
            button->click();
            return;
        }
    }
}

// The bar appears with the pen closed; if it was open, togglePenPanel also asks for the whiteboard
// to be hidden.
void PPTControlBarView::showEvent(QShowEvent *event)
{
    penButton->setChecked(false);
    QWidget::showEvent(event);
}

// Closing the pen here keeps the whiteboard from staying requested while the bar that controls it
// is out of sight.
void PPTControlBarView::hideEvent(QHideEvent *event)
{
    penButton->setChecked(false);
    QWidget::hideEvent(event);
}
