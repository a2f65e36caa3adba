// "rtmp_custom": a push target given as a server address and a stream key.
#include "common.h"

#include <string>

namespace {

// Keeps an RTMP server address and stream key from the settings and hands them to libobs on
// request. create allocates an RtmpService and fills it through update, which trims both texts;
// url and key then return pointers into its strings until destroy frees them.
struct RtmpService {
    std::string server;
    std::string key;
};

const char *getName(void *)
{
    return obs_module_text("CustomServer");
}

void update(void *data, obs_data_t *settings)
{
    auto *svc = static_cast<RtmpService *>(data);
    svc->server = obs_data_get_string(settings, "server");
    svc->key = obs_data_get_string(settings, "key");
    // Surrounding blanks come from pasting and are never part of an address.
    auto trim = [](std::string &s) {
        const auto b = s.find_first_not_of(" \t\r\n");
        const auto e = s.find_last_not_of(" \t\r\n");
        // A text of blanks alone has no first character to keep and becomes empty. Otherwise both
        // ends are inclusive: " ab " gives b = 1 and e = 2, so two characters from index 1 remain.
        s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    trim(svc->server);
    trim(svc->key);
}

void *create(obs_data_t *settings, obs_service_t *)
{
    auto *svc = new RtmpService;
    update(svc, settings);
    return svc;
}

void destroy(void *data)
{
    delete static_cast<RtmpService *>(data);
}

const char *url(void *data)
{
    // The pointer leads into the service's own string, so it holds only until the next update or
    // destroy.
    return static_cast<RtmpService *>(data)->server.c_str();
}

const char *key(void *data)
{
    return static_cast<RtmpService *>(data)->key.c_str();
}

const char *outputType(void *)
{
    return "rtmp_output";
}

obs_properties_t *properties(void *)
{
    obs_properties_t *props = obs_properties_create();
    obs_properties_add_text(props, "server", obs_module_text("Server"), OBS_TEXT_DEFAULT);
    obs_properties_add_text(props, "key", obs_module_text("StreamKey"), OBS_TEXT_PASSWORD);
    return props;
}

} // namespace

namespace zenta {

void registerRtmpService()
{
    obs_service_info info = {};
    info.id = "rtmp_custom";
    info.get_name = getName;
    info.create = create;
    info.destroy = destroy;
    info.update = update;
    info.get_properties = properties;
    info.get_url = url;
    info.get_key = key;
    info.get_output_type = outputType;
    obs_register_service(&info);
}

} // namespace zenta
