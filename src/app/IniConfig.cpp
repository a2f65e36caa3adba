#include "IniConfig.h"

IniConfig::~IniConfig()
{
    if (handle)
        config_close(handle);
}

void IniConfig::open(std::string newPath, unsigned openType)
{
    if (newPath.empty())
        throw std::invalid_argument("path");
    if (openType > CONFIG_OPEN_ALWAYS)
        throw std::invalid_argument("openType");

    if (handle) {
        config_close(handle);
        handle = nullptr;
        path.clear();
    }
    config_t *opened = nullptr;
    if (config_open(&opened, newPath.c_str(), config_open_type(openType)) != CONFIG_SUCCESS) {
        if (opened)
            config_close(opened);
        throw std::runtime_error("Failed to open \"" + newPath + "\"");
    }
    handle = opened;
    path = std::move(newPath);
}

void IniConfig::save(const std::string &tempExtension, const std::string &backupExtension)
{
    checkOpen();
    if (config_save_safe(handle, tempExtension.c_str(), backupExtension.empty() ? nullptr : backupExtension.c_str()) !=
        CONFIG_SUCCESS)
        throw std::runtime_error("Failed to save \"" + path + "\"");
}

bool IniConfig::hasUserValue(const std::string &section, const std::string &key) const
{
    checkOpen();
    return config_has_user_value(handle, section.c_str(), key.c_str());
}

void IniConfig::checkOpen() const
{
    if (!handle)
        throw std::invalid_argument("File not open");
}
