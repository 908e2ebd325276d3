// The OAuth configuration's values, the four client-authentication methods applied to a token
// request, and the ES256 client assertion checked by an independent JWT library.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "MCP/JSON/DataURL.h"
#include "MCP/JSON/JsonParser.h"
#include "MCP/OAuth/OAuthConfiguration.h"
#include "tests/platform/http/RunAsync.h"

namespace mcp {
namespace {

namespace asio = boost::asio;
using fw::http::testing::runAsync;
using Parameters = std::map<std::string, std::string>;

URL url(const std::string& text) { return *URL::parse(text); }

const URL kTokenEndpoint = url("https://as.example/oauth/token");

struct Applied {
    fw::http::Headers headers;
    Parameters parameters;
};

Applied apply(const TokenEndpointAuthentication& authentication, Parameters parameters = {}) {
    asio::io_context context;
    fw::http::Request request;
    request.method = "POST";
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    runAsync(context, [&]() -> asio::awaitable<void> {
        co_await authentication.apply(request, parameters, kTokenEndpoint);
    }());
    return {request.headers, parameters};
}

std::string base64Of(std::string_view text) {
    return base64Encode(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(ClientAuthentication, ClientSecretBasicFormEncodesBothParts) {
    const struct {
        const char* id;
        const char* secret;
        const char* joined;  // what the header's Base64 carries
    } cases[] = {
        {"client", "secret", "client:secret"},
        {"a-b.c_d~1", "A-z.0_9~", "a-b.c_d~1:A-z.0_9~"},
        {"a:b", "c", "a%3Ab:c"},
        {"id", "", "id:"},
        {"https://app.example/client.json", "s p+a/c=e&%", "https%3A%2F%2Fapp.example%2Fclient.json:s%20p%2Ba%2Fc%3De%26%25"},
        {"caf\xC3\xA9", "x", "caf%C3%A9:x"},
    };
    for (const auto& c : cases) {
        const Applied applied = apply(TokenEndpointAuthentication::clientSecretBasic(c.id, c.secret),
                                      {{"grant_type", "client_credentials"}});
        EXPECT_EQ(applied.headers.get("Authorization"), "Basic " + base64Of(c.joined)) << c.id;
        EXPECT_EQ(applied.parameters, (Parameters{{"grant_type", "client_credentials"}}));
    }
    // An earlier Authorization header is replaced, not added to.
    fw::http::Request request;
    request.headers.set("Authorization", "Bearer old");
    Parameters parameters;
    asio::io_context context;
    runAsync(context, [&]() -> asio::awaitable<void> {
        co_await TokenEndpointAuthentication::clientSecretBasic("a", "b").apply(request, parameters,
                                                                              kTokenEndpoint);
    }());
    EXPECT_EQ(request.headers.get("Authorization"), "Basic " + base64Of("a:b"));
    EXPECT_EQ(request.headers.size(), 1u);
}

TEST(ClientAuthentication, ParameterMethods) {
    Applied post = apply(TokenEndpointAuthentication::clientSecretPost("mine", "s3"),
                         {{"client_id", "other"}, {"scope", "x"}});
    EXPECT_EQ(post.parameters,
              (Parameters{{"client_id", "mine"}, {"client_secret", "s3"}, {"scope", "x"}}));
    EXPECT_FALSE(post.headers.contains("Authorization"));

    Applied none = apply(TokenEndpointAuthentication::none("public"));
    EXPECT_EQ(none.parameters, (Parameters{{"client_id", "public"}}));
    EXPECT_FALSE(none.headers.contains("Authorization"));

    URL seenEndpoint = url("https://unset");
    std::string seenClient;
    Applied jwt = apply(TokenEndpointAuthentication::privateKeyJWT(
        "jwt-client", [&](const URL& endpoint, const std::string& client) -> asio::awaitable<std::string> {
            seenEndpoint = endpoint;
            seenClient = client;
            co_return "the.assertion.text";
        }));
    EXPECT_EQ(jwt.parameters,
              (Parameters{{"client_id", "jwt-client"},
                          {"client_assertion_type",
                           "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                          {"client_assertion", "the.assertion.text"}}));
    EXPECT_EQ(seenEndpoint, kTokenEndpoint);
    EXPECT_EQ(seenClient, "jwt-client");
}

TEST(ClientAuthentication, AFailingAssertionFactoryFailsUnchanged) {
    struct FactoryFailure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    const auto authentication = TokenEndpointAuthentication::privateKeyJWT(
        "c", [](const URL&, const std::string&) -> asio::awaitable<std::string> {
            throw FactoryFailure("no key");
            co_return "";
        });
    asio::io_context context;
    fw::http::Request request;
    Parameters parameters;
    EXPECT_THROW(runAsync(context,
                          [&]() -> asio::awaitable<void> {
                              co_await authentication.apply(request, parameters, kTokenEndpoint);
                          }()),
                 FactoryFailure);
    EXPECT_FALSE(parameters.contains("client_assertion"));
    EXPECT_EQ(parameters.at("client_id"), "c");
}

TEST(ClientAuthentication, Equality) {
    auto factory = [](const URL&, const std::string&) -> asio::awaitable<std::string> {
        co_return "a";
    };
    auto other = [](const URL&, const std::string&) -> asio::awaitable<std::string> {
        co_return "b";
    };
    using A = TokenEndpointAuthentication;
    EXPECT_EQ(A::privateKeyJWT("c", factory), A::privateKeyJWT("c", other));
    EXPECT_NE(A::privateKeyJWT("c", factory), A::privateKeyJWT("d", factory));
    EXPECT_NE(A::clientSecretBasic("c", "s"), A::clientSecretPost("c", "s"));
    EXPECT_NE(A::clientSecretBasic("c", "s"), A::clientSecretBasic("c", "t"));
    EXPECT_EQ(A::clientSecretPost("c", "s"), A::clientSecretPost("c", "s"));
    EXPECT_EQ(A::none("c"), A::none("c"));
    EXPECT_NE(A::none("c"), A::privateKeyJWT("c", factory));
}

TEST(OAuthConfigurationValues, RetryPolicyOverridesAndAlgorithm) {
    const RetryPolicy clamped(0, -3);
    EXPECT_EQ(clamped.maxAuthorizationAttempts, 1);
    EXPECT_EQ(clamped.maxScopeUpgradeAttempts, 1);
    EXPECT_EQ(RetryPolicy::defaultPolicy.maxAuthorizationAttempts, 3);
    EXPECT_EQ(RetryPolicy::defaultPolicy.maxScopeUpgradeAttempts, 2);
    EXPECT_EQ(RetryPolicy(5, 7).maxScopeUpgradeAttempts, 7);

    EXPECT_FALSE(EndpointOverrides::none.protectedResourceMetadataURL);
    EXPECT_FALSE(EndpointOverrides::none.authorizationServerURL);
    EXPECT_FALSE(EndpointOverrides::none.tokenEndpoint);
    EXPECT_FALSE(EndpointOverrides::none.resource);

    EXPECT_EQ(privateKeyJWTSigningAlgorithm("ES256"), PrivateKeyJWTSigningAlgorithm::ES256);
    EXPECT_EQ(privateKeyJWTSigningAlgorithm("es256"), std::nullopt);
    EXPECT_EQ(privateKeyJWTSigningAlgorithm("ES384"), std::nullopt);
    EXPECT_EQ(rawValue(PrivateKeyJWTSigningAlgorithm::ES256), "ES256");
}

OAuthConfiguration configuration(std::optional<URL> redirect) {
    return OAuthConfiguration(GrantType::clientCredentials, TokenEndpointAuthentication::none("c"),
                              RetryPolicy::defaultPolicy, EndpointOverrides::none,
                              std::move(redirect), "Frameweaver", {{"audience", "x"}}, nullptr,
                              nullptr, 120);
}

TEST(OAuthConfigurationValues, StoresItsFieldsAndDrawsALoopbackRedirect) {
    auto config = configuration(url("https://app.example/cb"));
    EXPECT_EQ(config.grantType(), GrantType::clientCredentials);
    EXPECT_EQ(config.authorizationRedirectURI(), url("https://app.example/cb"));
    EXPECT_EQ(config.clientName(), "Frameweaver");
    EXPECT_EQ(config.additionalTokenRequestParameters(), (Parameters{{"audience", "x"}}));
    EXPECT_EQ(config.proactiveRefreshWindowSeconds(), 120);
    EXPECT_FALSE(config.allowLoopbackHTTPAuthorizationServerEndpoints());
    config.setAllowLoopbackHTTPAuthorizationServerEndpoints(true);
    EXPECT_TRUE(config.allowLoopbackHTTPAuthorizationServerEndpoints());
    config.setAuthentication(TokenEndpointAuthentication::clientSecretPost("r", "s"));
    EXPECT_EQ(config.authentication(), TokenEndpointAuthentication::clientSecretPost("r", "s"));
    // Copies are independent.
    auto copy = config;
    copy.setAuthentication(TokenEndpointAuthentication::none("z"));
    EXPECT_EQ(config.authentication().clientID(), "r");

    std::set<std::string> redirects;
    for (int i = 0; i < 20; ++i) {
        const std::string text = configuration(std::nullopt).authorizationRedirectURI().absoluteString();
        ASSERT_EQ(text.rfind("http://127.0.0.1:", 0), 0u) << text;
        ASSERT_EQ(text.substr(text.size() - 9), "/callback") << text;
        const int port = std::stoi(text.substr(17));
        EXPECT_GE(port, 49152);
        EXPECT_LE(port, 65535);
        redirects.insert(text);
    }
    EXPECT_GT(redirects.size(), 1u);

    // The port is 49152 plus the top 14 bits of the drawn 64.
    auto fixed = [](std::array<std::uint8_t, 8> bytes) {
        return [bytes](std::span<std::uint8_t> out) { std::copy(bytes.begin(), bytes.end(), out.begin()); };
    };
    EXPECT_EQ(OAuthConfiguration::makeLoopbackRedirectURI(fixed({0, 0, 0, 0, 0, 0, 0, 0})).absoluteString(),
              "http://127.0.0.1:49152/callback");
    EXPECT_EQ(OAuthConfiguration::makeLoopbackRedirectURI(fixed({255, 255, 255, 255, 255, 255, 255, 255}))
                  .absoluteString(),
              "http://127.0.0.1:65535/callback");
    EXPECT_EQ(OAuthConfiguration::makeLoopbackRedirectURI(fixed({0, 0x04, 0, 0, 0, 0, 0, 0})).absoluteString(),
              "http://127.0.0.1:49153/callback");
}

// ---------------------------------------------------------------------------------------------
// The ES256 assertion.

struct KeyPair {
    std::string privatePEM;
    std::string publicPEM;
};

KeyPair generateKey(const char* curve) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen(curve), EVP_PKEY_free);
    if (!key) {
        throw std::runtime_error("no key");
    }
    auto write = [&](bool privatePart) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        if (privatePart) {
            PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        } else {
            PEM_write_bio_PUBKEY(bio.get(), key.get());
        }
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(length));
    };
    return {write(true), write(false)};
}

std::string decodeSegment(std::string segment) {
    for (char& c : segment) {
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    while (segment.size() % 4 != 0) {
        segment += '=';
    }
    auto bytes = base64Decode(segment);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not base64>");
}

std::vector<std::string> segments(const std::string& jwt) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dot; (dot = jwt.find('.', start)) != std::string::npos; start = dot + 1) {
        parts.push_back(jwt.substr(start, dot - start));
    }
    parts.push_back(jwt.substr(start));
    return parts;
}

// Runs python3-jwt on the token; its output ("valid <claims>" or the failure).
std::string verifyWithPyJWT(const std::string& jwt, const std::string& publicPEM,
                            const std::string& audience) {
    const auto directory = std::filesystem::temp_directory_path() /
                           ("fw-jwt-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "token") << jwt;
    std::ofstream(directory / "key.pem") << publicPEM;
    const std::string script =
        "import jwt,sys\n"
        "t=open(sys.argv[1]).read(); k=open(sys.argv[2]).read()\n"
        "try:\n"
        "  c=jwt.decode(t,k,algorithms=['ES256'],audience=sys.argv[3],"
        "options={'require':['iss','sub','aud','iat','exp','jti']})\n"
        "  h=jwt.get_unverified_header(t)\n"
        "  print('valid',h['alg'],h['typ'],c['iss'],c['sub'],c['aud'],c['exp']-c['iat'])\n"
        "except Exception as e:\n"
        "  print('invalid',type(e).__name__)\n";
    std::ofstream(directory / "check.py") << script;
    const std::string command = "/usr/bin/python3 " + (directory / "check.py").string() + " " +
                                (directory / "token").string() + " " +
                                (directory / "key.pem").string() + " '" + audience + "' 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            output += buffer;
        }
        ::pclose(pipe);
    }
    std::filesystem::remove_all(directory);
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

TEST(ClientAssertion, VerifiedByAnIndependentJWTLibrary) {
    const KeyPair key = generateKey("P-256");
    const std::string jwt = TokenEndpointAuthentication::makePrivateKeyJWTAssertion(
        "client-1", kTokenEndpoint, key.privatePEM, std::nullopt, Instant::now(), 300);
    EXPECT_EQ(verifyWithPyJWT(jwt, key.publicPEM, kTokenEndpoint.absoluteString()),
              "valid ES256 JWT client-1 client-1 " + kTokenEndpoint.absoluteString() + " 300");

    // Given an audience, exactly that; a tampered token or another key fails.
    const std::string withAudience = TokenEndpointAuthentication::makePrivateKeyJWTAssertion(
        "client-1", kTokenEndpoint, key.privatePEM, "https://as.example", Instant::now(), 60.9);
    EXPECT_EQ(verifyWithPyJWT(withAudience, key.publicPEM, "https://as.example"),
              "valid ES256 JWT client-1 client-1 https://as.example 60");
    EXPECT_EQ(verifyWithPyJWT(withAudience, generateKey("P-256").publicPEM, "https://as.example"),
              "invalid InvalidSignatureError");
    std::string tampered = jwt;
    tampered[tampered.find('.') + 3] ^= 1;
    EXPECT_EQ(verifyWithPyJWT(tampered, key.publicPEM, kTokenEndpoint.absoluteString()).rfind("invalid", 0),
              0u);
}

TEST(ClientAssertion, HeaderAndClaimsAreExact) {
    const KeyPair key = generateKey("P-256");
    const auto zeros = [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0); };
    const Instant issued = Instant::fromUnixSeconds(1'700'000'000.75);
    const std::string jwt = TokenEndpointAuthentication::makePrivateKeyJWTAssertion(
        "c", kTokenEndpoint, key.privatePEM, std::nullopt, issued, 0.5, zeros);
    const auto parts = segments(jwt);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parseJson(decodeSegment(parts[0])),
              Value::object({{"alg", "ES256"}, {"typ", "JWT"}}));
    EXPECT_EQ(parseJson(decodeSegment(parts[1])),
              Value::object({{"iss", "c"},
                             {"sub", "c"},
                             {"aud", "https://as.example/oauth/token"},
                             {"iat", 1700000000},
                             {"exp", 1700000001},
                             {"jti", "00000000-0000-4000-8000-000000000000"}}));
    EXPECT_EQ(decodeSegment(parts[2]).size(), 64u);  // raw r and s, not DER
    for (const auto& part : parts) {
        EXPECT_EQ(part.find_first_of("+/="), std::string::npos) << part;
    }

    // 299.9 seconds count as 299; a fresh identifier each time.
    const auto other = segments(TokenEndpointAuthentication::makePrivateKeyJWTAssertion(
        "c", kTokenEndpoint, key.privatePEM, std::nullopt, issued, 299.9));
    const Value claims = parseJson(decodeSegment(other[1]));
    EXPECT_EQ(*claims.find("exp")->intValue() - *claims.find("iat")->intValue(), 299);
    const auto again = segments(TokenEndpointAuthentication::makePrivateKeyJWTAssertion(
        "c", kTokenEndpoint, key.privatePEM, std::nullopt, issued, 299.9));
    EXPECT_NE(*parseJson(decodeSegment(again[1])).find("jti"), *claims.find("jti"));
}

TEST(ClientAssertion, LifetimeFailsBeforeTheKeyIsRead) {
    const struct {
        double lifetime;
        const char* text;
    } cases[] = {
        {0, "private_key_jwt assertion lifetime must be greater than zero seconds, got 0.0"},
        {-1, "private_key_jwt assertion lifetime must be greater than zero seconds, got -1.0"},
        {-2.5, "private_key_jwt assertion lifetime must be greater than zero seconds, got -2.5"},
        {std::nan(""), "private_key_jwt assertion lifetime must be greater than zero seconds, got nan"},
        {std::numeric_limits<double>::infinity(),
         "private_key_jwt assertion lifetime must be greater than zero seconds, got inf"},
        {1e300, "private_key_jwt assertion lifetime must be greater than zero seconds, got 1e+300"},
    };
    for (const auto& c : cases) {
        try {
            TokenEndpointAuthentication::makePrivateKeyJWTAssertion("c", kTokenEndpoint, "not a key",
                                                                    std::nullopt, Instant::now(),
                                                                    c.lifetime);
            ADD_FAILURE() << c.text;
        } catch (const PrivateKeyJWTAssertionError& error) {
            EXPECT_EQ(error.errorCase(), PrivateKeyJWTAssertionError::Case::invalidLifetime);
            EXPECT_STREQ(error.what(), c.text);
        }
    }
    EXPECT_STREQ(PrivateKeyJWTAssertionError::cryptographyUnavailable().what(),
                 "private_key_jwt assertion signing requires P-256 signing support");
}

TEST(ClientAssertion, KeysThatAreNoP256PrivateKeyFail) {
    const std::string notKeys[] = {
        "not a key",
        "",
        generateKey("P-384").privatePEM,
        generateKey("P-256").publicPEM,
        "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
    };
    for (const auto& pem : notKeys) {
        EXPECT_THROW(TokenEndpointAuthentication::makePrivateKeyJWTAssertion(
                         "c", kTokenEndpoint, pem, std::nullopt, Instant::now(), 60),
                     std::invalid_argument)
            << pem;
    }
    // The SEC1 form ("EC PRIVATE KEY") that openssl ecparam writes is a P-256 private key too.
    std::string sec1;
    if (FILE* pipe = ::popen("openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null", "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            sec1 += buffer;
        }
        ::pclose(pipe);
    }
    ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos) << sec1;
    EXPECT_EQ(segments(TokenEndpointAuthentication::makePrivateKeyJWTAssertion(
                           "c", kTokenEndpoint, sec1, std::nullopt, Instant::now(), 60))
                  .size(),
              3u);

    // An issue time beyond 64-bit seconds is an orderly failure too.
    EXPECT_THROW(TokenEndpointAuthentication::makePrivateKeyJWTAssertion(
                     "c", kTokenEndpoint, generateKey("P-256").privatePEM, std::nullopt,
                     Instant{1e300}, 60),
                 std::out_of_range);
}

}  // namespace
}  // namespace mcp
