/*
 * Checks how a request is turned into the text to be signed and how that text is signed with an
 * RSA key. GetSignString joins either a default set of parts or the fields listed in the
 * Z-Aruz-Sign-Headers header; the rune and UTF-8 tests pin down where one listed field ends and
 * the next begins. The RSA tests pass such a text to RsaSignWithSha256 and check the signature
 * with OpenSSL directly, using a key generated at run time. Requests are built by MakeRequest,
 * with bodies that can be read once or that fail.
 */
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "lib/crypto/encoding.h"
#include "signing/headers.h"
#include "signing/rsa.h"
#include "signing/signature.h"

namespace dz::signing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A body that can be read once, like a network stream.
class OneShotBody : public Body {
 public:
  explicit OneShotBody(std::string text) : text_(std::move(text)) {}
  Result<std::string> ReadAll() override {
    // A second read gives an empty string and no error, as a drained stream would, so code that
    // forgets to put the body back shows up as an empty payload in the comparisons.
    if (read_) return std::string();
    read_ = true;
    return text_;
  }

 private:
  std::string text_;
  bool read_ = false;
};

class FailingBody : public Body {
 public:
  Result<std::string> ReadAll() override { return Fail(Errorf("connection reset")); }
};

Request MakeRequest(std::string method, std::string url, std::vector<Header> headers = {},
                    std::unique_ptr<Body> body = nullptr) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Method, path, query and body are joined by single spaces even when a part is empty. With no
// query and no body, the two separators after the path remain at the end. Scheme and host are not
// part of the text.
TEST(SignString, HandshakeEndsInTwoSpaces) {
  Request req = MakeRequest("GET", "wss://directory.example/ws/v1/websocket");
  auto text = GetSignString(req);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "GET /ws/v1/websocket  ");
}

TEST(SignString, DefaultFormSignsPathQueryAndBodyAndKeepsTheBody) {
  // The path is signed percent-decoded ("a%20b" becomes "a b"), the query is signed as written
  // ("%20" stays), and the fragment is dropped.
  Request req = MakeRequest("POST", "https://h.example/a%20b?x=1&y=%20#frag", {},
                            std::make_unique<OneShotBody>("payload"));
  auto text = GetSignString(req);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "POST /a b x=1&y=%20 payload");
  // The body was put back: it can be read again.
  EXPECT_EQ(*getBody(req), "payload");
  // getBody restores the body as well; otherwise this second call would see the empty string of a
  // drained OneShotBody.
  EXPECT_EQ(*getBody(req), "payload");

  // A read error must come back unchanged instead of a text signed without its body.
  Request broken = MakeRequest("POST", "/x", {}, std::make_unique<FailingBody>());
  auto failed = GetSignString(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "connection reset");
}

// Listed fields are signed in list order, joined by one space whatever separated them in the list.
// Names in parentheses stand for parts of the request, the others for headers.
TEST(SignString, SignHeadersListWhatIsSigned) {
  struct Case {
    const char* list;
    const char* url;
    const char* want;
  };
  // Here (path) includes the query, unlike the default form, and a URL without a path signs as
  // "/". A header that is not present gives an empty field but keeps its separator, so "X-Missing
  // (method)" becomes " PUT".
  for (const Case& c : std::vector<Case>{
           {"(method) (path) X-Device", "https://h.example/ws/v1/x?since=5",
            "PUT /ws/v1/x?since=5 dev-42"},
           {"(method),(path);x-device", "https://h.example", "PUT / dev-42"},
           {"(host) (body)", "https://h.example:8443/p", "h.example:8443 the body"},
           {"X-Missing (method)", "/p", " PUT"},
           {"  (method)  ", "/p", "PUT"},
           {"X-Ünïcode", "/p", "unicode value"},
       }) {
    SCOPED_TRACE(c.list);
    // Two headers differ only in the case of their names. The expected "dev-42" for both
    // "X-Device" and "x-device" shows that lookup ignores case and takes the first match.
    Request req = MakeRequest("PUT", c.url,
                              {{"Z-Aruz-Sign-Headers", c.list},
                               {"x-device", "dev-42"},
                               {"X-Device", "second value"},
                               {"X-Ünïcode", "unicode value"}},
                              std::make_unique<OneShotBody>("the body"));
    auto text = GetSignString(req);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.want);
  }
}

TEST(SignString, SignHeadersFailures) {
  // A list without a single field is an error, not an empty text to sign. The header name in lower
  // case is found too, and the message quotes its value untrimmed.
  Request only_separators = MakeRequest("GET", "/p", {{"z-aruz-sign-headers", " ,; ,"}});
  auto none = GetSignString(only_separators);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No available field in Z-Aruz-Sign-Headers:  ,; ,");

  // An unknown name in parentheses fails, whereas an absent header is signed as empty.
  Request bad_field = MakeRequest("GET", "/p", {{"Z-Aruz-Sign-Headers", "(method) (query)"}});
  auto bad = GetSignString(bad_field);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Bad field (query)");

  // Another field source is used for every parenthesised field.
  Request custom = MakeRequest("GET", "/p", {{"Z-Aruz-Sign-Headers", "(a) (b)"}});
  // The callback receives the field with its parentheses, so "(a)" comes out as "<(a)>".
  auto text = GetSignString(custom, [](std::string_view field, Request&) -> Result<std::string> {
    return "<" + std::string(field) + ">";
  });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "<(a)> <(b)>");
}

TEST(SignHeaderRunes, SeparatorsAreEverythingButLettersNumbersHyphenAndParentheses) {
  // Numbers beyond the decimal digits ("²", "½", "Ⅻ") and letters beyond the
  // 16-bit range count as well.
  for (char32_t c : {U'a', U'Z', U'0', U'9', U'-', U'é', U'Ж', U'٣', U'中', U'²', U'½', U'Ⅻ',
                     U'\U00010400', U'\U0001D7D8', U'\U00020000', U'\U00011F04',
                     U'\U00031350'}) {  // Kawi, CJK extension H: Unicode 15.0
    EXPECT_TRUE(IsValid(c)) << static_cast<uint32_t>(c);
    EXPECT_FALSE(isInvalidSignHeaderRune(c)) << static_cast<uint32_t>(c);
  }
  // Parentheses are neither valid name characters nor separators. That is what keeps "(method)"
  // together as one field.
  for (char32_t c : {U'(', U')'}) {
    EXPECT_FALSE(IsValid(c));
    EXPECT_FALSE(isInvalidSignHeaderRune(c));
  }
  // Includes a combining accent, which is a mark and not a letter, the replacement character
  // U+FFFD, and 0x110000, one past the last Unicode code point.
  for (char32_t c : {U' ', U',', U';', U'_', U'.', U':', U'\t', U'\u00a0', U'\ufffd', U'，', U'€',
                     U'\u0301', U'\U0001F600', U'\U0010FFFF', char32_t{0x110000}}) {
    EXPECT_FALSE(IsValid(c)) << static_cast<uint32_t>(c);
    EXPECT_TRUE(isInvalidSignHeaderRune(c)) << static_cast<uint32_t>(c);
  }
}

// Bytes that are not well-formed UTF-8 separate fields, one byte at a time;
// they never join their neighbours into a longer field.
TEST(SignString, MalformedUtf8SeparatesFields) {
  // In order: lead bytes that UTF-8 never uses (F8, FF), a value above U+10FFFF, an overlong
  // encoding of "/", a surrogate, a lone continuation byte and a sequence cut short.
  for (const char* list :
       {"(method)\xF8\x80\x80(path)", "(method)\xFF(path)", "(method)\xF5\x80\x80\x80(path)",
        "(method)\xC0\xAF(path)", "(method)\xED\xA0\x80(path)", "(method)\x80(path)",
        "(method)\xE4\xB8(path)"}) {
    // PrintToString escapes the malformed bytes, so the trace stays readable.
    SCOPED_TRACE(::testing::PrintToString(std::string(list)));
    Request req = MakeRequest("GET", "/p?q=1", {{"Z-Aruz-Sign-Headers", list}});
    auto text = GetSignString(req);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "GET /p?q=1");
  }
  // A header name made of letters and numbers outside ASCII is one field.
  Request req = MakeRequest("GET", "/p", {{"Z-Aruz-Sign-Headers", "(method) x²½"}, {"X²½", "v"}});
  EXPECT_EQ(*GetSignString(req), "GET v");
}

// One RSA key in two encodings: the signer accepts the PKCS #1 form and refuses the PKCS #8 form.
struct KeyPair {
  std::shared_ptr<EVP_PKEY> key;
  std::string pkcs1_base64;
  std::string pkcs8_base64;
};

// For an RSA key, "type-specific" yields the PKCS #1 structure and "PrivateKeyInfo" the PKCS #8
// one. Both are DER, returned as Base64.
std::string EncodeKey(EVP_PKEY* key, const char* structure) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", structure, nullptr);
  // A null pointer makes OpenSSL allocate the buffer, which therefore has to be released with
  // OPENSSL_free after copying.
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return crypto::Base64Encode(out);
}

// The key is generated on first use and shared by the tests, since creating a 2048-bit RSA key is
// slow.
const KeyPair& TestKey() {
  static const KeyPair pair = [] {
    KeyPair p;
    p.key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
    p.pkcs1_base64 = EncodeKey(p.key.get(), "type-specific");
    p.pkcs8_base64 = EncodeKey(p.key.get(), "PrivateKeyInfo");
    return p;
  }();
  return pair;
}

// Returns false for a wrong signature and for a failed setup step alike, so a negative result is
// meaningful only next to a positive one with the same key. The digest context owns pctx, so
// freeing ctx is enough.
bool Verifies(EVP_PKEY* key, std::string_view data, std::string_view sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

TEST(RsaSign, SignatureVerifiesWithThePublicKey) {
  const KeyPair& pair = TestKey();
  Request req = MakeRequest("GET", "wss://directory.example/ws/v1/websocket");
  std::string text = *GetSignString(req);
  auto sig = RsaSignWithSha256(pair.pkcs1_base64, text);
  ASSERT_TRUE(sig) << sig.error().message();
  // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_TRUE(Verifies(pair.key.get(), text, *sig));
  // Without the two trailing spaces the text is a different one, and the signature must not match.
  EXPECT_FALSE(Verifies(pair.key.get(), "GET /ws/v1/websocket", *sig));
  // A line break after the Base64 text, as found in key files, does not change the key.
  EXPECT_EQ(*RsaSignWithSha256(pair.pkcs1_base64 + "\n", text),
            *sig);  // PKCS #1 v1.5 is deterministic
}

TEST(RsaSign, KeyErrors) {
  // The offset in the message counts from zero: "not" fills bytes 0 to 2, and the space at byte 3
  // is the first illegal one.
  auto not_base64 = RsaSignWithSha256("not base64!", "data");
  ASSERT_FALSE(not_base64);
  EXPECT_EQ(not_base64.error().message(),
            "private key decode error: illegal base64 data at input byte 3");

  // The Base64 and the key itself are valid here; the PKCS #8 wrapping alone causes the refusal.
  auto pkcs8 = RsaSignWithSha256(TestKey().pkcs8_base64, "data");
  ASSERT_FALSE(pkcs8);
  EXPECT_THAT(pkcs8.error().message(), StartsWith("ParsePKCS1PrivateKey err: "));

  auto garbage = RsaSignWithSha256(crypto::Base64Encode("garbage"), "data");
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message(), StartsWith("ParsePKCS1PrivateKey err: "));
}

}  // namespace
}  // namespace dz::signing
