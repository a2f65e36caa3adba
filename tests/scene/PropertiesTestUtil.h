#pragma once

// Helpers of the properties editor tests: finding the control of a property
// in a form, and acting in a modal dialog that the form opens.

#include <QApplication>
#include <QDialogButtonBox>
#include <QInputMethodEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QtTest>

#include <functional>
#include <memory>

// The controls that the form made for a property (the bound control and
// its companions: slider, Browse and select buttons).
template<typename T> QList<T *> controlsOf(QWidget *form, const QString &property)
{
    QList<T *> found;
    for (T *w : form->findChildren<T *>()) {
        if (w->property("propertyName").toString() == property)
            found << w;
    }
    return found;
}

template<typename T> T *controlOf(QWidget *form, const QString &property)
{
    const QList<T *> all = controlsOf<T>(form, property);
    return all.isEmpty() ? nullptr : all.first();
}

// Runs `act` on the next modal widget (dialog or menu) that opens, within
// five seconds; `opened` tells whether one did.
class ModalAction : public QObject {
public:
    explicit ModalAction(std::function<void(QWidget *)> act, bool popup = false) : act(std::move(act)), popup(popup)
    {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, this, [this]() {
            QWidget *w = this->popup ? QApplication::activePopupWidget() : QApplication::activeModalWidget();
            if (w && w->isVisible()) {
                timer.stop();
                opened = true;
                QPointer<QWidget> guard(w);
                this->act(w);
                // A dialog the action could not close fails the test
                // instead of holding it up.
                QTimer::singleShot(5000, w, [guard]() {
                    if (guard && guard->isVisible())
                        guard->close();
                });
            } else if (++ticks > 250) {
                timer.stop();
            }
        });
        timer.start();
    }

    bool opened = false;

private:
    std::function<void(QWidget *)> act;
    bool popup;
    QTimer timer;
    int ticks = 0;
};

// Types text as the teacher would: plain characters as key presses, the
// rest (Chinese) as an input method commits it.
inline void typeText(QWidget *widget, const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClicks(widget, QString(c));
        } else {
            QInputMethodEvent commit;
            commit.setCommitString(QString(c));
            QApplication::sendEvent(widget, &commit);
        }
    }
}

// Presses a dialog's own button of a role (OK or Cancel) with the mouse.
inline void clickDialogButton(QWidget *dialog, QDialogButtonBox::StandardButton which)
{
    for (QDialogButtonBox *box : dialog->findChildren<QDialogButtonBox *>()) {
        if (QPushButton *button = box->button(which)) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
    }
}
