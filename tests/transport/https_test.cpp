#include "transport/https.h"

#include <gtest/gtest.h>

#include "support/failure.h"

namespace tavro {
namespace {

TEST(HttpsTransport, KeepsItsBaseUrl) {
  for (const char* base : {"https://example.test:8443/tuf/x", "https://example.test:8443/tuf/x/"}) {
    const HttpsTransport transport(base, {}, 1073741824, nullptr);
    EXPECT_EQ(transport.origin(), "https://example.test:8443");
    EXPECT_EQ(transport.url("a b/c%~\xc3\xa9?"),
              "https://example.test:8443/tuf/x/a%20b/c%25~%C3%A9%3F");
    EXPECT_EQ(code_of([&] { transport.url("a/../b"); }), "unsafe_path");
  }
  const HttpsTransport bare("https://example.test", {}, 0, nullptr);
  EXPECT_EQ(bare.origin() + " " + bare.url("a"), "https://example.test https://example.test/a");
  EXPECT_EQ(quote_url("a/b", false), "a%2Fb");
}

TEST(HttpsTransport, RefusesAnythingButAPlainHttpsUrl) {
  const std::string https = "https_required: Tavro service URLs must use HTTPS";
  const std::string invalid = "invalid_url: Invalid service URL";
  const std::string plain =
      "invalid_url: Service URL must not contain credentials, query, or fragment";
  using namespace std::string_literals;
  for (const auto& [failure, base] : {
           std::pair(https, "http://example.test"s),
           std::pair(https, "HTTPS://example.test"s),
           std::pair(https, ""s),
           std::pair(invalid, "https://"s),
           std::pair("invalid_url: URL must contain a hostname"s, "https:///path"s),
           std::pair(invalid, "https://a b/"s),
           std::pair(invalid, "https://example.test:port/"s),
           std::pair(invalid, "https://example.test\0.evil.test/"s),
           std::pair(plain, "https://user@example.test"s),
           std::pair(plain, "https://user:word@example.test"s),
           std::pair(plain, "https://@example.test"s),
           std::pair(plain, "https://example.test/?q"s),
           std::pair(plain, "https://example.test/?"s),
           std::pair(plain, "https://example.test?q"s),
           std::pair(plain, "https://example.test/#f"s),
           std::pair(plain, "https://example.test/#"s),
       })
    EXPECT_EQ(failure_of([&, &url = base] { HttpsTransport(url, {}, 0, nullptr); }), failure)
        << base;
}

TEST(HttpsTransport, BoundsTheDownloadLimitFirst) {
  EXPECT_EQ(failure_of([] { HttpsTransport("http://x", {}, 1073741825, nullptr); }),
            "download_limit: Download limit exceeds 1 GiB/s");
}

}  // namespace
}  // namespace tavro
