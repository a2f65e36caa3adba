#pragma once

#include <QDataStream>
#include <QString>
#include <QStringList>
#include "scene/ObsQtTypes.h"

class QWidget;

// File dialogs; each returns an empty result when the user cancels.
QString openFileDialog(QWidget *parent, QString title, QString dir, QString filter);
QStringList openFilesDialog(QWidget *parent, QString title, QString dir, QString filter);
QString saveFileDialog(QWidget *parent, QString title, QString dir, QString filter);
QString selectDirectoryDialog(QWidget *parent, QString title, QString dir);

// A scene item travels as the name of its scene and the name of its source;
// reading looks both up again, so a renamed or removed one reads back null.
QDataStream &operator<<(QDataStream &out, const OBSSceneItem &item);
QDataStream &operator>>(QDataStream &in, OBSSceneItem &item);
