#pragma once

#include <QRegularExpression>
#include <QString>

// The call layer knows peers by their id in the room, one per entry: the
// name the peer entered with, a '-' and a suffix of its own (8 or more
// letters and digits). The tests speak of peers by that name.
inline QString callNameOf(const QString &roomId)
{
    static const QRegularExpression suffix(QStringLiteral("-[0-9A-Za-z]{8,}$"));
    QString name = roomId;
    name.remove(suffix);
    return name;
}
