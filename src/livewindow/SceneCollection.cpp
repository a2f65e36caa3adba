#include "SceneCollection.h"

#include "app/LocaleQText.h"
#include "app/Paths.h"
#include "platform/imagesize.h"
#include "platform/localmedia.h"
#include "platform/regularfile.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QRandomGenerator>

#include <util/platform.h>
#include <util/text-lookup.h>

#include <jansson.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

namespace scenecollection {

const char *const desktopAudioKey = "DesktopAudioDevice1";
const char *const auxAudioKey = "AuxAudioDevice1";

namespace {

struct JsonFree {
    void operator()(json_t *json) const { json_decref(json); }
};
using JsonPtr = std::unique_ptr<json_t, JsonFree>;

std::string dumpCompact(const json_t *json)
{
    char *text = json_dumps(json, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string result = text ? text : "null";
    free(text);
    return result;
}

// Any registered source type (input, scene, filter, transition).
bool sourceTypeAvailable(const char *id)
{
    return id && *id && obs_source_get_display_name(id) != nullptr;
}

// How an entry of "sources" is treated; decided the same way from the raw
// JSON (read) and from libobs's data (apply), so both see the same entries.
enum class EntryKind { Normal, Placeholder, Orphan };

EntryKind classify(const char *name, const char *id)
{
    if (!name || !*name)
        return EntryKind::Orphan;
    return sourceTypeAvailable(id) ? EntryKind::Normal : EntryKind::Placeholder;
}

const char *dataString(obs_data_t *data, const char *key)
{
    obs_data_item_t *item = obs_data_item_byname(data, key);
    const bool isString = item && obs_data_item_gettype(item) == OBS_DATA_STRING;
    obs_data_item_release(&item);
    return isString ? obs_data_get_string(data, key) : nullptr;
}

// The marker that stands for a kept entry in the text that libobs writes; a
// quote inside a JSON string is always escaped, so the marker's text cannot
// occur inside one.
const std::string &markerKey()
{
    static const std::string key =
        "zenta-kept-entry-" + QString::number(QRandomGenerator::global()->generate(), 16).toStdString();
    return key;
}

std::string spliceKept(const std::string &text, const std::vector<std::string> &kept)
{
    if (kept.empty())
        return text;
    const std::string open = "{\"" + markerKey() + "\":";
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(open, from);
        if (at == std::string::npos)
            break;
        size_t digits = at + open.size();
        size_t end = digits;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        if (end == digits || end >= text.size() || text[end] != '}') {
            out.append(text, from, digits - from);
            from = digits;
            continue;
        }
        const size_t index = std::stoul(text.substr(digits, end - digits));
        out.append(text, from, at - from);
        out += index < kept.size() ? kept[index] : std::string("{}");
        from = end + 1;
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string withName(const std::string &json, const char *name)
{
    json_error_t error;
    JsonPtr root(json_loads(json.c_str(), 0, &error));
    if (!root || !json_is_object(root.get()))
        return json;
    json_object_set_new(root.get(), "name", json_string(name));
    return dumpCompact(root.get());
}

// The index of the quote that closes the JSON string opening at `at` (n
// when the text ends first).
size_t stringEnd(const std::string &text, size_t at)
{
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i;
    }
    return text.size();
}

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The text of a collection whose "scene_order" holds more than
// maxOrderEntries entries, cut to the first of them before anything is
// parsed: a parsed entry costs hundreds of bytes, and an order longer than
// the scenes orders nothing more. Only a top-level "scene_order" array is
// cut; any other text is returned as it is.
std::string withSceneOrderCut(std::string text, size_t maxOrderEntries)
{
    const size_t n = text.size();
    int depth = 0;
    bool expectKey = false;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '"') {
            const size_t keyStart = i;
            i = stringEnd(text, i);
            if (i >= n || depth != 1 || !expectKey)
                continue;
            expectKey = false;
            if (text.compare(keyStart, i + 1 - keyStart, "\"scene_order\"") != 0)
                continue;
            size_t at = i + 1;
            while (at < n && (isJsonSpace(text[at]) || text[at] == ':'))
                ++at;
            if (at >= n || text[at] != '[')
                return text;
            // Walk the array: cut after the last entry kept.
            int inner = 0;
            size_t entries = 0;
            bool inEntry = false;
            for (size_t k = at + 1; k < n; ++k) {
                const char d = text[k];
                if (inner == 0 && !inEntry && !isJsonSpace(d) && d != ',' && d != ']') {
                    inEntry = true;
                    ++entries;
                }
                if (d == '"') {
                    k = stringEnd(text, k);
                } else if (d == '{' || d == '[') {
                    ++inner;
                } else if (d == '}' || d == ']') {
                    if (inner == 0)
                        return text; // the array ends within the bound
                    --inner;
                } else if (d == ',' && inner == 0) {
                    if (entries == maxOrderEntries) {
                        // Cut from here to the array's own close.
                        size_t close = k + 1;
                        for (int left = 0; close < n; ++close) {
                            const char e = text[close];
                            if (e == '"')
                                close = stringEnd(text, close);
                            else if (e == '{' || e == '[')
                                ++left;
                            else if ((e == '}' || e == ']') && left-- == 0)
                                break;
                        }
                        if (close >= n)
                            return text;
                        text.erase(k, close - k);
                        return text;
                    }
                    inEntry = false;
                }
            }
            return text;
        }
        if (c == '{' || c == '[') {
            ++depth;
            expectKey = depth == 1 && c == '{';
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expectKey = true;
        }
    }
    return text;
}

// Leaves out of "scene_order" every entry beyond those naming a scene of
// "sources" (a name as often as scenes have it); true when any went.
bool trimSceneOrder(json_t *root, json_t *sources)
{
    json_t *order = json_object_get(root, "scene_order");
    if (!json_is_array(order))
        return false;
    std::unordered_map<std::string, size_t> left;
    size_t index;
    json_t *entry;
    json_array_foreach(sources, index, entry)
    {
        json_t *id = json_object_get(entry, "id");
        json_t *name = json_object_get(entry, "name");
        if (json_is_string(id) && std::strcmp(json_string_value(id), "scene") == 0 && json_is_string(name))
            ++left[json_string_value(name)];
    }
    JsonPtr kept(json_array());
    json_array_foreach(order, index, entry)
    {
        json_t *name = json_object_get(entry, "name");
        if (!json_is_string(name))
            continue;
        const auto found = left.find(json_string_value(name));
        if (found == left.end() || found->second == 0)
            continue;
        --found->second;
        json_array_append(kept.get(), entry);
    }
    if (json_array_size(kept.get()) == json_array_size(order))
        return false;
    json_object_set(root, "scene_order", kept.get());
    return true;
}

// Parses one file. Missing: no file. Damaged: there is a file but it holds
// no collection (unreadable, not JSON, not an object, no scene at all).
enum class FileState { Missing, Good, Damaged };

FileState parseFile(const std::string &path, ReadResult &out)
{
    std::string text;
    const regularfile::Verdict verdict = regularfile::read(path.c_str(), maxFileBytes, text);
    if (verdict == regularfile::Verdict::Missing)
        return FileState::Missing;
    if (verdict != regularfile::Verdict::Ok) {
        blog(LOG_ERROR, "Scene collection %s cannot be read: %s", path.c_str(), regularfile::describe(verdict));
        return FileState::Damaged;
    }
    // A byte-order mark is no damage (editors on other systems write one).
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    text = withSceneOrderCut(std::move(text), maxSceneOrderEntries);
    json_error_t error;
    JsonPtr root(json_loadb(text.data(), text.size(), 0, &error));
    if (!root) {
        blog(LOG_ERROR, "Scene collection %s is damaged (line %d, column %d): %s", path.c_str(), error.line,
             error.column, error.text);
        return FileState::Damaged;
    }
    if (!json_is_object(root.get())) {
        blog(LOG_ERROR, "Scene collection %s is damaged: not a JSON object", path.c_str());
        return FileState::Damaged;
    }

    out.placeholderJson.clear();
    out.orphanJson.clear();
    out.orphanNames.clear();
    int scenes = 0;
    json_t *sources = json_object_get(root.get(), "sources");
    size_t index;
    json_t *entry;
    json_array_foreach(sources, index, entry)
    {
        if (!json_is_object(entry)) {
            out.orphanJson.push_back(dumpCompact(entry));
            out.orphanNames.emplace_back();
            continue;
        }
        json_t *name = json_object_get(entry, "name");
        json_t *id = json_object_get(entry, "id");
        const char *nameText = json_is_string(name) ? json_string_value(name) : nullptr;
        const char *idText = json_is_string(id) ? json_string_value(id) : nullptr;
        switch (classify(nameText, idText)) {
        case EntryKind::Normal:
            if (std::strcmp(idText, "scene") == 0)
                ++scenes;
            break;
        case EntryKind::Placeholder:
            out.placeholderJson.push_back(dumpCompact(entry));
            break;
        case EntryKind::Orphan:
            out.orphanJson.push_back(dumpCompact(entry));
            out.orphanNames.emplace_back(nameText ? nameText : "");
            break;
        }
    }
    // Every collection that was ever saved holds a scene; one without any is
    // no collection, and loading it would let the next save replace the good
    // backup with an empty one.
    if (scenes == 0) {
        blog(LOG_ERROR, "Scene collection %s is damaged: it holds no scene", path.c_str());
        return FileState::Damaged;
    }
    // The order names each scene once (a name taken twice: as often as it
    // is taken); what more it holds orders nothing, and libobs's copy of
    // it would cost hundreds of bytes an entry.
    if (trimSceneOrder(root.get(), sources)) {
        blog(LOG_WARNING, "Scene collection %s: scene order entries naming no scene left out", path.c_str());
        text = dumpCompact(root.get());
    }
    root.reset();

    OBSDataAutoRelease data = obs_data_create_from_json(text.c_str());
    if (!data) {
        blog(LOG_ERROR, "Scene collection %s could not be read by libobs", path.c_str());
        return FileState::Damaged;
    }
    out.data = OBSData(data.Get());
    return FileState::Good;
}

// Moves a damaged file out of the way of later saves; false when it stays.
bool keepAside(const std::string &path, ReadResult &out)
{
    const std::string aside = keptAsideName(path);
    if (os_rename(path.c_str(), aside.c_str()) != 0) {
        blog(LOG_ERROR, "Damaged scene collection %s could not be moved to %s", path.c_str(), aside.c_str());
        return false;
    }
    blog(LOG_WARNING, "Damaged scene collection kept as %s", aside.c_str());
    out.keptAside << QFileInfo(QString::fromStdString(aside)).absoluteFilePath();
    return true;
}

struct CutItem {
    std::string scene;
    size_t index;
    OBSData item;
};

// What of the collection libobs is given. libobs's own cost grows faster
// than the collection (every scene item registers hotkeys that later
// lookups walk one by one), so only what the teacher can see is loaded:
// the scenes that get tabs, what they show (nested scenes within the
// nesting bound, at most maxLoadedItems items in all) and the sources of
// those items. Everything else stays in the file as it was read.
struct LoadPlan {
    std::vector<bool> load;                    // per entry
    std::vector<std::vector<size_t>> cutItems; // per loaded scene: items left out, ascending
    QStringList cutNesting;                    // "scene: nested scene"
    QStringList crowdedScenes;                 // scenes with items left out for the item bound
    int itemsOverBound = 0;
};

LoadPlan planLoad(const std::vector<OBSData> &entries, size_t shownScenes)
{
    const size_t count = entries.size();
    LoadPlan plan;
    plan.load.assign(count, false);
    plan.cutItems.resize(count);
    std::unordered_map<std::string, size_t> byName;
    std::vector<bool> isScene(count, false);
    for (size_t i = 0; i < count; ++i) {
        const char *id = dataString(entries[i], "id");
        const char *name = dataString(entries[i], "name");
        if (name)
            byName.emplace(name, i);
        isScene[i] = id && std::strcmp(id, "scene") == 0;
    }
    // Per scene: the entry each item names (-1: none).
    std::vector<std::vector<long>> children(count);
    for (size_t i = 0; i < count; ++i) {
        if (!isScene[i])
            continue;
        OBSDataAutoRelease settings = obs_data_get_obj(entries[i], "settings");
        OBSDataArrayAutoRelease items = settings ? obs_data_get_array(settings, "items") : nullptr;
        for (size_t k = 0, n = items ? obs_data_array_count(items) : 0; k < n; ++k) {
            OBSDataAutoRelease item = obs_data_array_item(items, k);
            const char *name = item ? dataString(item, "name") : nullptr;
            const auto found = name ? byName.find(name) : byName.end();
            children[i].push_back(found == byName.end() ? -1 : long(found->second));
        }
    }

    // Each scene shows at most maxNestedScenes nested scenes, counted through
    // every level (a cycle counts as too many). Depth-first without
    // recursion: a chain may be thousands of scenes long.
    enum { Unseen, Open, Done };
    std::vector<int> state(count, Unseen);
    std::vector<int> weight(count, 0);
    std::vector<std::vector<size_t>> nestingCuts(count);
    struct Frame {
        size_t scene;
        size_t next;
        int weight;
    };
    for (size_t root = 0; root < count; ++root) {
        if (!isScene[root] || state[root] != Unseen)
            continue;
        std::vector<Frame> stack{{root, 0, 0}};
        state[root] = Open;
        while (!stack.empty()) {
            Frame &frame = stack.back();
            if (frame.next >= children[frame.scene].size()) {
                weight[frame.scene] = frame.weight;
                state[frame.scene] = Done;
                stack.pop_back();
                continue;
            }
            const long child = children[frame.scene][frame.next];
            if (child >= 0 && isScene[size_t(child)] && state[size_t(child)] == Unseen) {
                state[size_t(child)] = Open;
                stack.push_back({size_t(child), 0, 0});
                continue;
            }
            if (child >= 0 && isScene[size_t(child)]) {
                const bool cycle = state[size_t(child)] == Open;
                const int cost = cycle ? maxNestedScenes + 1 : 1 + weight[size_t(child)];
                if (frame.weight + cost > maxNestedScenes)
                    nestingCuts[frame.scene].push_back(frame.next);
                else
                    frame.weight += cost;
            }
            ++frame.next;
        }
    }

    // From the shown scenes on, breadth first: what they show is loaded.
    std::vector<size_t> queue;
    size_t roots = 0;
    for (size_t i = 0; i < count && (shownScenes == 0 || roots < shownScenes); ++i) {
        if (isScene[i]) {
            plan.load[i] = true;
            queue.push_back(i);
            ++roots;
        }
    }
    int items = 0;
    for (size_t q = 0; q < queue.size(); ++q) {
        const size_t scene = queue[q];
        const std::vector<size_t> &nested = nestingCuts[scene];
        bool crowded = false;
        for (size_t k = 0; k < children[scene].size(); ++k) {
            if (std::binary_search(nested.begin(), nested.end(), k)) {
                plan.cutItems[scene].push_back(k);
                const long child = children[scene][k];
                const char *name = dataString(entries[scene], "name");
                const char *childName = child >= 0 ? dataString(entries[size_t(child)], "name") : nullptr;
                plan.cutNesting << QStringLiteral("%1: %2").arg(QString::fromUtf8(name ? name : ""),
                                                                QString::fromUtf8(childName ? childName : ""));
                continue;
            }
            if (items >= maxLoadedItems) {
                plan.cutItems[scene].push_back(k);
                ++plan.itemsOverBound;
                crowded = true;
                continue;
            }
            ++items;
            const long child = children[scene][k];
            if (child < 0 || plan.load[size_t(child)])
                continue;
            plan.load[size_t(child)] = true;
            if (isScene[size_t(child)])
                queue.push_back(size_t(child));
        }
        if (crowded) {
            const char *name = dataString(entries[scene], "name");
            plan.crowdedScenes << QString::fromUtf8(name ? name : "");
        }
    }
    if (!plan.cutNesting.isEmpty())
        blog(LOG_WARNING, "%d nested scene items left out: nesting beyond %d scenes", int(plan.cutNesting.size()),
             maxNestedScenes);
    if (plan.itemsOverBound > 0)
        blog(LOG_WARNING, "%d scene items left out: more than %d in the scenes shown", plan.itemsOverBound,
             maxLoadedItems);
    return plan;
}

// Gives every entry after the first of a name a name of its own ("name 2",
// "name 3", ...): libobs would let the last one of a name stand for all, and
// the others would be gone from the next save. Returns "old → new" for each.
QStringList makeNamesUnique(obs_data_array_t *sources, std::set<obs_data_t *> &renamedEntries)
{
    QStringList renamed;
    const size_t count = obs_data_array_count(sources);
    std::vector<OBSData> entries;
    entries.reserve(count);
    std::unordered_map<std::string, int> taken;
    for (size_t i = 0; i < count; ++i) {
        OBSDataAutoRelease entry = obs_data_array_item(sources, i);
        entries.emplace_back(entry.Get());
        if (const char *name = entry ? dataString(entry, "name") : nullptr; name && *name)
            ++taken[name];
    }
    std::set<std::string> seen;
    for (const OBSData &entry : entries) {
        const char *name = entry ? dataString(entry, "name") : nullptr;
        if (!name || !*name)
            continue;
        const std::string original = name;
        if (taken[original] < 2 || seen.insert(original).second)
            continue;
        std::string unique;
        for (int n = 2;; ++n) {
            unique = original + " " + std::to_string(n);
            if (!taken.count(unique))
                break;
        }
        taken[unique] = 1;
        obs_data_set_string(entry, "name", unique.c_str());
        renamedEntries.insert(entry.Get());
        renamed << QStringLiteral("%1 → %2").arg(QString::fromStdString(original), QString::fromStdString(unique));
    }
    if (!renamed.isEmpty())
        blog(LOG_WARNING, "Scene collection: %d entries renamed, their names were taken", int(renamed.size()));
    return renamed;
}

// Puts the items left out at load back into their scenes' saved items.
void restoreKeptItems(obs_data_array_t *sources, const std::vector<KeptItem> &keptItems)
{
    std::unordered_map<std::string, OBSDataArray> itemsOf;
    for (size_t i = 0, n = obs_data_array_count(sources); i < n; ++i) {
        OBSDataAutoRelease entry = obs_data_array_item(sources, i);
        const char *id = dataString(entry, "id");
        const char *name = dataString(entry, "name");
        if (!id || std::strcmp(id, "scene") != 0 || !name)
            continue;
        OBSDataAutoRelease settings = obs_data_get_obj(entry, "settings");
        OBSDataArrayAutoRelease items = settings ? obs_data_get_array(settings, "items") : nullptr;
        if (settings && !items) {
            items = obs_data_array_create();
            obs_data_set_array(settings, "items", items);
        }
        if (items)
            itemsOf.emplace(name, OBSDataArray(items.Get()));
    }
    // In the order read, so that each goes back to its own place.
    for (const KeptItem &kept : keptItems) {
        OBSSourceAutoRelease scene = obs_weak_source_get_source(kept.scene);
        if (!scene || obs_source_removed(scene))
            continue; // the teacher removed the scene
        const char *name = obs_source_get_name(scene);
        auto found = itemsOf.find(name ? name : "");
        if (found == itemsOf.end())
            continue;
        obs_data_array_insert(found->second, std::min(kept.index, obs_data_array_count(found->second)), kept.item);
    }
}

} // namespace

std::string keptAsideName(const std::string &path)
{
    const std::string stamp = QDateTime::currentDateTime().toString("yyyyMMdd-hhmmss").toStdString();
    std::string name = path + ".damaged-" + stamp;
    for (int n = 2; os_file_exists(name.c_str()); ++n)
        name = path + ".damaged-" + stamp + "-" + std::to_string(n);
    return name;
}

void restoreGlobalAudio(const std::string &key, int channel, obs_data_t *data)
{
    OBSDataAutoRelease saved = obs_data_get_obj(data, key.c_str());
    if (!saved)
        return;
    OBSSourceAutoRelease source = obs_load_source(saved);
    if (!source)
        return;
    obs_set_output_source(uint32_t(channel), source);
    blog(LOG_INFO, "[Loaded global audio device]: '%s'", obs_source_get_name(source));
}

void storeGlobalAudio(const std::string &key, int channel, obs_data_t *data,
                      std::vector<OBSSource> &exclusionList)
{
    OBSSourceAutoRelease source = obs_get_output_source(uint32_t(channel));
    if (!source)
        return;
    exclusionList.push_back(OBSSource(source.Get()));
    OBSDataAutoRelease saved = obs_save_source(source);
    obs_data_set_obj(data, key.c_str(), saved);
}

std::string build(const SaveState &state)
{
    OBSDataAutoRelease data = obs_data_create();
    std::vector<OBSSource> exclusionList;
    exclusionList.reserve(6);
    storeGlobalAudio(desktopAudioKey, 1, data, exclusionList);
    storeGlobalAudio(auxAudioKey, 3, data, exclusionList);

    auto keep = [](void *param, obs_source_t *source) {
        auto *excluded = static_cast<std::vector<OBSSource> *>(param);
        if (obs_source_is_group(source))
            return false;
        return std::find(excluded->begin(), excluded->end(), source) == excluded->end();
    };
    OBSDataArrayAutoRelease sources = obs_save_sources_filtered(keep, &exclusionList);

    // Entries kept as read take the place of their placeholder sources, or
    // are added when nothing stands for them.
    std::vector<std::string> keptJson;
    auto marker = [&](std::string json) {
        OBSDataAutoRelease entry = obs_data_create();
        obs_data_set_int(entry, markerKey().c_str(), static_cast<long long>(keptJson.size()));
        keptJson.push_back(std::move(json));
        return entry;
    };
    if (state.kept) {
        for (const KeptEntry &kept : *state.kept) {
            if (!kept.source) {
                OBSDataAutoRelease entry = marker(kept.json);
                obs_data_array_push_back(sources, entry);
                continue;
            }
            OBSSourceAutoRelease source = obs_weak_source_get_source(kept.source);
            if (!source || obs_source_removed(source))
                continue; // the teacher removed it
            const char *name = obs_source_get_name(source);
            for (size_t i = 0; i < obs_data_array_count(sources); ++i) {
                OBSDataAutoRelease entry = obs_data_array_item(sources, i);
                if (std::strcmp(obs_data_get_string(entry, "name"), name ? name : "") != 0)
                    continue;
                OBSDataAutoRelease replacement =
                    marker(kept.name == (name ? name : "") ? kept.json : withName(kept.json, name));
                obs_data_array_erase(sources, i);
                obs_data_array_insert(sources, i, replacement);
                break;
            }
        }
    }
    if (state.keptItems && !state.keptItems->empty())
        restoreKeptItems(sources, *state.keptItems);
    obs_data_set_array(data, "sources", sources);

    const char *current = state.currentScene ? obs_source_get_name(state.currentScene) : "";
    obs_data_set_string(data, "current_scene", current ? current : "");

    OBSDataArrayAutoRelease order = obs_data_array_create();
    for (const OBSScene &scene : state.sceneOrder) {
        obs_source_t *source = obs_scene_get_source(scene);
        if (!source || obs_source_removed(source))
            continue;
        OBSDataAutoRelease entry = obs_data_create();
        obs_data_set_string(entry, "name", obs_source_get_name(source));
        obs_data_array_push_back(order, entry);
    }
    if (state.keptSceneOrder) {
        for (const std::string &name : *state.keptSceneOrder) {
            OBSDataAutoRelease entry = obs_data_create();
            obs_data_set_string(entry, "name", name.c_str());
            obs_data_array_push_back(order, entry);
        }
    }
    obs_data_set_array(data, "scene_order", order);

    if (state.desktopCameraData)
        obs_data_set_obj(data, "desktop_camera_trtc", state.desktopCameraData);
    const char *json = obs_data_get_json(data);
    return spliceKept(json ? json : "{}", keptJson);
}

ReadResult readCollection(const std::string &path)
{
    ReadResult result;
    const std::string backup = path + ".bak";
    const FileState main = parseFile(path, result);
    if (main == FileState::Good)
        return result;
    if (main == FileState::Damaged) {
        result.damaged = true;
        if (!keepAside(path, result))
            result.writeBlocked = true;
    }
    const FileState fallback = parseFile(backup, result);
    if (fallback == FileState::Good) {
        blog(LOG_WARNING, "Scene collection loaded from its backup %s", backup.c_str());
        result.fromBackup = true;
        return result;
    }
    if (fallback == FileState::Damaged) {
        result.damaged = true;
        // The next save but one would replace the backup: keep it first.
        if (!keepAside(backup, result))
            result.writeBlocked = true;
    }
    result.data = nullptr;
    result.placeholderJson.clear();
    result.orphanJson.clear();
    result.orphanNames.clear();
    return result;
}

obs_data_t *read(const std::string &path)
{
    ReadResult result = readCollection(path);
    obs_data_t *data = result.data;
    obs_data_addref(data);
    return data;
}

namespace {

// The two global audio devices, each under its fixed key or, in older
// files, under one of the names the hooks give.
void restoreGlobalAudios(obs_data_t *data, const LoadHooks &hooks)
{
    auto restore = [&](const char *fixed, const std::vector<std::string> &others, int channel) {
        std::vector<std::string> keys{fixed};
        keys.insert(keys.end(), others.begin(), others.end());
        for (const std::string &key : keys) {
            OBSDataAutoRelease saved = obs_data_get_obj(data, key.c_str());
            if (saved) {
                restoreGlobalAudio(key, channel, data);
                return;
            }
        }
    };
    restore(desktopAudioKey, hooks.desktopAudioKeys, 1);
    restore(auxAudioKey, hooks.auxAudioKeys, 3);
}

// The entries of "sources" that libobs is given, by kind, names made unique.
struct FileEntries {
    std::vector<OBSData> inFileOrder; // normal entries and placeholders
    std::unordered_map<obs_data_t *, std::string> savedName; // the name before it was made unique
    std::vector<std::string> placeholderNames;
    std::vector<bool> placeholderRenamed;
    std::unordered_map<std::string, OBSData> normal;
};

FileEntries sortEntries(obs_data_array_t *sources, QStringList &renamed)
{
    FileEntries file;
    for (size_t i = 0; i < obs_data_array_count(sources); ++i) {
        OBSDataAutoRelease entry = obs_data_array_item(sources, i);
        if (const char *name = dataString(entry, "name"))
            file.savedName.emplace(entry.Get(), name);
    }
    std::set<obs_data_t *> renamedEntries;
    renamed = makeNamesUnique(sources, renamedEntries);
    for (size_t i = 0; i < obs_data_array_count(sources); ++i) {
        OBSDataAutoRelease entry = obs_data_array_item(sources, i);
        const char *name = dataString(entry, "name");
        switch (classify(name, dataString(entry, "id"))) {
        case EntryKind::Normal:
            file.normal.emplace(name, OBSData(entry.Get()));
            file.inFileOrder.emplace_back(entry.Get());
            break;
        case EntryKind::Placeholder:
            file.placeholderNames.emplace_back(name);
            file.placeholderRenamed.push_back(renamedEntries.count(entry.Get()) > 0);
            file.inFileOrder.emplace_back(entry.Get());
            break;
        case EntryKind::Orphan:
            break; // not loaded; kept from the read text
        }
    }
    return file;
}

// The entries to load: scenes in the saved order first, so that the tabs
// (which go to the first scenes created) are the first of that order.
// orderedNames gets those scenes' names as they are now.
std::vector<OBSData> inSceneOrder(obs_data_t *data, const FileEntries &file, std::vector<std::string> &orderedNames)
{
    // The order names scenes by the names they were saved under.
    OBSDataArrayAutoRelease order = obs_data_get_array(data, "scene_order");
    std::vector<std::string> orderNames;
    for (size_t i = 0; i < obs_data_array_count(order); ++i) {
        OBSDataAutoRelease entry = obs_data_array_item(order, i);
        const char *name = dataString(entry, "name");
        orderNames.emplace_back(name ? name : "");
    }
    const std::vector<OBSData> &fileOrder = file.inFileOrder;
    // The scenes of each saved name in file order: the k-th time the order
    // names it is the k-th scene of that name (a name taken twice stands
    // for both, the later one renamed by now).
    std::unordered_map<std::string, std::vector<size_t>> scenesNamed;
    for (size_t i = 0; i < fileOrder.size(); ++i) {
        const char *id = dataString(fileOrder[i], "id");
        const auto saved = file.savedName.find(fileOrder[i].Get());
        if (id && std::strcmp(id, "scene") == 0 && saved != file.savedName.end())
            scenesNamed[saved->second].push_back(i);
    }
    std::vector<OBSData> entries;
    entries.reserve(fileOrder.size());
    std::vector<bool> taken(fileOrder.size(), false);
    for (const std::string &wanted : orderNames) {
        const auto found = scenesNamed.find(wanted);
        if (found == scenesNamed.end())
            continue;
        for (size_t at : found->second) {
            if (taken[at])
                continue;
            entries.push_back(fileOrder[at]);
            taken[at] = true;
            const char *name = dataString(fileOrder[at], "name");
            orderedNames.emplace_back(name ? name : "");
            break;
        }
    }
    for (size_t i = 0; i < fileOrder.size(); ++i) {
        if (!taken[i])
            entries.push_back(fileOrder[i]);
    }
    return entries;
}

// What of the entries libobs loads: the planned ones, without the items cut
// from them (kept in cutItems). Scenes left out keep their place in the order.
struct Selection {
    std::set<std::string> loadedNames;
    std::vector<CutItem> cutItems;
};

Selection selectForLoad(const std::vector<OBSData> &entries, int shownScenes, obs_data_array_t *toLoad,
                        LoadResult &result)
{
    const LoadPlan plan = planLoad(entries, size_t(std::max(0, shownScenes)));
    result.cutNesting = plan.cutNesting;
    result.crowdedScenes = plan.crowdedScenes;
    result.itemsOverBound = plan.itemsOverBound;
    Selection selection;
    for (size_t i = 0; i < entries.size(); ++i) {
        const char *name = dataString(entries[i], "name");
        if (!plan.load[i]) {
            const char *id = dataString(entries[i], "id");
            if (name && id && std::strcmp(id, "scene") == 0)
                result.keptSceneOrder.emplace_back(name);
            continue;
        }
        selection.loadedNames.insert(name ? name : "");
        if (!plan.cutItems[i].empty()) {
            // Items left out are taken from the data libobs loads, and kept.
            OBSDataAutoRelease settings = obs_data_get_obj(entries[i], "settings");
            OBSDataArrayAutoRelease items = obs_data_get_array(settings, "items");
            for (size_t index : plan.cutItems[i]) {
                OBSDataAutoRelease item = obs_data_array_item(items, index);
                selection.cutItems.push_back({name ? name : "", index, OBSData(item.Get())});
            }
            for (auto it = plan.cutItems[i].rbegin(); it != plan.cutItems[i].rend(); ++it)
                obs_data_array_erase(items, *it);
        }
        obs_data_array_push_back(toLoad, entries[i]);
    }
    return selection;
}

// What libobs made of a load. libobs drops its own references when the load
// ends; scenes that get no tab (more than the bar holds) would go with them
// and be missing from the next save, so every scene is handed back to the
// caller. Every source is held until the kept entries have found their
// placeholders.
struct Loaded {
    std::vector<OBSSource> *scenes;
    std::vector<OBSSource> held;
    std::unordered_map<std::string, OBSWeakSource> byName;
};

void loadSources(obs_data_array_t *toLoad, Loaded &loaded)
{
    auto collect = [](void *param, obs_source_t *source) {
        auto *state = static_cast<Loaded *>(param);
        state->held.push_back(OBSSource(source));
        const char *name = obs_source_get_name(source);
        state->byName.emplace(name ? name : "", OBSGetWeakRef(source));
        if (obs_scene_from_source(source))
            state->scenes->push_back(OBSSource(source));
    };
    obs_load_sources(toLoad, collect, &loaded);
}

KeptEntry keptAsLoaded(const OBSData &entry, const char *name)
{
    KeptEntry kept;
    kept.json = obs_data_get_json(entry);
    kept.name = name;
    return kept;
}

// The entries written back as read, while libobs still holds what it made:
// placeholders (the k-th entry without an available type is the k-th that
// the read kept), known kinds libobs could still not make, and entries that
// name no source.
void keepUnmade(const FileEntries &file, const Selection &selection, const Loaded &loaded, const ReadResult *read,
                LoadResult &result)
{
    const bool haveJson = read && read->placeholderJson.size() == file.placeholderNames.size();
    if (read && !haveJson)
        blog(LOG_WARNING, "Scene collection: entries kept as read do not match the data; written as loaded");
    for (size_t k = 0; k < file.placeholderNames.size(); ++k) {
        const std::string &name = file.placeholderNames[k];
        result.unavailable << QString::fromStdString(name);
        if (!haveJson)
            continue;
        KeptEntry kept;
        kept.json = file.placeholderRenamed[k] ? withName(read->placeholderJson[k], name.c_str())
                                               : read->placeholderJson[k];
        kept.name = name;
        if (const auto found = loaded.byName.find(name); found != loaded.byName.end())
            kept.source = found->second;
        result.kept.push_back(std::move(kept));
    }
    for (const OBSData &entry : file.inFileOrder) {
        const char *name = dataString(entry, "name");
        if (!name || !file.normal.count(name) || !selection.loadedNames.count(name) || loaded.byName.count(name))
            continue;
        result.unavailable << QString::fromUtf8(name);
        result.kept.push_back(keptAsLoaded(entry, name));
    }
    if (read) {
        for (size_t k = 0; k < read->orphanJson.size(); ++k) {
            KeptEntry kept;
            kept.json = read->orphanJson[k];
            kept.name = read->orphanNames[k];
            if (!kept.name.empty())
                result.unavailable << QString::fromStdString(kept.name);
            result.kept.push_back(std::move(kept));
        }
    }
}

// Once the load's references are gone: what no scene holds went with them.
// A placeholder's entry stays in the file all the same, and so does the
// entry of any other source that the file held (a source only shown by
// items left out, a renamed duplicate): written back as read, in file order
// so that the file keeps its order.
void keepUnheld(const FileEntries &file, const Selection &selection, const Loaded &loaded, LoadResult &result)
{
    for (KeptEntry &kept : result.kept) {
        if (!kept.source)
            continue;
        OBSSourceAutoRelease source = obs_weak_source_get_source(kept.source);
        if (!source)
            kept.source = nullptr;
    }
    for (const OBSData &entry : file.inFileOrder) {
        const char *name = dataString(entry, "name");
        if (!name || !file.normal.count(name))
            continue;
        if (selection.loadedNames.count(name)) {
            const auto found = loaded.byName.find(name);
            if (found == loaded.byName.end())
                continue; // not made at all: kept by keepUnmade
            OBSSourceAutoRelease source = obs_weak_source_get_source(found->second);
            if (source)
                continue;
        }
        result.kept.push_back(keptAsLoaded(entry, name));
    }
}

// The tab order and the scene shown, as the file has them.
void showSavedScenes(obs_data_t *data, const std::vector<std::string> &orderedNames, const LoadHooks &hooks)
{
    for (size_t i = 0; i < orderedNames.size(); ++i) {
        if (hooks.reorderScene)
            hooks.reorderScene(QString::fromStdString(orderedNames[i]), int(i));
    }
    const char *current = obs_data_get_string(data, "current_scene");
    if (current && *current) {
        OBSSourceAutoRelease scene = obs_get_source_by_name(current);
        if (scene && obs_scene_from_source(scene) && hooks.setCurrentScene)
            hooks.setCurrentScene(OBSSource(scene.Get()));
    }
}

} // namespace

LoadResult apply(obs_data_t *data, const LoadHooks &hooks, const ReadResult *read)
{
    LoadResult result;
    restoreGlobalAudios(data, hooks);

    OBSDataArrayAutoRelease sources = obs_data_get_array(data, "sources");
    const FileEntries file = sortEntries(sources, result.renamed);
    std::vector<std::string> orderedNames; // as the scenes are named now
    const std::vector<OBSData> entries = inSceneOrder(data, file, orderedNames);

    OBSDataArrayAutoRelease toLoad = obs_data_array_create();
    Selection selection = selectForLoad(entries, hooks.shownScenes, toLoad, result);
    Loaded loaded{&result.scenes, {}, {}};
    loadSources(toLoad, loaded);

    keepUnmade(file, selection, loaded, read, result);
    loaded.held.clear();
    keepUnheld(file, selection, loaded, result);
    for (CutItem &cut : selection.cutItems) {
        const auto scene = loaded.byName.find(cut.scene);
        if (scene != loaded.byName.end())
            result.keptItems.push_back({scene->second, cut.index, std::move(cut.item)});
    }
    if (!result.unavailable.isEmpty())
        blog(LOG_WARNING, "%d sources of the scene collection could not be created; kept in the file",
             int(result.unavailable.size()));

    showSavedScenes(data, orderedNames, hooks);

    OBSDataAutoRelease camera = obs_data_get_obj(data, "desktop_camera_trtc");
    if (camera)
        result.desktopCameraData = OBSData(camera.Get());
    else {
        OBSDataAutoRelease empty = obs_data_create();
        result.desktopCameraData = OBSData(empty.Get());
    }
    return result;
}

bool write(const std::string &text, const std::string &path)
{
    // Whole or not at all (a full disk keeps the file as it was), never
    // through a link planted at its name; the file before stays as backup.
    if (regularfile::writeWhole(path, text, regularfile::Replace::Always, path + ".bak"))
        return true;
    const int cause = errno;
    blog(LOG_ERROR, "Could not save scene data to %s: %s", path.c_str(), strerror(cause));
    errno = cause;
    return false;
}

} // namespace scenecollection

SceneCollectionSaver::SceneCollectionSaver(std::string path, Builder builder, QObject *parent)
    : QObject(parent), path(std::move(path)), builder(std::move(builder))
{
    debounce.setSingleShot(true);
    debounce.setInterval(2000);
    periodic.setInterval(checkInterval);
    connect(&debounce, &QTimer::timeout, this, &SceneCollectionSaver::saveNow);
    connect(&periodic, &QTimer::timeout, this, &SceneCollectionSaver::saveNow);
}

void SceneCollectionSaver::start()
{
    // Written at once, so that the file exists (and a file that only its
    // backup could replace is whole again) from the start of the class.
    saveNow();
    periodic.start();
}

void SceneCollectionSaver::stop()
{
    debounce.stop();
    periodic.stop();
}

void SceneCollectionSaver::markDirty()
{
    // May be reached from libobs threads.
    QMetaObject::invokeMethod(&debounce, qOverload<>(&QTimer::start), Qt::AutoConnection);
}

bool SceneCollectionSaver::saveNow()
{
    debounce.stop();
    QElapsedTimer building;
    building.start();
    const std::string text = builder();
    // A big collection takes long to build: the periodic check keeps to a
    // small share of the GUI thread's time.
    periodic.setInterval(int(std::max<qint64>(checkInterval, 20 * building.elapsed())));
    if (text.empty() || text == lastWritten)
        return true;
    if (!scenecollection::write(text, path)) {
        emit writeFailed(errno);
        return false;
    }
    lastWritten = text;
    ++writes;
    return true;
}

// ---- the class's collection -------------------------------------------------

namespace {

QString sourceName(obs_source_t *source)
{
    const char *name = source ? obs_source_get_name(source) : nullptr;
    return QString::fromUtf8(name ? name : "");
}

// The texts of a locale key in every language of the program: files of older
// versions stored the audio devices under them.
std::vector<std::string> textsInEveryLanguage(const char *key)
{
    std::vector<std::string> texts;
    std::string folder;
    try {
        folder = dataPath() + "vexadesk/locale/";
    } catch (const std::exception &) {
        return texts;
    }
    const QStringList files = QDir(QString::fromStdString(folder)).entryList({"*.ini"}, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        lookup_t *lookup = text_lookup_create((folder + file.toStdString()).c_str());
        const char *text = nullptr;
        if (lookup && text_lookup_getstr(lookup, key, &text) && text && *text &&
            std::find(texts.begin(), texts.end(), text) == texts.end())
            texts.emplace_back(text);
        text_lookup_destroy(lookup);
    }
    return texts;
}

// Sources whose file is there but cannot be used (not a regular file, too
// large a picture, or a media file that does not play on its own, such as a
// playlist): their modules show nothing for them.
QStringList sourcesWithUnusableFiles()
{
    QStringList names;
    obs_enum_sources(
        [](void *param, obs_source_t *source) {
            const char *id = obs_source_get_unversioned_id(source);
            OBSDataAutoRelease settings = obs_source_get_settings(source);
            regularfile::Verdict verdict = regularfile::Verdict::Ok;
            if (std::strcmp(id, "image_source") == 0) {
                const char *file = obs_data_get_string(settings, "file");
                if (file && *file)
                    verdict = imagesize::check(file);
            } else if (std::strcmp(id, "ffmpeg_source") == 0) {
                // An input address that names a local path is a local file.
                const bool local = obs_data_get_bool(settings, "is_local_file");
                const char *file = obs_data_get_string(settings, local ? "local_file" : "input");
                std::string path;
                if (file && *file && (local || regularfile::localPathOf(file, path)))
                    verdict = localmedia::check(local ? file : path.c_str());
            }
            if (verdict != regularfile::Verdict::Ok && verdict != regularfile::Verdict::Missing)
                static_cast<QStringList *>(param)->append(sourceName(source));
            return true;
        },
        &names);
    return names;
}

QString nameList(const QStringList &names)
{
    const int shown = 10;
    QString text = QStringList(names.mid(0, shown)).join(localeQText("Scenes.Notice.NameSeparator"));
    if (names.size() > shown)
        text += QStringLiteral(" ") + localeQText("Scenes.Notice.MoreNames").arg(names.size());
    return text;
}

} // namespace

ClassSceneCollection::Loaded ClassSceneCollection::load(const std::string &path, scenecollection::LoadHooks hooks,
                                                         const std::function<std::vector<OBSScene>()> &tabbedScenes)
{
    const scenecollection::ReadResult read = scenecollection::readCollection(path);
    blocked = read.writeBlocked;
    keptEntries.clear();
    keptItems.clear();
    keptSceneOrder.clear();
    untabbed.clear();
    Loaded loaded;
    QStringList notices;
    if (read.writeBlocked) {
        notices << localeQText("Scenes.Notice.WriteBlocked").arg(QString::fromStdString(path));
    } else if (read.damaged) {
        const QString where = read.keptAside.join(QStringLiteral("\n"));
        notices << localeQText(read.data ? "Scenes.Notice.FromBackup" : "Scenes.Notice.NewBlank") + QStringLiteral("\n") +
                       where;
    }

    if (read.data) {
        loaded.read = true;
        hooks.desktopAudioKeys = textsInEveryLanguage(scenecollection::desktopAudioKey);
        hooks.auxAudioKeys = textsInEveryLanguage(scenecollection::auxAudioKey);
        scenecollection::LoadResult result = scenecollection::apply(read.data, hooks, &read);
        loaded.desktopCameraData = result.desktopCameraData;
        keptEntries = std::move(result.kept);
        keptItems = std::move(result.keptItems);
        keptSceneOrder = std::move(result.keptSceneOrder);

        const std::vector<OBSScene> tabbed = tabbedScenes();
        for (const OBSSource &source : result.scenes) {
            obs_scene_t *scene = obs_scene_from_source(source);
            if (std::find(tabbed.begin(), tabbed.end(), scene) == tabbed.end())
                untabbed.push_back(source);
        }
        if (!untabbed.empty())
            blog(LOG_WARNING, "%zu scenes beyond the tab limit are kept in the file only", untabbed.size());
        if (!result.renamed.isEmpty())
            notices << localeQText("Scenes.Notice.Renamed").arg(nameList(result.renamed));
        if (!result.unavailable.isEmpty())
            notices << localeQText("Scenes.Notice.Unavailable").arg(nameList(result.unavailable));
        if (!result.cutNesting.isEmpty())
            notices << localeQText("Scenes.Notice.TooDeep")
                           .arg(scenecollection::maxNestedScenes)
                           .arg(nameList(result.cutNesting));
        if (result.itemsOverBound > 0)
            notices << localeQText("Scenes.Notice.TooMany")
                           .arg(scenecollection::maxLoadedItems)
                           .arg(result.itemsOverBound)
                           .arg(nameList(result.crowdedScenes));
        const QStringList unusable = sourcesWithUnusableFiles();
        if (!unusable.isEmpty())
            notices << localeQText("Scenes.Notice.Unreadable").arg(nameList(unusable));
    }
    wasLoaded = true;
    loaded.notice = notices.join(QStringLiteral("\n\n"));
    return loaded;
}

std::string ClassSceneCollection::build(OBSSource currentScene, std::vector<OBSScene> tabbedScenes,
                                        obs_data_t *desktopCameraData) const
{
    scenecollection::SaveState state;
    state.currentScene = currentScene;
    state.sceneOrder = std::move(tabbedScenes);
    for (const OBSSource &source : untabbed)
        state.sceneOrder.emplace_back(obs_scene_from_source(source));
    state.desktopCameraData = desktopCameraData;
    state.kept = &keptEntries;
    state.keptItems = &keptItems;
    state.keptSceneOrder = &keptSceneOrder;
    return scenecollection::build(state);
}
