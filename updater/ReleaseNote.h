#pragma once

#include <QString>

// The release note as the update window shows it. The service's text may be
// anything up to the size of an answer; Qt's rich text takes time and memory
// that grow far faster than the text (nested tables, a long line), so only a
// bounded, flat form of it reaches the text box.
struct ShownNote {
    QString text;      // HTML when `rich`, plain text otherwise
    bool rich = false;
    // Lines break anywhere, not only between words: the text has a run longer
    // than noteUnbreakableLimit characters with no place to break a line,
    // which Qt lays out in time that grows with the square of its length
    // when it mixes directions or scripts.
    bool breakAnywhere = false;
};

// Plain text is cut at noteCharacterLimit characters. Markup keeps only
// paragraphs, line breaks, headings, lists and bold, italic and underlined
// text, without attributes, at most noteDepthLimit elements deep; every other
// tag is dropped with its text kept (the text of scripts, styles and the head
// is dropped), and the result is cut at the same number of characters and
// noteMarkupLimit characters of markup. A cut note ends in "…".
ShownNote shownReleaseNote(const QString &note);

constexpr int noteCharacterLimit = 20000;
constexpr int noteMarkupLimit = 64 * 1024;
constexpr int noteDepthLimit = 8;
constexpr int noteUnbreakableLimit = 256;
