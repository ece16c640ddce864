#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace homvale::testing {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are set so that "hash" and "keyid" can be computed. For the self-signed
    // CA, both are the certificate itself.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (itself when issuer is null).
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
    X509* x = X509_new();
    // Version value 2 means an X.509 v3 certificate, which extensions need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from an hour ago to a week ahead, so a small clock difference does not fail the
    // handshake.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : x;
    add_ext(x, signer, NID_subject_key_identifier, "hash");
    if (ca) {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // The leaf's authority key id comes from the CA's subject key id. The IP SAN lets a client
        // verify 127.0.0.1.
        add_ext(x, signer, NID_authority_key_identifier, "keyid");
        add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(x, signer, NID_key_usage, "critical,digitalSignature");
        add_ext(x, signer, NID_ext_key_usage, "serverAuth");
        add_ext(x, signer, NID_subject_alt_name, "IP:127.0.0.1");
    }
    check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "sign");
    return x;
}

bool send_all(SSL* ssl, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // Each write is capped at 1 MiB, so the length fits SSL_write's int. A zero or negative
        // result fails the whole send.
        int n = SSL_write(ssl, bytes.data() + off, static_cast<int>(std::min<std::size_t>(bytes.size() - off, 1 << 20)));
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

HttpsServer::HttpsServer() {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(ca_key && key, "key");
    // Serials 1 and 2 keep the two certificates distinct.
    X509* ca = make_cert(ca_key, "Homvale test CA", nullptr, ca_key, true, 1);
    X509* leaf = make_cert(key, "127.0.0.1", ca, ca_key, false, 2);
    ca_file_ = dir_.path() / "ca.pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    check(f && PEM_write_X509(f, ca) == 1, "write CA");
    std::fclose(f);

    ctx_ = SSL_CTX_new(TLS_server_method());
    check(ctx_ && SSL_CTX_use_certificate(ctx_, leaf) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1 &&
              SSL_CTX_add1_chain_cert(ctx_, ca) == 1,
          "server context");
    // The context took its own references, so the local ones are released here.
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port lets the kernel pick a free one, and getsockname reads it back.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("https server: bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // SIGPIPE is blocked only in this thread, before it serves anything.
    thread_ = std::thread([this] {
        // A client that hangs up mid-body (a refused download) makes the write fail, not the test.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        run();
    });
}

// stop_ is set and shutdown wakes the poll. The thread is joined before the socket and the context
// are released.
HttpsServer::~HttpsServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
}

std::string HttpsServer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsServer::route(const std::string& path, Route r) {
    std::lock_guard<std::mutex> g(mu_);
    routes_[path] = std::move(r);
}

std::vector<std::string> HttpsServer::seen() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
}

void HttpsServer::run() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A 5 second receive timeout keeps a silent client from holding the only serving thread.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        serve(fd);
        ::close(fd);
    }
}

// One request a connection; the reply always closes it.
void HttpsServer::serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    std::string head;
    char buf[4096];
    // Reads until the blank line or 64 KiB, whichever comes first. Any request body is ignored.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Any target without a route is answered 404 with the body "absent".
    Route r{404, {}, "absent", {}, false};
    {
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(path);
        if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    for (auto& [n, v] : r.headers) out += n + ": " + v + "\r\n";
    // Without Content-Length, the body ends only at the close.
    if (!r.unannounced) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "\r\n";
    // cut_after truncates what is sent while Content-Length still announces the full body.
    // Example: a 100-byte body cut after 10 announces 100 and sends 10.
    out += r.cut_after ? r.body.substr(0, *r.cut_after) : r.body;
    // A cut reply skips SSL_shutdown, so the connection ends without a TLS close notice.
    if (send_all(ssl, out) && !r.cut_after) SSL_shutdown(ssl);
    SSL_free(ssl);
}

}  // namespace homvale::testing
