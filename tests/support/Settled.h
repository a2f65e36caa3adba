#pragma once

// Markers for the checks that something did NOT happen. A fixed wait proves
// nothing on a busy machine: these return once the program has handled what
// could have made it happen, through the same path it would have come by.
// Each is bounded only against a hang (false then).

class QTimer;

namespace settled {

// Every event posted to the GUI thread before the call (a queued call or
// signal, from any thread) has been delivered: posted events go in order.
bool guiQueue(int timeoutMs = 20000);

// libobs's graphics thread has gone through a whole frame after the call
// (the sources' tick, where their activation and its signals happen, and
// the displays' drawing), and the GUI thread has then delivered what the
// signals' handlers posted.
bool videoFrame(int timeoutMs = 20000);

// Nothing more comes of the timer before a tick of it would have: it is
// stopped (and what was queued has run), or it has fired once more after the
// call and its handlers have run.
bool timer(QTimer *timer, int timeoutMs = 20000);

// The window system has answered and no widget anywhere was laid out,
// resized, moved, shown, hidden or restyled in two round trips of the GUI
// queue: sizes read now are the ones the teacher sees.
bool layouts(int timeoutMs = 20000);

} // namespace settled
