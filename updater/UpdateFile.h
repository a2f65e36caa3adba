#pragma once

#include <QtGlobal>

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
    explicit FileOperationError(const std::string &message) : std::runtime_error(message) {}
};
