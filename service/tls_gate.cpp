/*
 * Decides which TLS clients the daemon admits, using an OpenSSL store built from the client CA and
 * an optional revocation list. LoadTrust checks the files and builds the store, Open and Reload
 * install it, and Refusal verifies a certificate against it. gRPC reaches the gate twice:
 * GateVerifier at each handshake, through Refusal, and GateProcessor at each call, through
 * RefusalCached. Both hold a plain reference to the gate, so it must outlive the server that uses
 * its credentials. An empty refusal string means admitted throughout, and mutex_ guards the
 * current trust and the remembered verdicts.
 */
#include "service/tls_gate.h"

#include <grpcpp/security/auth_metadata_processor.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace vmx::service {
namespace {

// How often gRPC's file watcher looks at the daemon's certificate, key and client CA.
constexpr unsigned kWatchSeconds = 5;
// Verdicts remembered for calls before the cache starts afresh (one entry a certificate).
constexpr std::size_t kVerdictBound = 1024;

// One deleter for the OpenSSL types used here; overloading picks the matching free function. The
// stack's overload frees its elements too, so a certificate pushed onto an owned stack must no
// longer have another owner.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
    void operator()(X509_CRL* x) const { X509_CRL_free(x); }
    void operator()(EVP_PKEY* x) const { EVP_PKEY_free(x); }
    void operator()(BIO* x) const { BIO_free(x); }
    void operator()(X509_STORE* x) const { X509_STORE_free(x); }
    void operator()(X509_STORE_CTX* x) const { X509_STORE_CTX_free(x); }
    void operator()(STACK_OF(X509) * x) const { sk_X509_pop_free(x, X509_free); }
};
template <typename T>
using Owned = std::unique_ptr<T, X509Free>;

// OpenSSL queues errors per thread. This takes the oldest entry, usually the root cause, and drops
// the rest so that they don't turn up in a later, unrelated message.
std::string OpenSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "not PEM of the right kind";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// `what` is the option's name as the message should show it. An empty path is an error here, so an
// optional file such as the revocation list must be tested for before the call.
bool ReadFile(const std::string& path, const std::string& what, std::string& text,
              std::string& error) {
    if (path.empty()) {
        error = what + ": no file given";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = what + " '" + path + "' does not read: " + std::strerror(errno);
        return false;
    }
    std::stringstream content;
    content << file.rdbuf();
    text = content.str();
    if (file.bad()) {
        error = what + " '" + path + "' does not read";
        return false;
    }
    return true;
}

// The BIO reads the string's own buffer without copying it, so `text` must stay alive and
// unchanged for as long as the BIO is used.
Owned<BIO> Memory(const std::string& text) {
    return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of a PEM text, in order.
std::vector<Owned<X509>> Certificates(const std::string& pem) {
    std::vector<Owned<X509>> certificates;
    const Owned<BIO> bio = Memory(pem);
    // PEM_read_bio_X509 passes over blocks of other kinds, and returns null at the end of the text
    // or at a certificate it can't parse. The loop ends there and keeps what was read before.
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        certificates.emplace_back(certificate);
    ERR_clear_error();  // the end of the text reads as an error
    return certificates;
}

// An empty result is the failure signal, and `error` is then set, whether the file did not read or
// held no certificate.
std::vector<Owned<X509>> ReadCertificates(const std::string& path, const std::string& what,
                                          std::string& error) {
    std::string text;
    if (!ReadFile(path, what, text, error)) return {};
    std::vector<Owned<X509>> certificates = Certificates(text);
    if (certificates.empty()) error = what + " '" + path + "' holds no PEM certificate";
    return certificates;
}

std::string NameText(const X509_NAME* name) {
    const Owned<BIO> bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's memory, so the text is copied out before the BIO is freed on
    // return.
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string SubjectOf(X509* certificate) {
    const X509_NAME* name = X509_get_subject_name(certificate);
    // Starting from -1 finds the first CN in the name.
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at >= 0) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length >= 0) {
            std::string text = "CN=";
            // The name comes from the client and ends up in a log line, so it is cut at 64 bytes,
            // and bytes outside printable ASCII become '?'. A CN of "bench", a newline and "7"
            // reads "CN=bench?7". UTF-8 letters outside ASCII give one '?' per byte.
            for (int i = 0; i < length && i < 64; ++i) {
                const char c = static_cast<char>(utf8[i]);
                text += c >= 0x20 && c < 0x7f ? c : '?';
            }
            // ASN1_STRING_to_UTF8 allocated this buffer, and the caller has to free it.
            OPENSSL_free(utf8);
            return text;
        }
    }
    return NameText(name);
}

// The server side's verifier: every new connection's certificate through the gate.
class GateVerifier final : public grpc::experimental::ExternalCertificateVerifier {
  public:
    GateVerifier(const TlsGate& gate, TlsGate::Log log) : gate_(gate), log_(std::move(log)) {}

    bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
                std::function<void(grpc::Status)> /*callback*/, grpc::Status* status) override {
        // The leaf is the client's own; what else it sent only helps build the chain.
        const grpc::string_ref leaf = request->peer_cert();
        const grpc::string_ref chain = request->peer_cert_full_chain();
        const std::string pem(leaf.data(), leaf.size());
        // The handshake only requests a certificate, so a client without one does get this far and
        // has to be turned away here.
        const std::string why = pem.empty()
                                    ? "no client certificate"
                                    : gate_.Refusal(pem, std::string(chain.data(), chain.size()));
        const std::string who = pem.empty() ? "a client" : TlsGate::Subject(pem);
        if (log_) log_("tls: " + who + (why.empty() ? " admitted" : " refused: " + why));
        *status =
            why.empty() ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, why);
        // True tells gRPC that the check finished synchronously and that `status` holds the
        // verdict; the callback is therefore not used.
        return true;
    }
    // Verify has finished by the time it returns, so there is never a pending check to cancel.
    void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

  private:
    const TlsGate& gate_;
    TlsGate::Log log_;
};

// Every call: its connection's certificate against the list as it is now.
class GateProcessor final : public grpc::AuthMetadataProcessor {
  public:
    explicit GateProcessor(TlsGate& gate) : gate_(gate) {}
    // With false, gRPC runs Process on its own calling thread and not in a separate pool. Process
    // should therefore stay quick, which the remembered verdicts are there for.
    bool IsBlocking() const override { return false; }
    grpc::Status Process(const InputMetadata&, grpc::AuthContext* context, OutputMetadata*,
                         OutputMetadata*) override {
        const auto values = context->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
        if (values.empty()) return {grpc::StatusCode::UNAUTHENTICATED, "no client certificate"};
        const std::string why =
            gate_.RefusalCached(std::string(values.front().data(), values.front().size()));
        return why.empty() ? grpc::Status::OK
                           : grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                          "this client's certificate is refused: " + why);
    }

  private:
    TlsGate& gate_;
};

}  // namespace

// Filled by LoadTrust and handed out as const from then on. A reload swaps in a new one and leaves
// the old one as it was, so checks in progress can go on using it.
struct TlsGate::Trust {
    Owned<X509_STORE> store;
};

std::optional<std::pair<std::string, std::string>> TcpListenAddress(const std::string& listen) {
    constexpr std::string_view kScheme = "tcp:";
    // rfind with position 0 tests the start of the string only.
    if (listen.rfind(kScheme, 0) != 0) return std::nullopt;
    const std::string rest = listen.substr(kScheme.size());
    // The last ':' separates the port, so "tcp:[::1]:7000" gives {"[::1]", "7000"}. The brackets
    // stay part of the host.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    if (host.front() == '[') {
        // Turns down "[]", and also "tcp:[::1]" without a port, where the last ':' lies inside the
        // address and leaves "[:" as the host.
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
    } else if (host.find(':') != std::string::npos) {
        return std::nullopt;  // a v6 address goes in brackets
    }
    // The order matters: at most five characters, all of them digits, before std::stoi sees the
    // text, so it can neither throw nor overflow. "65535" passes, "65536" does not, and 0 is
    // accepted.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
        return std::nullopt;
    }
    return std::make_pair(host, port);
}

// Leaves trust_ null; Open fills it before anyone else gets the gate, and Refusal relies on that.
TlsGate::TlsGate(TlsFiles files, Log log) : files_(std::move(files)), log_(std::move(log)) {}
TlsGate::~TlsGate() = default;

// Builds a complete new Trust from the files and touches no gate state, so a failure at whatever
// step leaves a running gate as it was. Null always comes with `error` set.
std::shared_ptr<const TlsGate::Trust> TlsGate::LoadTrust(const TlsFiles& files,
                                                         std::string& error) {
    // The daemon's own pair: gRPC's watcher serves it, but a wrong file should stop the start
    // (or the reload) with a clear word rather than fail every handshake.
    const std::vector<Owned<X509>> own = ReadCertificates(files.cert, "--tls-cert", error);
    if (own.empty()) return nullptr;
    std::string keyText;
    if (!ReadFile(files.key, "--tls-key", keyText, error)) return nullptr;
    const Owned<BIO> keyBio = Memory(keyText);
    const Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        error = "--tls-key '" + files.key +
                "' is not a PEM private key without a passphrase: " + OpenSslError();
        return nullptr;
    }
    // The daemon's own certificate has to be the first in its file, since only that one is
    // compared with the key; the chain follows it.
    if (X509_check_private_key(own.front().get(), key.get()) != 1) {
        ERR_clear_error();
        error = "--tls-key '" + files.key + "' is not the key of --tls-cert '" + files.cert + "'";
        return nullptr;
    }

    auto trust = std::make_shared<Trust>();
    trust->store.reset(X509_STORE_new());
    const std::vector<Owned<X509>> cas = ReadCertificates(files.clientCa, "--tls-client-ca", error);
    if (cas.empty()) return nullptr;
    // The store takes its own reference to each certificate, so `cas` can go when this function
    // returns. The same holds for the revocation lists added below.
    for (const Owned<X509>& ca : cas) X509_STORE_add_cert(trust->store.get(), ca.get());
    if (!files.crl.empty()) {
        std::string text;
        if (!ReadFile(files.crl, "--tls-crl", text, error)) return nullptr;
        const Owned<BIO> bio = Memory(text);
        int lists = 0;
        while (X509_CRL* read = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) {
            const Owned<X509_CRL> crl(read);
            bool signedByCa = false;
            for (const Owned<X509>& ca : cas) {
                // A list counts as signed by a CA when its issuer equals the CA's subject and its
                // signature verifies with the CA's key. One matching CA is enough. The list's
                // dates are not compared here; X509_verify_cert does that for each client, and an
                // outdated list then makes it refuse.
                signedByCa =
                    signedByCa || (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()),
                                                 X509_get_subject_name(ca.get())) == 0 &&
                                   X509_CRL_verify(crl.get(), X509_get0_pubkey(ca.get())) == 1);
            }
            if (!signedByCa) {
                // Failed signature checks leave entries in this thread's error queue.
                ERR_clear_error();
                error = "--tls-crl '" + files.crl + "' holds a list not signed by a CA of " +
                        "--tls-client-ca (" + NameText(X509_CRL_get_issuer(crl.get())) + ")";
                return nullptr;
            }
            X509_STORE_add_crl(trust->store.get(), crl.get());
            ++lists;
        }
        // The loop ends when no further list can be read, which OpenSSL also records as an error.
        ERR_clear_error();
        if (lists == 0) {
            error = "--tls-crl '" + files.crl + "' holds no PEM revocation list";
            return nullptr;
        }
        // Every client's certificate is looked up in the list; a CA without a list in it
        // refuses its clients rather than admitting them unchecked.
        X509_STORE_set_flags(trust->store.get(), X509_V_FLAG_CRL_CHECK);
    }
    return trust;
}

// `log` is only stored once the files have passed; problems found here are reported through
// `error` alone.
std::unique_ptr<TlsGate> TlsGate::Open(const TlsFiles& files, Log log, std::string& error) {
    std::shared_ptr<const Trust> trust = LoadTrust(files, error);
    if (!trust) return nullptr;
    std::unique_ptr<TlsGate> gate(new TlsGate(files, std::move(log)));
    // No lock is needed, as no other thread knows the gate yet.
    gate->trust_ = std::move(trust);
    return gate;
}

// Hands out a counted copy, so that the caller can verify without holding mutex_ while a reload
// replaces trust_.
std::shared_ptr<const TlsGate::Trust> TlsGate::trust() const {
    std::lock_guard guard(mutex_);
    return trust_;
}

bool TlsGate::Reload(std::string& error) {
    // The files are read and checked before the lock is taken, so calls in progress don't wait for
    // the disk.
    std::shared_ptr<const Trust> trust = LoadTrust(files_, error);
    if (!trust) return false;
    std::lock_guard guard(mutex_);
    trust_ = std::move(trust);
    // These verdicts were reached with the old store. If they were kept, a client revoked by the
    // new list would go on being admitted from memory.
    verdicts_.clear();
    return true;
}

// Takes the lock only to fetch the trust and verifies outside it, so several connections can be
// checked at once. Only the first certificate in `certificate` is judged. Those in `chain` can
// link it to a CA but are never trusted themselves.
std::string TlsGate::Refusal(const std::string& certificate, const std::string& chain) const {
    const std::vector<Owned<X509>> leaf = Certificates(certificate);
    if (leaf.empty()) return "the client's certificate does not read";
    Owned<STACK_OF(X509)> untrusted(sk_X509_new_null());
    for (Owned<X509>& other : Certificates(chain)) {
        // The push returns the new count, or 0 on failure. Ownership passes to the stack only on
        // success; releasing regardless would leak the certificate, and not releasing would free
        // it twice.
        if (sk_X509_push(untrusted.get(), other.get()) > 0) other.release();
    }
    // The context below borrows the store, the leaf and the stack without owning them. `held`
    // keeps the store alive across a reload, and since `context` is declared last it is destroyed
    // first.
    const std::shared_ptr<const Trust> held = trust();
    const Owned<X509_STORE_CTX> context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), held->store.get(), leaf.front().get(),
                                        untrusted.get()) != 1) {
        return "cannot verify: " + OpenSslError();
    }
    // Without this, a certificate issued only for servers would pass as a client's.
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT);
    if (X509_verify_cert(context.get()) == 1) return {};
    const int code = X509_STORE_CTX_get_error(context.get());
    // The reason has been taken from the context, so the leftover queue entries are dropped before
    // this thread does other OpenSSL work.
    ERR_clear_error();
    return X509_verify_cert_error_string(code);
}

// The key is the certificate's full PEM text, and refusals are remembered as well as admissions.
std::string TlsGate::RefusalCached(const std::string& certificate) {
    {
        std::lock_guard guard(mutex_);
        if (const auto it = verdicts_.find(certificate); it != verdicts_.end()) return it->second;
    }
    // Verified without the lock, so a slow check does not hold up calls with other certificates.
    // Two threads may both verify a new one; emplace then keeps the entry that came first.
    std::string why = Refusal(certificate);
    std::lock_guard guard(mutex_);
    // With 1024 entries held, the next new certificate empties the map and becomes its only entry.
    // Those dropped are simply verified again on their next call.
    if (verdicts_.size() >= kVerdictBound) verdicts_.clear();
    verdicts_.emplace(certificate, why);
    return why;
}

// Reads the name without verifying the certificate, so it serves to label log lines and proves
// nothing about the client.
std::string TlsGate::Subject(const std::string& certificate) {
    const std::vector<Owned<X509>> chain = Certificates(certificate);
    return chain.empty() ? std::string("a client") : SubjectOf(chain.front().get());
}

std::shared_ptr<grpc::ServerCredentials> TlsGate::Credentials() {
    // This check and the assignment below take no lock, so calls to Credentials must not overlap.
    if (credentials_) return credentials_;
    // The provider takes the key's path before the certificate's; both are plain strings, so
    // swapping them would still compile.
    auto provider = std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
        files_.key, files_.cert, files_.clientCa, kWatchSeconds);
    grpc::experimental::TlsServerCredentialsOptions options(provider);
    options.watch_root_certs();
    options.watch_identity_key_cert_pairs();
    // The handshake asks for the client's certificate; the gate verifies it (chain, dates,
    // purpose, the list) so that a refusal is logged with its reason, and refuses a client
    // that sent none.
    options.set_cert_request_type(GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY);
    options.set_certificate_verifier(
        grpc::experimental::ExternalCertificateVerifier::Create<GateVerifier>(*this, log_));
    credentials_ = grpc::experimental::TlsServerCredentials(options);
    // The verifier above runs once per connection. This processor is what lets a reload reach
    // clients that are already connected.
    credentials_->SetAuthMetadataProcessor(std::make_shared<GateProcessor>(*this));
    return credentials_;
}

}  // namespace vmx::service
