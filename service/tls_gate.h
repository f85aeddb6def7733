#pragma once
// The daemon's TCP side: mutual TLS and nothing else. The daemon's certificate and key are
// served through gRPC's file watcher (which re-reads them itself every few seconds); every
// client must present a certificate, which the gate verifies on each new connection with
// OpenSSL against the client CA and, when given, the revocation list: chain, dates, purpose
// (TLS client) and revocation. The gate also looks at every call's certificate against the
// list it holds now, so a client revoked while connected is refused from its next call on.
// SIGHUP makes the daemon re-read the CA and the list (Reload); the clients that still pass
// stay connected.
//
// Each refusal is logged with the client's subject and OpenSSL's reason ("certificate has
// expired", "certificate revoked", "unable to get local issuer certificate", "no client
// certificate").

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vmx::service {

struct TlsFiles {
    std::string cert;      // the daemon's certificate (PEM; its chain may follow)
    std::string key;       // its private key (PEM)
    std::string clientCa;  // the CA(s) a client's certificate must chain to (PEM)
    std::string crl;       // the revocation list (PEM); empty: none
};

// "tcp:HOST:PORT" as --listen takes it: {HOST, PORT}; HOST may be [v6]. nullopt when malformed.
std::optional<std::pair<std::string, std::string>> TcpListenAddress(const std::string& listen);

class TlsGate {
  public:
    using Log = std::function<void(const std::string& line)>;

    // Reads and checks every file (the key matches the certificate, the list is the CA's);
    // null with `error` naming the file and what is wrong with it.
    static std::unique_ptr<TlsGate> Open(const TlsFiles& files, Log log, std::string& error);
    ~TlsGate();
    TlsGate(const TlsGate&) = delete;
    TlsGate& operator=(const TlsGate&) = delete;

    // The server's credentials; one set, made once.
    std::shared_ptr<grpc::ServerCredentials> Credentials();

    // Re-reads the CA and the list (and checks the daemon's own files still read and match;
    // the file watcher serves them). On an error the gate keeps what it had.
    bool Reload(std::string& error);

    // Why a client with this certificate (PEM, the leaf first) is refused now; empty when it
    // is admitted. `chain`: the certificates it sent besides, as untrusted intermediates.
    std::string Refusal(const std::string& certificate, const std::string& chain = {}) const;
    // The same for a call: remembered per certificate until the next reload.
    std::string RefusalCached(const std::string& certificate);

    // "CN=bench-7" of a certificate (the whole subject when it has no CN).
    static std::string Subject(const std::string& certificate);

  private:
    struct Trust;
    TlsGate(TlsFiles files, Log log);
    static std::shared_ptr<const Trust> LoadTrust(const TlsFiles& files, std::string& error);
    std::shared_ptr<const Trust> trust() const;

    TlsFiles files_;
    Log log_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Trust> trust_;
    std::unordered_map<std::string, std::string> verdicts_;  // certificate -> refusal
    std::shared_ptr<grpc::ServerCredentials> credentials_;
};

}  // namespace vmx::service
