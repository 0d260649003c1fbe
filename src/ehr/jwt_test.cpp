#include "ehr/jwt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <fstream>

#include "base/base64.h"
#include "base/testing.h"
#include "ehr/exporters_testing.h"

namespace tolvex::ehr {
namespace {

using testing::FromB64URL;
using testing::TestKey;

std::vector<std::string> Split(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0, dot;
  while ((dot = token.find('.', start)) != std::string::npos) {
    parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(token.substr(start));
  return parts;
}

base::Json EpicClaims(int64_t now) {
  return {{"iss", "client-1"}, {"sub", "client-1"}, {"aud", "https://ehr.test/oauth2/token"},
          {"jti", "4f7c<&>"},  {"iat", now},        {"nbf", now},
          {"exp", now + 240}};
}

TEST(JwtTest, TokenLayout) {
  std::string kid = Thumbprint(TestKey());
  auto token = signJWTRS384(EpicClaims(1700000000), TestKey(), kid);
  ASSERT_TRUE(token) << token.error().message();
  auto parts = Split(*token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(token->find('='), std::string::npos);
  EXPECT_EQ(FromB64URL(parts[0]), R"({"alg":"RS384","kid":")" + kid + R"(","typ":"JWT"})");
  EXPECT_EQ(
      FromB64URL(parts[1]),
      R"({"aud":"https://ehr.test/oauth2/token","exp":1700000240,"iat":1700000000,)"
      R"("iss":"client-1","jti":"4f7c\u003c\u0026\u003e","nbf":1700000000,"sub":"client-1"})");
  EXPECT_EQ(FromB64URL(parts[2]).size(), 256u);
  // Deterministic.
  EXPECT_EQ(*signJWTRS384(EpicClaims(1700000000), TestKey(), kid), *token);
  // "kid" stays in the header when empty.
  auto no_kid = signJWTRS384(EpicClaims(1), TestKey(), "");
  ASSERT_TRUE(no_kid);
  EXPECT_EQ(FromB64URL(Split(*no_kid)[0]), R"({"alg":"RS384","kid":"","typ":"JWT"})");

  EXPECT_FALSE(signJWTRS384(base::Json::array(), TestKey(), kid));
  EXPECT_FALSE(signJWTRS384(EpicClaims(1), Key(), kid));
}

using testing::VerifyJWT;

TEST(JwtTest, IndependentJoseLibrariesVerifyTheTokenAgainstTheKeySet) {
  const Key& key = TestKey();
  std::string kid = Thumbprint(key);
  auto jwks = JWKS(key, kid);
  ASSERT_TRUE(jwks);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto token = signJWTRS384(EpicClaims(now), key, kid);
  ASSERT_TRUE(token);

  auto [status, out] = VerifyJWT(*jwks, *token, "https://ehr.test/oauth2/token");
  ASSERT_EQ(status, 0) << out;
  auto report = base::Parse(out);
  ASSERT_TRUE(report) << out;
  EXPECT_EQ((*report)["thumbprint"], kid);  // the key id is the RFC 7638 thumbprint
  EXPECT_EQ((*report)["header_keys"], base::Json::array({"alg", "kid", "typ"}));
  EXPECT_EQ((*report)["header"]["alg"], "RS384");
  EXPECT_EQ((*report)["header"]["typ"], "JWT");
  EXPECT_EQ((*report)["claims"]["jti"], "4f7c<&>");
  EXPECT_EQ((*report)["claims"]["exp"], now + 240);
  EXPECT_EQ((*report)["key_alg"], "RS384");
  EXPECT_EQ((*report)["key_use"], "sig");

  // A token changed after signing does not verify.
  std::string tampered = *token;
  auto parts = Split(tampered);
  std::string payload = FromB64URL(parts[1]);
  payload.replace(payload.find("client-1"), 8, "client-2");
  tampered = parts[0] + "." + base::Base64URLEncode(payload) + "." + parts[2];
  EXPECT_EQ(VerifyJWT(*jwks, tampered, "https://ehr.test/oauth2/token").first, 1);
}

}  // namespace
}  // namespace tolvex::ehr
