/*
 * Turns a release note of arbitrary length and markup into something the text box can lay out at
 * bounded cost. Rich notes pass through one forward scan that copies text, rewrites a small set of
 * tags and closes what it opened, while plain notes are only cut. Either result is then measured
 * for stretches without a line break, the rich one after Qt has turned the already bounded markup
 * into plain text.
 */
#include "ReleaseNote.h"

#include <QHash>
#include <QTextBoundaryFinder>
#include <QTextDocument>

#include <vector>

namespace {

const QString ellipsis = QStringLiteral("…");

bool isAsciiAlnum(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
}

bool isAsciiLetter(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

// Elements kept, as they are, without attributes.
bool isKept(const QString &name)
{
    static const QStringList kept{"p",  "div", "h1", "h2", "h3", "h4", "h5",     "h6", "ul",
                                  "ol", "li",  "b",  "strong", "i", "em", "u"};
    return kept.contains(name);
}

// Tells blocks from inline elements among the kept names only; any other name, such as "table",
// would count as a block too, so isKept must have passed first.
bool isBlock(const QString &name)
{
    return name != QLatin1String("b") && name != QLatin1String("strong") && name != QLatin1String("i")
           && name != QLatin1String("em") && name != QLatin1String("u");
}

// Elements whose content is no text of the note.
bool isHidden(const QString &name)
{
    return name == QLatin1String("script") || name == QLatin1String("style") || name == QLatin1String("head")
           || name == QLatin1String("title") || name == QLatin1String("template");
}

// Cuts `text` to `length` characters without splitting a surrogate pair.
QString leftOf(const QString &text, int length)
{
    // If the cut at 20000 falls just after a high surrogate, 19999 characters are kept, so no half
    // pair is left before the ellipsis.
    if (length > 0 && length < text.size() && text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length);
}

QString flatMarkup(const QString &note)
{
    QString out;
    std::vector<QString> open;
    QHash<QString, int> skippedOpen; // opened beyond the depth limit, not written
    QString hiddenIn;                // the hidden element being skipped, if any
    int visible = 0;
    bool cut = false;
    // Once a search for '>' has failed, later ones would fail too; without this flag a note full
    // of '<' would be scanned to its end for each of them.
    bool tagsLeft = true;
    const int n = note.size();
    int i = 0;
    while (i < n) {
        // Tested only while input remains, so a note of exactly noteCharacterLimit characters gets
        // no ellipsis. The markup limit is needed because inline tags such as "<b></b>" grow the
        // output without adding to `visible`.
        if (visible >= noteCharacterLimit || out.size() >= noteMarkupLimit) {
            cut = true;
            break;
        }
        const QChar c = note.at(i);
        if (c == QLatin1Char('<') && tagsLeft && i + 1 < n
            && (isAsciiLetter(note.at(i + 1)) || note.at(i + 1) == QLatin1Char('/')
                || note.at(i + 1) == QLatin1Char('!') || note.at(i + 1) == QLatin1Char('?'))) {
            if (note.midRef(i, 4) == QLatin1String("<!--")) {
                const int end = note.indexOf(QLatin1String("-->"), i + 4);
                // A comment that is never closed swallows the rest of the note.
                i = end < 0 ? n : end + 3;
                continue;
            }
            const int close = note.indexOf(QLatin1Char('>'), i + 1);
            if (close < 0) {
                // No tag can end any more: the rest is text.
                tagsLeft = false;
                // `i` stays put, so the same '<' is read again and comes out as "&lt;".
                continue;
            }
            int k = i + 1;
            const bool closing = note.at(k) == QLatin1Char('/');
            if (closing)
                ++k;
            QString name;
            while (k < close && isAsciiAlnum(note.at(k)) && name.size() < 16)
                name += note.at(k++).toLower();
            const bool selfClosing = note.at(close - 1) == QLatin1Char('/');
            i = close + 1;
            // Inside a hidden element only its own closing tag counts; other tags are passed over
            // without touching `open`.
            if (!hiddenIn.isEmpty()) {
                if (closing && name == hiddenIn)
                    hiddenIn.clear();
                continue;
            }
            if (name.isEmpty())
                continue; // a declaration or processing instruction
            if (isHidden(name)) {
                if (!closing && !selfClosing)
                    hiddenIn = name;
                continue;
            }
            if (name == QLatin1String("br")) {
                out += QLatin1String("<br>");
                ++visible;
                continue;
            }
            if (!isKept(name) || selfClosing)
                continue;
            if (!closing) {
                if (open.size() >= size_t(noteDepthLimit)) {
                    ++skippedOpen[name];
                } else {
                    out += QLatin1Char('<') + name + QLatin1Char('>');
                    open.push_back(name);
                    // A block's break is a character of the document.
                    if (isBlock(name))
                        ++visible;
                }
                continue;
            }
            // Skipped openings are paired off first. With eight "div" written and a ninth skipped,
            // the first "</div>" uses up the count and the second closes the eighth.
            if (int &skipped = skippedOpen[name]; skipped > 0) {
                --skipped;
                continue;
            }
            // Closes the innermost match and whatever was opened inside it: with p, b, i open,
            // "</b>" writes "</i></b>" and leaves p. A closing tag without a match writes nothing,
            // so the output stays well nested.
            for (size_t at = open.size(); at-- > 0;) {
                if (open[at] != name)
                    continue;
                while (open.size() > at) {
                    out += QLatin1String("</") + open.back() + QLatin1Char('>');
                    open.pop_back();
                }
                break;
            }
            continue;
        }
        if (c == QLatin1Char('&')) {
            int j = i + 1;
            while (j < n && j - i <= 12 && (isAsciiAlnum(note.at(j)) || note.at(j) == QLatin1Char('#')))
                ++j;
            // "&nbsp;" is copied whole and counts as one character. In "R&D " no semicolon
            // follows, so only the '&' is consumed, written as "&amp;", and the scan goes on at
            // 'D'.
            const bool entity = j < n && j > i + 1 && note.at(j) == QLatin1Char(';');
            const int end = entity ? j + 1 : i + 1;
            if (hiddenIn.isEmpty()) {
                out += entity ? note.mid(i, end - i) : QStringLiteral("&amp;");
                ++visible;
            }
            i = end;
            continue;
        }
        ++i;
        if (!hiddenIn.isEmpty())
            continue;
        // A surrogate pair is copied in one step and counts once, so the limit cannot split it.
        if (c.isHighSurrogate() && i < n && note.at(i).isLowSurrogate())
            out += c, out += note.at(i++);
        else if (c == QLatin1Char('<'))
            out += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            out += QLatin1String("&gt;");
        else
            out += c;
        ++visible;
    }
    // The ellipsis goes in before the closing tags, so it stays inside the element where the text
    // was cut.
    if (cut)
        out += ellipsis;
    while (!open.empty()) {
        out += QLatin1String("</") + open.back() + QLatin1Char('>');
        open.pop_back();
    }
    return out;
}

// True when `text` has a run of more than `limit` characters without a
// place where a line may break.
bool hasLongUnbreakableRun(const QString &text, int limit)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    int last = 0;
    for (int at = finder.toNextBoundary(); at >= 0; at = finder.toNextBoundary()) {
        if (at - last > limit)
            return true;
        last = at;
    }
    // Measures the tail after the last boundary; a run of exactly `limit` characters still passes.
    return text.size() - last > limit;
}

} // namespace

ShownNote shownReleaseNote(const QString &note)
{
    ShownNote shown;
    shown.rich = Qt::mightBeRichText(note);
    if (shown.rich) {
        shown.text = flatMarkup(note);
        QTextDocument document;
        document.setHtml(shown.text);
        // Measured on the plain text, where tags are gone and an entity is the character it stands
        // for.
        shown.breakAnywhere = hasLongUnbreakableRun(document.toPlainText(), noteUnbreakableLimit);
    } else {
        shown.text = note.size() > noteCharacterLimit ? leftOf(note, noteCharacterLimit) + ellipsis : note;
        shown.breakAnywhere = hasLongUnbreakableRun(shown.text, noteUnbreakableLimit);
    }
    return shown;
}
