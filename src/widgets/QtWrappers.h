#pragma once

#include <QDataStream>
#include <QString>
#include <QStringList>
#include "ObsQtTypes.h"

class QWidget;

// File dialogs; each returns an empty result when the user cancels. An open
// dialog given no folder that exists starts in the folder last chosen from
// for files of the same kind (pictures, videos, others), else in the user's
// Pictures or Videos folder for those kinds, else in the home folder: never
// in the program's working folder.
QString openFileDialog(QWidget *parent, QString title, QString dir, QString filter);
QStringList openFilesDialog(QWidget *parent, QString title, QString dir, QString filter);
QString saveFileDialog(QWidget *parent, QString title, QString dir, QString filter);
QString selectDirectoryDialog(QWidget *parent, QString title, QString dir);
// The folder an open dialog with this start and filter opens in.
QString openDialogFolder(const QString &dir, const QString &filter);

// A scene item travels as the name of its scene and the name of its source;
// reading looks both up again, so a renamed or removed one reads back null.
QDataStream &operator<<(QDataStream &out, const OBSSceneItem &item);
QDataStream &operator>>(QDataStream &in, OBSSceneItem &item);
