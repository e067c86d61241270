// The OpenAI-compatible client checks the server's certificate: a TLS server
// on 127.0.0.1 with a self-signed certificate is refused before any request
// reaches it.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "providers/openai/client.h"

namespace vantor::providers::openai {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate for 127.0.0.1 and its key, as PEM files in a
// directory of their own.
class SelfSigned {
 public:
  // Any early return leaves ok_ false, which is why the test asserts ok() before it hands the
  // files to a server.
  SelfSigned() {
    // The process id keeps parallel test runs apart, and the counter keeps objects within one
    // process apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("vantor-tls-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) return;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from now for 3600 seconds, so the dates give no reason for a refusal.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name and the key signs its own certificate, which makes it
    // self-signed.
    X509_set_issuer_name(cert.get(), name);
    // Signing comes after the fields are set because the signature covers them. X509_sign returns
    // the signature's size, or 0 on failure.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return;
    FILE* c = std::fopen(CertPath().c_str(), "w");
    FILE* k = std::fopen(KeyPath().c_str(), "w");
    // The null checks come first, so that PEM writing is never tried on a file that did not open.
    ok_ = c && k && PEM_write_X509(c, cert.get()) == 1 &&
          PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Closing also flushes the data, which the server needs when it loads the files by path.
    if (c) std::fclose(c);
    if (k) std::fclose(k);
  }
  ~SelfSigned() { std::filesystem::remove_all(dir_); }

  bool ok() const { return ok_; }
  std::string CertPath() const { return (dir_ / "cert.pem").string(); }
  std::string KeyPath() const { return (dir_ / "key.pem").string(); }

 private:
  static inline std::atomic<int> counter_{0};
  std::filesystem::path dir_;
  bool ok_ = false;
};

TEST(OpenAIClientTLSTest, AnUntrustedCertificateIsRefused) {
  SelfSigned tls;
  ASSERT_TRUE(tls.ok());
  httplib::SSLServer server(tls.CertPath().c_str(), tls.KeyPath().c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> requests{0};
  // Takes a POST to any path and answers with valid JSON, so a client that accepted the
  // certificate would be counted.
  server.Post(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(R"({"choices":[]})", "application/json");
  });
  // Binding before the thread starts makes the port known here and lets the system pick a free
  // one.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks until the server is stopped, so it needs a thread of its own.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  const Client client("https://127.0.0.1:" + std::to_string(port), "sk-key", 5s);
  auto answer = client.Chat(nullptr, {.Model = "m", .Messages = {{.Role = "user"}}});
  ASSERT_FALSE(answer.has_value());
  const std::string text = answer.error().Message();
  EXPECT_TRUE(text.starts_with("failed to send request: Post \"https://127.0.0.1:")) << text;
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  // The error text must not carry the API key.
  EXPECT_EQ(text.find("sk-key"), std::string::npos) << text;
  EXPECT_FALSE(client.Tokenize(nullptr, {{"prompt", "x"}}).has_value());
  // Covers both calls above, Chat and Tokenize.
  EXPECT_EQ(requests.load(), 0);

  // The stop must come before the join, which would otherwise wait forever for the listening
  // thread.
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace vantor::providers::openai
