// The two calls the page makes of the Controller.

#include "controller_api/controller_api.hpp"

namespace velto::controller_api {

boost::asio::awaitable<result<Whoami>> whoami(std::string sessionJwt, client_options options) {
    return controller_get<Whoami>(std::move(sessionJwt), std::string(WHOAMI_PATH), std::move(options));
}

boost::asio::awaitable<result<std::vector<Device>>> list_devices(std::string sessionJwt,
                                                                 client_options options) {
    return controller_get<std::vector<Device>>(std::move(sessionJwt), std::string(DEVICES_PATH),
                                               std::move(options));
}

boost::asio::awaitable<result<Whoami>> whoami(std::string sessionJwt) {
    return whoami(std::move(sessionJwt), {});
}

boost::asio::awaitable<result<std::vector<Device>>> list_devices(std::string sessionJwt) {
    return list_devices(std::move(sessionJwt), {});
}

} // namespace velto::controller_api
