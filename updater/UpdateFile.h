#pragma once

#include <QtGlobal>

#include <cerrno>

#include <stdexcept>
#include <string>

// One file of a version step as the update service lists it.
struct UpdateFile {
    std::string name; // file name, also its name in the download folder
    qint64 size = 0;  // stated size in bytes
    std::string path; // target folder, relative to the installation
    std::string sha1; // expected digest in hex; empty: not checked
    std::string url;
};

// A download folder, digest, size, name or copy failure.
class FileOperationError : public std::runtime_error {
public:
    explicit FileOperationError(const std::string &message, int cause = 0)
        : std::runtime_error(message), cause_(cause) {}
    // The errno of the failure, 0 when none is known.
    int cause() const { return cause_; }

private:
    int cause_;
};

// The update on the server is faulty (a digest, size, name or path that does
// not hold): nothing on this machine can fix it.
class ServerUpdateError : public FileOperationError {
public:
    explicit ServerUpdateError(const std::string &message) : FileOperationError(message) {}
};

// The disk, or the user's quota, is full.
class DiskFullError : public FileOperationError {
public:
    explicit DiskFullError(const std::string &message) : FileOperationError(message, ENOSPC) {}
};

// The teacher cancelled the download.
class UpdateCancelled : public std::runtime_error {
public:
    UpdateCancelled() : std::runtime_error("The update was cancelled") {}
};
