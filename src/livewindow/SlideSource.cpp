/*
 * Keeps a slide source's documents and page positions inside its libobs settings, so nothing is
 * held here between calls. newSettings builds the layout the other functions work on. They fetch
 * the source's live settings object and read or edit its "ppts" array in place; addDocument and
 * showPage then pass it to obs_source_update so that the source reacts.
 */
#include "SlideSource.h"

#include <obs.hpp>

namespace slidesource {

namespace {

obs_data_t *documentEntry(int documentId)
{
    obs_data_t *entry = obs_data_create();
    obs_data_set_int(entry, "id", documentId);
    obs_data_set_int(entry, "last_selected", 0);
    return entry;
}

} // namespace

// For document 7 the list holds ids 0 and 7, both at page 0, and the top-level "last_selected" is
// 7.
obs_data_t *newSettings(int documentId)
{
    obs_data_t *settings = obs_data_create();
    OBSDataArrayAutoRelease ppts = obs_data_array_create();
    OBSDataAutoRelease whiteboard = documentEntry(0);
    OBSDataAutoRelease document = documentEntry(documentId);
    obs_data_array_push_back(ppts, whiteboard);
    obs_data_array_push_back(ppts, document);
    obs_data_set_array(settings, "ppts", ppts);
    obs_data_set_int(settings, "last_selected", documentId);
    return settings;
}

void addDocument(obs_source_t *source, int documentId)
{
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    OBSDataArrayAutoRelease ppts = obs_data_get_array(settings, "ppts");
    if (!ppts) {
        // The settings and this variable refer to the same array, so an entry pushed below also
        // appears in the settings.
        ppts = obs_data_array_create();
        obs_data_set_array(settings, "ppts", ppts);
    }
    bool listed = false;
    for (size_t i = 0, n = obs_data_array_count(ppts); i < n && !listed; ++i) {
        OBSDataAutoRelease entry = obs_data_array_item(ppts, i);
        listed = obs_data_get_int(entry, "id") == documentId;
    }
    if (!listed) {
        OBSDataAutoRelease entry = documentEntry(documentId);
        obs_data_array_push_back(ppts, entry);
    }
    obs_source_update(source, settings);
}

void removeDocument(obs_source_t *source, int documentId)
{
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    OBSDataArrayAutoRelease ppts = obs_data_get_array(settings, "ppts");
    if (!ppts)
        return;
    // Counts down because erasing moves later entries forward: when entry 1 of three goes, the old
    // entry 2 becomes 1, but it has already been checked.
    for (size_t i = obs_data_array_count(ppts); i-- > 0;) {
        OBSDataAutoRelease entry = obs_data_array_item(ppts, i);
        if (obs_data_get_int(entry, "id") == documentId)
            obs_data_array_erase(ppts, i);
    }
}

// Appends to list without clearing it; shownDocument is set even when false is returned.
bool documents(obs_source_t *source, std::vector<Document> *list, int *shownDocument)
{
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    *shownDocument = int(obs_data_get_int(settings, "last_selected"));
    OBSDataArrayAutoRelease ppts = obs_data_get_array(settings, "ppts");
    if (!ppts)
        return false;
    for (size_t i = 0, n = obs_data_array_count(ppts); i < n; ++i) {
        OBSDataAutoRelease entry = obs_data_array_item(ppts, i);
        list->push_back({int(obs_data_get_int(entry, "id")), int(obs_data_get_int(entry, "last_selected"))});
    }
    return true;
}

void showPage(obs_source_t *source, int documentId, int page, const QString &file)
{
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    obs_data_set_string(settings, "file", file.toUtf8().constData());
    obs_data_set_int(settings, "last_selected", documentId);
    OBSDataArrayAutoRelease ppts = obs_data_get_array(settings, "ppts");
    // Without a list the loop runs zero times: picture and shown document still change, but no
    // page is remembered.
    for (size_t i = 0, n = ppts ? obs_data_array_count(ppts) : 0; i < n; ++i) {
        OBSDataAutoRelease entry = obs_data_array_item(ppts, i);
        if (obs_data_get_int(entry, "id") == documentId)
            obs_data_set_int(entry, "last_selected", page);
    }
    obs_source_update(source, settings);
}

} // namespace slidesource
