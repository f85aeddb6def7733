/*
 * Builds the client's mutual-TLS channel to a tcp: target: it loads the certificate, key and CA
 * files named in the options, then hands their text to gRPC. Failures found here give a null
 * channel and a message in `error`.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "service/connect.h"

namespace vmx::service {
namespace {

// On false, `error` names the option at fault; `text` may already hold the file's content by then
// and is not to be used.
bool ReadPem(const std::string& path, const char* option, std::string& text, std::string& error) {
    if (path.empty()) {
        error = std::string("a tcp: target needs ") + option;
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = std::string(option) + " '" + path + "' does not read: " + std::strerror(errno);
        return false;
    }
    std::stringstream content;
    content << file.rdbuf();
    text = content.str();
    if (file.bad()) {
        error = std::string(option) + " '" + path + "' does not read";
        return false;
    }
    // Looks for a PEM header of whatever kind; the contents are parsed later, by gRPC.
    if (text.find("-----BEGIN ") == std::string::npos) {
        error = std::string(option) + " '" + path + "' is not a PEM file";
        return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<grpc::Channel> TlsChannelTo(const std::string& host, const std::string& port,
                                            const ConnectOptions& options, std::string& error) {
    grpc::SslCredentialsOptions ssl;
    // The || stops at the first file that fails, so `error` describes that one.
    if (!ReadPem(options.tlsCert, "--tls-cert", ssl.pem_cert_chain, error) ||
        !ReadPem(options.tlsKey, "--tls-key", ssl.pem_private_key, error) ||
        !ReadPem(options.tlsCa, "--tls-ca", ssl.pem_root_certs, error)) {
        return nullptr;
    }
    if (host.empty() || port.empty()) {
        error = "a tcp: target is tcp:HOST:PORT";
        return nullptr;
    }
    // gRPC verifies the daemon's certificate against the CA and its name against HOST; the
    // target name is never overridden.
    grpc::ChannelArguments args = RemoteSession::ChannelArguments();
    // gRPC connects lazily: a non-null channel does not mean that the daemon was reached.
    return grpc::CreateCustomChannel(host + ":" + port, grpc::SslCredentials(ssl), args);
}

}  // namespace vmx::service
