#pragma once

#include <QString>

#include <obs.h>

// The sources the class window makes itself and knows again by their stored
// names. Those names are the same in every interface language, so that a
// collection written in one language opens in any other; rows show them in
// the interface's language.
namespace sourceroles {

inline const char *const documentName = "课件";
inline const char *const whiteboardName = "Zenta画板";
inline const char *const studentName = "学生画面";

// The slide source of course documents: an image source carrying the
// document list, or one stored under the document name.
bool isDocument(obs_source_t *source);
bool isWhiteboard(const QString &name);
bool isStudent(const QString &name);

// What a row shows for a stored name.
QString shownName(obs_source_t *source);

} // namespace sourceroles
