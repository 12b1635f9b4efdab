/*
 * Plays an HTTPS server that records requests and replies with a settable status. The constructor
 * makes a key and certificate, writes the certificate out for the client and only then starts the
 * connection server, whose threads run handle. There the TLS handshake is done, one request is
 * read, parsed and stored under mu_, and the connection is answered or held. status_ is atomic so
 * that a test can change it while handlers run. The destructor joins the handlers before it frees
 * the TLS context they share.
 */
#include "tests/peers/fake_maker/FakeMaker.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>


namespace marovek::test {

namespace {

// Sizes are compared first, as strncasecmp over a.size() characters alone would accept a longer b
// that starts with a.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void extension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Subject and issuer are the same certificate, as it signs itself.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) throw std::runtime_error("fake maker: certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A fresh P-256 key and a self-signed certificate for 127.0.0.1, valid for a day.
SSL_CTX* makeContext(const std::string& certFile) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("fake maker: key");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  // The hash is taken from the certificate's public key, so the key must be set before this.
  extension(cert, NID_subject_key_identifier, "hash");
  extension(cert, NID_subject_alt_name, "IP:127.0.0.1");
  if (!X509_sign(cert, key, EVP_sha256())) throw std::runtime_error("fake maker: sign");

  FILE* out = ::fopen(certFile.c_str(), "w");
  if (!out) throw std::runtime_error("fake maker: " + certFile);
  PEM_write_X509(out, cert);
  ::fclose(out);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    throw std::runtime_error("fake maker: TLS context");
  // The context keeps its own references to both, so these calls only give up the local ones.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// The request's head and its Content-Length body; short when the client stops sending.
std::string readRequest(SSL* ssl) {
  std::string in;
  char buf[16384];
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t len = 0;
      size_t at = 0;
      // The first CRLF found ends the request line, so the search for the length starts at the
      // first header. With the blank line found at offset 100 and a length of 20, the request is
      // complete at 124 bytes.
      while ((at = in.find("\r\n", at)) != std::string::npos && at < end) {
        at += 2;
        static const std::string key = "content-length:";
        if (::strncasecmp(in.data() + at, key.data(), key.size()) == 0)
          len = ::strtoul(in.c_str() + at + key.size(), nullptr, 10);
      }
      if (in.size() >= end + 4 + len) return in;
    }
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return in;
    in.append(buf, size_t(n));
  }
}

FakeMaker::Request parse(const std::string& in) {
  FakeMaker::Request r;
  size_t end = in.find("\r\n\r\n");
  std::string head = in.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  r.method = line.substr(0, line.find(' '));
  std::string rest = line.substr(line.find(' ') + 1);
  r.target = rest.substr(0, rest.rfind(" HTTP/"));
  // Here at rests on the CRLF before each header, and the step of 2 passes it; npos after the last
  // header ends the loop.
  for (size_t at = lineEnd; at != std::string::npos && at < head.size();) {
    at += 2;
    size_t next = head.find("\r\n", at);
    std::string h = head.substr(at, next == std::string::npos ? std::string::npos : next - at);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      size_t v = h.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
    }
    at = next;
  }
  r.body = end == std::string::npos ? "" : in.substr(end + 4);
  return r;
}

}  // namespace

std::string FakeMaker::Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return "";
}

size_t FakeMaker::Request::count(const std::string& name) const {
  size_t n = 0;
  for (const auto& h : headers) n += sameName(h.first, name);
  return n;
}

FakeMaker::FakeMaker() {
  char dir[] = "/tmp/fake-maker-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("fake maker: temporary folder");
  dir_ = dir;
  certFile = dir_ + "/cert.pem";
  ctx_ = makeContext(certFile);
  server_.start(0, [this](int fd) { handle(fd); });
  port = server_.port();
}

FakeMaker::~FakeMaker() {
  // Held connections (never answered) end with the fake.
  server_.stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeMaker::answer(int status) { status_ = status; }

std::vector<FakeMaker::Request> FakeMaker::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

bool FakeMaker::waitRequests(size_t n, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (requests().size() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string FakeMaker::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port) + path;
}

void FakeMaker::handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string in = readRequest(ssl);
    // A connection that ends before the blank line leaves nothing to record; a request whose body
    // was cut short is still recorded.
    if (in.find("\r\n\r\n") != std::string::npos) {
      {
        std::lock_guard l(mu_);
        requests_.push_back(parse(in));
      }
      // Read once, so the test for NEVER and the reply use the same value if answer is called
      // meanwhile.
      int status = status_;
      if (status == NEVER) {
        // Holds the connection until the client gives up or the fake ends.
        char buf[256];
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
      } else {
        std::string out = "HTTP/1.1 " + std::to_string(status) +
                          " X\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
      }
    }
  }
  ERR_clear_error();
  // SSL_free leaves a descriptor given by SSL_set_fd open, so the close is left to server_, which
  // also has to forget it.
  SSL_free(ssl);
  server_.close(fd);
}

}  // namespace marovek::test
