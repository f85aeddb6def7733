#include "service/connect.h"

namespace vmx::service {

std::shared_ptr<grpc::Channel> TlsChannelTo(const std::string& /*host*/,
                                            const std::string& /*port*/,
                                            const ConnectOptions& /*options*/, std::string& error) {
    error = "tcp: targets are not served by this build";
    return nullptr;
}

}  // namespace vmx::service
