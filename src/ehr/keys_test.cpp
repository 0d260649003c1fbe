#include "ehr/keys.h"
#include "base/testing.h"
#include "base/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/json.h"

namespace tolvex::ehr {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// PEM text of a private key in PKCS#8 ("PRIVATE KEY") or PKCS#1 ("RSA PRIVATE KEY") form.
std::string Pem(EVP_PKEY* k, bool pkcs8) {
  BIO* b = BIO_new(BIO_s_mem());
  if (pkcs8)
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, size_t(n));
  BIO_free(b);
  return out;
}

const Key& RsaKey() {
  static const Key k(EVP_RSA_gen(2048));
  return k;
}

TEST(KeysTest, FirstStartCreatesKeyFileAndLaterStartsReadItBack) {
  TempDir dir;
  std::string path = dir.Sub("data/keys/ehr-backend.key");
  auto first = LoadOrCreateKey(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->kid.size(), 43u);
  EXPECT_EQ(EVP_PKEY_get_bits(first->key.get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(first->key.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  EXPECT_EQ(Mode(dir.Sub("data")), 0700u);
  EXPECT_EQ(Mode(dir.Sub("data/keys")), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  std::string pem = base::ReadFile(path).value_or("");
  EXPECT_THAT(pem, StartsWith("-----BEGIN RSA PRIVATE KEY-----\nMII"));
  EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos);  // one block
  EXPECT_THAT(pem, HasSubstr("\n-----END RSA PRIVATE KEY-----\n"));
  // Written through a temporary file that is gone now.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Sub("data/keys")), fs::directory_iterator()),
            1);

  auto second = LoadOrCreateKey(path);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->kid, first->kid);
  EXPECT_EQ(EVP_PKEY_eq(second->key.get(), first->key.get()), 1);
  EXPECT_EQ(base::ReadFile(path).value_or(""), pem);
}

TEST(KeysTest, ExistingDirectoryKeepsItsMode) {
  TempDir dir;
  fs::create_directory(dir.Sub("keys"));
  chmod(dir.Sub("keys").c_str(), 0755);
  ASSERT_TRUE(LoadOrCreateKey(dir.Sub("keys/k.pem")));
  EXPECT_EQ(Mode(dir.Sub("keys")), 0755u);
}

TEST(KeysTest, ReadingAcceptsPkcs1AndPkcs8RsaAndRejectsTheRest) {
  TempDir dir;
  const Key& rsa = RsaKey();
  std::string kid = Thumbprint(rsa);
  Key ec(EVP_EC_gen("P-256"));
  std::string pkcs1 = Pem(rsa.get(), false), pkcs8 = Pem(rsa.get(), true);
  auto relabel = [](std::string pem, std::string_view from, std::string_view to) {
    for (size_t p = 0; (p = pem.find(from, p)) != std::string::npos; p += to.size()) {
      pem.replace(p, from.size(), to);
    }
    return pem;
  };
  ASSERT_THAT(pkcs8, StartsWith("-----BEGIN PRIVATE KEY-----"));

  struct Case {
    std::string name, content, error;  // error empty: accepted with kid
  } cases[] = {
      {"pkcs1", pkcs1, ""},
      {"pkcs8 under PRIVATE KEY", pkcs8, ""},
      {"pkcs1 under another label", relabel(pkcs1, "RSA PRIVATE KEY", "SOMETHING"), ""},
      {"pkcs8 under the RSA label", relabel(pkcs8, "PRIVATE KEY", "RSA PRIVATE KEY"), ""},
      {"text before the block", "comment line\nmore\n" + pkcs1, ""},
      {"CRLF line ends", relabel(pkcs1, "\n", "\r\n"), ""},
      {"broken block then a good one", "-----BEGIN X-----\n!!!!\n-----END X-----\n" + pkcs8, ""},
      {"ec key", Pem(ec.get(), true), "not an RSA key"},
      {"empty file", "", "no PEM block"},
      {"not PEM", "just some text\n", "no PEM block"},
      {"unterminated", "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n", "no PEM block"},
      {"garbage DER", "-----BEGIN RSA PRIVATE KEY-----\nAAECAw==\n-----END RSA PRIVATE KEY-----\n",
       "pkcs8: malformed private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Sub("key.pem");
    WriteFile(path, c.content);
    auto got = LoadOrCreateKey(path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->kid, kid);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), StartsWith("ehr: parse key " + path + ": " + c.error));
      EXPECT_EQ(base::ReadFile(path).value_or(""), c.content);  // never replaced
    }
  }
}

TEST(KeysTest, UnreadableKeyPathIsAnErrorAndNothingIsCreated) {
  TempDir dir;
  EXPECT_EQ(LoadOrCreateKey("").error().message(), "ehr: empty key path");

  fs::create_directory(dir.Sub("is-a-dir"));
  auto got = LoadOrCreateKey(dir.Sub("is-a-dir"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read " + dir.Sub("is-a-dir") + ": Is a directory");

  if (geteuid() != 0) {  // root reads whatever the mode says
    WriteFile(dir.Sub("locked.key"), "x");
    chmod(dir.Sub("locked.key").c_str(), 0);
    got = LoadOrCreateKey(dir.Sub("locked.key"));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr("Permission denied"));
    chmod(dir.Sub("locked.key").c_str(), 0600);
    EXPECT_EQ(base::ReadFile(dir.Sub("locked.key")).value_or(""), "x");
  }

  // A file where the key directory should be.
  WriteFile(dir.Sub("file"), "");
  got = LoadOrCreateKey(dir.Sub("file/keys/k.pem"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("Not a directory"));
}

// The RSA public key of RFC 7638, section 3.1, and its published thumbprint.
TEST(KeysTest, ThumbprintMatchesTheRfc7638Example) {
  const std::string n_b64 =
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECP"
      "ebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2Qvzq"
      "Y368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-"
      "bFTWhAI4vMQFh6WeZu0f"
      "M4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw";
  std::string n = *base::Base64URLDecode(n_b64);

  BIGNUM* bn_n =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), int(n.size()), nullptr);
  BIGNUM* bn_e = BN_new();
  BN_set_word(bn_e, 65537);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  ASSERT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params), 1);
  Key pub(pkey);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);

  EXPECT_EQ(Thumbprint(pub), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  EXPECT_EQ(b64uint(65537), "AQAB");
  EXPECT_EQ(b64uint(0), "");
  BIGNUM* small = BN_new();
  BN_set_word(small, 0x1ff);
  EXPECT_EQ(b64big(small), "Af8");
  BN_free(small);
}

TEST(KeysTest, KeySetAndPublicKeyForms) {
  const Key& key = RsaKey();
  std::string kid = Thumbprint(key);
  auto jwks = JWKS(key, kid);
  ASSERT_TRUE(jwks);
  auto parsed = base::ParseOrdered(*jwks);
  ASSERT_TRUE(parsed);
  const auto& k = (*parsed)["keys"][0];
  std::string n = k["n"];
  EXPECT_EQ(*jwks,
            "{\n  \"keys\": [\n    {\n      \"alg\": \"RS384\",\n      \"e\": \"AQAB\",\n"
            "      \"kid\": \"" +
                kid + "\",\n      \"kty\": \"RSA\",\n      \"n\": \"" + n +
                "\",\n      \"use\": \"sig\"\n    }\n  ]\n}");
  EXPECT_EQ((*parsed)["keys"].size(), 1u);
  // n is the modulus: 256 bytes, no leading zero byte, URL-safe and unpadded.
  EXPECT_EQ(n.find_first_of("+/="), std::string::npos);
  std::string modulus = *base::Base64URLDecode(n);
  EXPECT_EQ(modulus.size(), 256u);
  EXPECT_NE(modulus[0], '\0');
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &bn);
  std::string want(256, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(want.data()), 256);
  BN_free(bn);
  EXPECT_EQ(modulus, want);

  auto pem = PublicKeyPEM(key);
  auto der64 = PublicKeyBase64DER(key);
  ASSERT_TRUE(pem && der64);
  EXPECT_THAT(
      *pem, StartsWith("-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA"));
  EXPECT_THAT(*pem, ::testing::EndsWith("\n-----END PUBLIC KEY-----\n"));
  BIO* b = BIO_new_mem_buf(pem->data(), int(pem->size()));
  EVP_PKEY* back = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back, key.get()), 1);
  EVP_PKEY_free(back);
  std::string body;  // the PEM's base64 lines joined are the DER form
  for (size_t p = pem->find('\n') + 1; pem->compare(p, 5, "-----") != 0;
       p = pem->find('\n', p) + 1) {
    body += pem->substr(p, pem->find('\n', p) - p);
  }
  EXPECT_EQ(*der64, body);
  EXPECT_EQ(der64->find('\n'), std::string::npos);
}

}  // namespace
}  // namespace tolvex::ehr
