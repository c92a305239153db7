/*
 * Checks the MD5, SHA-1 and SHA-256 string helpers, the HMACs built on MD5 and SHA-256, and the
 * digest authentication functions. The hashes and HMACs are compared with published vectors and
 * with OpenSSL. For authentication, a challenge and an answer are parameter lists in text form:
 * DigestAuthAnswer builds an answer from a challenge, DigestAuthCompute works out the response
 * expected for an answer, and DigestAuthVerify accepts or refuses it. Expected responses are
 * either published examples or rebuilt by hand from nested MD5String and SHA256String calls, so
 * the tests also spell out the formulas.
 */
#include "crypto/MD5.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "crypto/CryptoBits.h"
#include "crypto/tests/OpenSSLRef.h"

namespace gs {
namespace {

using test::Hex;

TEST(MD5Test, PublishedVectors) {
  const std::string millionA(1000000, 'a');
  const struct {
    std::string data;
    const char* md5;
  } md5Cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The last argument picks the form, true for lowercase hex and false for raw bytes. Each vector
  // goes through the string form both ways and through the pointer and length form.
  for (const auto& c : md5Cases) {
    EXPECT_EQ(MD5String(c.data, true), c.md5) << c.data;
    EXPECT_EQ(Hex(MD5String(c.data, false)), c.md5);
    EXPECT_EQ(MD5Buffer(c.data.data(), static_cast<int32_t>(c.data.size()), true), c.md5);
  }
  const struct {
    std::string data;
    const char* sha256;
  } shaCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {millionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : shaCases) EXPECT_EQ(SHA256String(c.data, true), c.sha256) << c.data.size();
  EXPECT_EQ(SHA1String("abc", true), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Raw SHA-1 is 20 bytes, half the length of its hex form.
  EXPECT_EQ(SHA1String("abc", false).size(), 20u);
}

// Every length across the padding borders, against OpenSSL, with and
// without the CPU's SHA extensions.
TEST(MD5Test, MatchesOpenSSLAroundBlockBorders) {
  const std::string data = test::RandomBytes(300);
  // The software path runs first, then the switch goes back on for the second loop and for the
  // tests after it. Lengths up to 300 cross four points where padding needs one more block: 56,
  // 120, 184 and 248.
  cryptobits::UseCpuSHA = false;
  for (size_t len = 0; len <= data.size(); ++len) {
    const std::string in = data.substr(0, len);
    ASSERT_EQ(SHA256String(in, false), test::RefDigest("SHA256", in)) << len;
  }
  cryptobits::UseCpuSHA = true;
  for (size_t len = 0; len <= data.size(); ++len) {
    const std::string in = data.substr(0, len);
    ASSERT_EQ(MD5String(in, false), test::RefDigest("MD5", in)) << len;
    ASSERT_EQ(SHA256String(in, false), test::RefDigest("SHA256", in)) << len;
  }
}

TEST(MD5Test, HMACVectorsAndOpenSSL) {
  // RFC 2202
  EXPECT_EQ(HMACMD5Hex(std::string(16, '\x0b'), "Hi There"), "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_EQ(HMACMD5Hex("Jefe", "what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(HMACMD5Hex(std::string(16, '\xaa'), std::string(50, '\xdd')), "56be34521d144c88dbb8c733f0e8b3f6");
  // An 80-byte key is longer than the 64-byte block, so HMAC hashes it first and uses the digest
  // as the key.
  EXPECT_EQ(HMACMD5Hex(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
  // Here the message is longer than a block too, so key hashing and a multi-block message are
  // tested together.
  EXPECT_EQ(HMACMD5Hex(std::string(80, '\xaa'),
                       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
            "6f630fad67cda0ee1fb1f562db3aa53e");
  // RFC 4231
  EXPECT_EQ(Hex(HMACSHA256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // 131 bytes is past the 64-byte block of SHA-256, so this key also gets hashed first.
  EXPECT_EQ(Hex(HMACSHA256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");

  // Key lengths around the block size, against OpenSSL.
  const std::string data = test::RandomBytes(100);
  // Keys of 0, 1 and 63 bytes are filled up with zeros to the block size, 64 is used as it is, and
  // 65 and 130 are hashed first. MD5 and SHA-256 share the 64-byte block, so one list serves both.
  for (size_t keyLen : {0, 1, 63, 64, 65, 130}) {
    const std::string key = test::RandomBytes(keyLen);
    // Room for either digest; n receives the real length, 16 for MD5 and 32 for SHA-256, and cuts
    // the buffer to size.
    unsigned char out[64];
    unsigned int n = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &n);
    EXPECT_EQ(HMACMD5Hex(key, data), Hex(std::string(reinterpret_cast<char*>(out), n))) << keyLen;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &n);
    EXPECT_EQ(HMACSHA256(key, data), std::string(reinterpret_cast<char*>(out), n)) << keyLen;
  }
}

TEST(MD5Test, SyncMLDigest) {
  // The worked example of SyncML's MD5 credential.
  EXPECT_EQ(SyncMLMD5Digest("Bruce2", "Nonce", "OhBehave", true), "Zz6EivR3yeaaENcRN6lpAQ==");
  // With false the digest comes back as 16 raw bytes, where the Base64 form above has 24
  // characters.
  EXPECT_EQ(SyncMLMD5Digest("Bruce2", "Nonce", "OhBehave", false).size(), 16u);
}

// The qop value has a comma inside its quotes, so a parser that splits at every comma would break
// it in two.
const char* const kHttpChallenge =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
// Quoted and bare values are mixed here: qop and nc have no quotes, and the parser has to take
// both kinds.
const char* const kHttpAnswer =
    "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
    "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// The SASL form has no leading "Digest" word and names no method, so the method falls back to
// AUTHENTICATE.
const char* const kSaslChallenge =
    "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,charset=utf-8";
// The uri is called digest-uri in this form, and the response stands without quotes.
const char* const kSaslAnswer =
    "charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",nc=00000001,"
    "cnonce=\"OA6MHXh6VqTrRk\",digest-uri=\"imap/elwood.innosoft.com\","
    "response=d3d542bf54e9196601d1d82b45af251d,qop=auth";

// Takes one HTTP and one SASL example through the direct formula or through parsing, then checks
// that the right password is accepted. A password that differs just in letter case must be
// refused.
TEST(DigestAuthTest, WorkedExamples) {
  // RFC 2617 section 3.5
  EXPECT_EQ(DigestAuthResponse("Circle Of Life", "Mufasa", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                               "0a4f113b", "00000001", "auth", "/dir/index.html", "MD5", "GET", "", 0),
            "6629fae49393a05397450978507c4ef1");
  // The answer names neither algorithm nor method, so both are added to the challenge. Without
  // method=GET the hash over method and uri would differ and the response would not match.
  const std::string httpChallenge = std::string(kHttpChallenge) + ", algorithm=MD5, method=GET";
  EXPECT_EQ(DigestAuthCompute(kHttpAnswer, httpChallenge, "Circle Of Life", 0), "6629fae49393a05397450978507c4ef1");
  EXPECT_TRUE(DigestAuthVerify(kHttpAnswer, httpChallenge, "Circle Of Life", 0));
  EXPECT_FALSE(DigestAuthVerify(kHttpAnswer, httpChallenge, "circle of life", 0));

  // RFC 2831 section 4: algorithm and method from the challenge (md5-sess,
  // AUTHENTICATE by default).
  EXPECT_EQ(DigestAuthCompute(kSaslAnswer, kSaslChallenge, "secret", 0), "d3d542bf54e9196601d1d82b45af251d");
  EXPECT_TRUE(DigestAuthVerify(kSaslAnswer, kSaslChallenge, "secret", 0));
  // With no algorithm given, this answer still verifies, so the SASL form falls back to md5-sess.
  const std::string noAlgorithm = "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\"";
  EXPECT_TRUE(DigestAuthVerify(kSaslAnswer, noAlgorithm, "secret", 0));
  // The password may be given as MD5(user:realm:password).
  EXPECT_TRUE(DigestAuthVerify(kSaslAnswer, kSaslChallenge, MD5String("chris:elwood.innosoft.com:secret", false),
                               DIGEST_PASSWORD_IS_HA1));
}

TEST(DigestAuthTest, ResponseForms) {
  // HA1 in hex, the first part of the text that is hashed for the response.
  const std::string ha1 = MD5String("u:r:p", true);
  // No qop: the RFC 2069 form; "MD5-SESS" in upper case is md5-sess.
  EXPECT_EQ(DigestAuthResponse("p", "u", "r", "n", "c", "1", "", "/x", "MD5", "GET", "", 0),
            MD5String(ha1 + ":n:" + MD5String("GET:/x", true), true));
  // DigestAuthResponse builds the session key over the raw 16 bytes of the inner hash, hence false
  // here. The HTTP functions use the hex text instead, so the two session forms give different
  // responses for the same input.
  const std::string sessHA1 = MD5String(MD5String("u:r:p", false) + ":n:c", true);
  EXPECT_EQ(DigestAuthResponse("p", "u", "r", "n", "c", "1", "", "/x", "MD5-SESS", "GET", "", 0),
            MD5String(sessHA1 + ":n:" + MD5String("GET:/x", true), true));
  // auth-int adds the body's hash to A2.
  EXPECT_EQ(DigestAuthResponse("p", "u", "r", "n", "c", "1", "auth-int", "/x", "MD5", "POST", "body", 0),
            MD5String(ha1 + ":n:1:c:auth-int:" + MD5String("POST:/x:" + MD5String("body", true), true), true));
}

TEST(DigestAuthTest, VerifyRefusals) {
  // Nonce mismatch, also without a response; uppercase hex; missing response.
  std::string otherNonce = kSaslAnswer;
  // The replacement has the same 14 characters in length, so the nonce value is the sole
  // difference from the good answer.
  otherNonce.replace(otherNonce.find("OA6MG9tEQGm2hh"), 14, "XXXXXXXXXXXXXX");
  // An empty string is how DigestAuthCompute reports that it has no valid response, so callers
  // must not treat it as a digest.
  EXPECT_EQ(DigestAuthCompute(otherNonce, kSaslChallenge, "secret", 0), "");
  EXPECT_FALSE(DigestAuthVerify(otherNonce, kSaslChallenge, "secret", 0));
  // This answer has neither nonce nor response. The computed value and the given one could both be
  // empty here, so a plain comparison for equality would not be enough to refuse it.
  EXPECT_FALSE(DigestAuthVerify("username=\"chris\"", kSaslChallenge, "secret", 0));
  std::string upper = kSaslAnswer;
  // The digits have the same value, but the comparison respects case and accepts lowercase hex
  // alone.
  upper.replace(upper.find("d388dad90d4bbd"), 14, "D388DAD90D4BBD");
  EXPECT_FALSE(DigestAuthVerify(upper, kSaslChallenge, "secret", 0));
  std::string noResponse = kSaslAnswer;
  // 42 characters are the 10 of ",response=" and the 32 hex digits after it; what remains is still
  // a well-formed list.
  noResponse.erase(noResponse.find(",response="), 42);
  EXPECT_FALSE(DigestAuthVerify(noResponse, kSaslChallenge, "secret", 0));
}

// A parameter that does not occur gives an empty string, which the checks for a missing cnonce or
// nc depend on.
std::string ParamOf(const std::string& name, const std::string& text) { return GetDigestParam(name, text); }

TEST(DigestAuthTest, AnswerFollowsHttpDigest) {
  const std::string challenge = std::string(kHttpChallenge) + ", method=GET";
  const std::string answer = DigestAuthAnswer(challenge, "Mufasa", "Circle Of Life", "/dir/index.html");
  // rfind with position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(answer.rfind("Digest username=\"Mufasa\", ", 0), 0u) << answer;
  EXPECT_EQ(ParamOf("uri", answer), "/dir/index.html");
  // The challenge offers auth and auth-int, and the answer settles on auth.
  EXPECT_EQ(ParamOf("qop", answer), "auth");
  EXPECT_EQ(ParamOf("nc", answer), "00000001");
  // The challenge names no algorithm; the HTTP form then uses plain MD5, unlike the SASL form with
  // its md5-sess.
  EXPECT_EQ(ParamOf("algorithm", answer), "MD5");
  EXPECT_EQ(ParamOf("opaque", answer), "5ccc069c403ebaf9f0171e9517f40e41");
  const std::string cnonce = ParamOf("cnonce", answer);
  // The client nonce is 32 lowercase hex digits, so it can be quoted without any escapes.
  EXPECT_EQ(cnonce.size(), 32u);
  EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos) << cnonce;
  // The client nonce differs from call to call, so no fixed digest can be expected. The response
  // is worked out again with the nonce read from the answer.
  EXPECT_EQ(ParamOf("response", answer),
            DigestAuthResponse("Circle Of Life", "Mufasa", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                               cnonce, "00000001", "auth", "/dir/index.html", "MD5", "GET", "", 0));
  // A server holding the same challenge accepts it.
  EXPECT_TRUE(DigestAuthVerify(answer, challenge + ", algorithm=MD5", "Circle Of Life", 0));
  // A fresh client nonce each time.
  EXPECT_NE(ParamOf("cnonce", DigestAuthAnswer(challenge, "Mufasa", "Circle Of Life", "/dir/index.html")), cnonce);
}

// RFC 7616 section 3.9.1, the same request answered with MD5 and SHA-256.
TEST(DigestAuthTest, Rfc7616Examples) {
  // Everything but the algorithm is fixed, so differences between the results come from the hash
  // function alone.
  const auto response = [](const std::string& algorithm) {
    return HTTPDigestResponse(algorithm, "Circle of Life", "Mufasa", "http-auth@example.org",
                              "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
                              "00000001", "auth", "/dir/index.html", "GET", "");
  };
  EXPECT_EQ(response("MD5"), "8ca523f5e9506fed4657c9700eebdbec");
  EXPECT_EQ(response("SHA-256"), "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
  // Algorithm names are matched without regard to case.
  EXPECT_EQ(response("sha-256"), response("SHA-256"));
  // An algorithm that is not supported gives an empty string and does not quietly fall back to
  // MD5.
  EXPECT_EQ(response("SHA-512-256"), "");

  // The session forms hash HA1 (hex) with both nonces; auth-int adds H(body).
  const std::string ha1 = SHA256String(SHA256String("u:r:p", true) + ":n:c", true);
  EXPECT_EQ(HTTPDigestResponse("SHA-256-sess", "p", "u", "r", "n", "c", "1", "auth-int", "/x", "POST", "b"),
            SHA256String(ha1 + ":n:1:c:auth-int:" + SHA256String("POST:/x:" + SHA256String("b", true), true), true));

  // The answer names the challenge's algorithm and hashes with it.
  const std::string challenge =
      "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
  const std::string a = DigestAuthAnswer(challenge + ",method=GET", "Mufasa", "Circle of Life", "/dir/index.html");
  EXPECT_EQ(ParamOf("algorithm", a), "SHA-256");
  // 64 hex digits are a SHA-256 digest; an MD5 response would have 32.
  EXPECT_EQ(ParamOf("response", a).size(), 64u);
  EXPECT_EQ(ParamOf("response", a),
            HTTPDigestResponse("SHA-256", "Circle of Life", "Mufasa", "http-auth@example.org",
                               "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", ParamOf("cnonce", a), "00000001", "auth",
                               "/dir/index.html", "GET", ""));
  // SASL speaks MD5 only: a SHA-256 offer there is answered with MD5.
  EXPECT_EQ(ParamOf("algorithm", DigestAuthAnswer("realm=\"r\",nonce=\"n\",algorithm=SHA-256", "u", "p")), "MD5");
}

TEST(DigestAuthTest, AnswerVariants) {
  // No qop offered: the RFC 2069 form, no cnonce or nc; uri from the challenge.
  std::string a = DigestAuthAnswer("Digest realm=\"r\", nonce=\"n\", uri=\"/u\"", "u", "p");
  EXPECT_EQ(ParamOf("cnonce", a), "");
  EXPECT_EQ(ParamOf("nc", a), "");
  EXPECT_EQ(ParamOf("uri", a), "/u");
  // Empty client nonce, count and qop select the short formula. The method is GET, the default
  // when the challenge starts with "Digest" and names none.
  EXPECT_EQ(ParamOf("response", a), DigestAuthResponse("p", "u", "r", "n", "", "", "", "/u", "MD5", "GET", "", 0));
  // MD5-sess keeps its name and needs a client nonce even without qop.
  a = DigestAuthAnswer("Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess, method=PUT", "u", "p", "/x");
  EXPECT_EQ(ParamOf("algorithm", a), "MD5-sess");
  const std::string cnonce = ParamOf("cnonce", a);
  // An assertion that stops the test, because the formula below needs a real client nonce.
  ASSERT_FALSE(cnonce.empty());
  // HTTP servers hash the session key over the hex HA1 (RFC 7616 3.4.2).
  const std::string sessHA1 = MD5String(MD5String("u:r:p", true) + ":n:" + cnonce, true);
  // PUT comes from the challenge and /x from the call; the rest follows the short form, since no
  // qop was offered.
  EXPECT_EQ(ParamOf("response", a), MD5String(sessHA1 + ":n:" + MD5String("PUT:/x", true), true));
  // Quoted values keep their escapes on the wire and hash unescaped; control
  // bytes from the challenge never reach the answer.
  a = DigestAuthAnswer("Digest realm=\"a\\\"b\", nonce=\"n\r\nX: y\"", "u\"v", "p", "/");
  EXPECT_NE(a.find("realm=\"a\\\"b\""), std::string::npos) << a;
  EXPECT_NE(a.find("username=\"u\\\"v\""), std::string::npos) << a;
  EXPECT_EQ(a.find_first_of("\r\n"), std::string::npos);
  // Hashing uses the plain values a"b and u"v without backslashes. The two control bytes are
  // dropped and not replaced, so the nonce becomes "nX: y".
  EXPECT_EQ(ParamOf("response", a), DigestAuthResponse("p", "u\"v", "a\"b", "nX: y", "", "", "", "/", "MD5", "GET", "", 0));
  // Only a plain token is taken as the scheme word.
  a = DigestAuthAnswer("Di\rgest realm=\"r\", nonce=\"n\"", "u", "p", "/");
  EXPECT_EQ(a.rfind("username=", 0), 0u) << a;
  // A bare parameter list (the SASL form) is answered without a scheme word.
  a = DigestAuthAnswer(kSaslChallenge, "chris", "secret", "imap/elwood.innosoft.com");
  EXPECT_EQ(a.rfind("username=\"chris\", realm=", 0), 0u) << a;
  EXPECT_EQ(ParamOf("algorithm", a), "MD5-sess");
  // For SASL the method is AUTHENTICATE and the session key is built over raw bytes, so
  // DigestAuthResponse is the right reference here, not HTTPDigestResponse.
  EXPECT_EQ(ParamOf("response", a), DigestAuthResponse("secret", "chris", "elwood.innosoft.com", "OA6MG9tEQGm2hh",
                                                       ParamOf("cnonce", a), "00000001", "auth",
                                                       "imap/elwood.innosoft.com", "md5-sess", "AUTHENTICATE", "",
                                                       0));
  EXPECT_EQ(ParamOf("digest-uri", a), "imap/elwood.innosoft.com");
  // Closes the loop: an answer made from a challenge must pass verification against that same
  // challenge.
  EXPECT_TRUE(DigestAuthVerify(a, kSaslChallenge, "secret", 0));
}

}  // namespace
}  // namespace gs
