#include "transport/https.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  const auto expect = [](const std::string& failure, const std::vector<std::string>& urls) {
    for (const std::string& url : urls)
      EXPECT_EQ(failure_of([&] { HttpsTransport(url, {}, 0, nullptr); }), failure) << url;
  };
  expect("https_required: Tavro service URLs must use HTTPS",
         {"http://a.test", "HTTPS://a.test", ""});
  expect("invalid_url: Invalid service URL", {"https://", "https://a b/", "https://a.test:port/",
                                              std::string("https://a.test\0/x", 17)});
  expect("invalid_url: URL must contain a hostname", {"https:///path"});
  expect("invalid_url: Service URL must not contain credentials, query, or fragment",
         {"https://user@a.test", "https://user:word@a.test", "https://@a.test", "https://a.test/?q",
          "https://a.test/?", "https://a.test?q", "https://a.test/#f", "https://a.test/#"});
  EXPECT_EQ(failure_of([] { HttpsTransport("http://x", {}, 1073741825, nullptr); }),
            "download_limit: Download limit exceeds 1 GiB/s");
}

}  // namespace
}  // namespace tavro
