#pragma once

#include <cstdint>
#include <string>

struct config_data;
typedef struct config_data config_t;

// Record file names: the folder, the formatted date-time name and the
// extension, made unique unless overwriting is allowed.

// folder + "/" + the formatted name + "." + extension, with forward slashes.
// Sub-folders named by the format are created inside the folder; "." and ".."
// parts of the formatted name are dropped so a recording never leaves it.
// Throws std::runtime_error "Invalid output path" when the folder is empty or
// is not a directory.
std::string makeOutputPath(const std::string &folder, const std::string &extension, bool noSpace,
                           const std::string &format);

// The path itself when no file has it; otherwise the first free of
// "name (2).ext", "name (3).ext", ... ("name_2.ext", ... with noSpace).
std::string uniqueFileName(const std::string &path, bool noSpace);

// The full path of the next record file. autoRemux turns an "mp4" extension
// into "mkv" (not for the FFmpeg output's file).
std::string recordFilePath(const std::string &folder, std::string extension, bool noSpace, bool overwrite,
                           const std::string &format, bool ffmpegFile, bool autoRemux);

// The record folders that still hold their default (the user's movies folder,
// which a fresh account may not have) are created when missing. Folders the
// user chose are left alone.
void ensureDefaultRecordFolders(config_t *basicConfig);

// Free space needed to start a recording: 100 MiB.
constexpr uint64_t minRecordFreeBytes = 104857600;

// Whether the folder's file system has at least minRecordFreeBytes free.
bool recordFolderHasSpace(const std::string &folder);

// Replaces how free space is measured (tests); null restores
// os_get_free_disk_space.
using FreeDiskSpaceFunction = uint64_t (*)(const char *folder);
void setFreeDiskSpaceFunction(FreeDiskSpaceFunction function);
