// Hears the FTP sign-ins and hands them to the service's session tracking.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ftpserver/driver.hpp"

namespace tessaline::ftp {

class Notifier final : public ftpserver::NullNotifier {
public:
    using LoginFunc = std::function<void(std::string_view remoteAddr, std::string_view user, bool success)>;

    Notifier(std::string protocol, LoginFunc onLogin);

    void AfterUserLogin(ftpserver::Context& ctx, const std::string& user, const std::string& password,
                        bool accepted, const base::Error& err) override;

private:
    const std::string protocol;
    // Without it the sign-in is only recorded.
    const LoginFunc OnLogin;
};

}  // namespace tessaline::ftp
