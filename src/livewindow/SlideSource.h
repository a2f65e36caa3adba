#pragma once

#include <QString>

#include <vector>

#include <obs.h>

// The slide source's settings: the documents it holds ("ppts", each with the
// page last shown), the document last shown and the page picture on show.
namespace slidesource {

struct Document {
    int id = 0;
    int lastPage = 0;
};

// The settings of a new slide source: the whiteboard and the document, the
// document shown. The caller owns the reference.
obs_data_t *newSettings(int documentId);
// Adds the document; applied again, it keeps its one entry and its page.
void addDocument(obs_source_t *source, int documentId);
void removeDocument(obs_source_t *source, int documentId);
// The documents in their order and the one last shown; false when the
// settings hold no document list.
bool documents(obs_source_t *source, std::vector<Document> *list, int *shownDocument);
// Shows a page (from 0) of the document, its picture from file, and keeps
// it as the document's last page.
void showPage(obs_source_t *source, int documentId, int page, const QString &file);

} // namespace slidesource
