#pragma once

#include <QMetaType>
#include <QString>

// A course document chosen on the document page.
struct DocumentInfo {
    int id = 0;
    QString name;
    QString format;
    QString url; // base address of the page images
    int pageCount = 0;
    int createdTime = 0;
};
Q_DECLARE_METATYPE(DocumentInfo)
