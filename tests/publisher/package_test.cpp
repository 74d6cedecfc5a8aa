#include "publisher/package.h"

#include "platform/host/native_platform.h"
#include "publisher/assembly.h"
#include "support/fail_nth_call.h"
#include "support/sealed_package.h"
#include "support/snapshot_archive.h"

namespace tavro::package_test {

/// The parts of a package, and the request that makes another one of them.
struct Parts {
  TempFolder temp;
  fs::path home = temp.path();
  SealedPackage sealed{home};
  PackageRequest request;

  Parts() {
    fs::create_directory(home / "out");
    request.out = home / "out/package";
    request.platform = native_platform();
    request.origin = "https://repository.example";
    request.root = sealed.path("root");
    request.bootstrap = request.launcher = sealed.folder;
  }
};

TEST(Package, RefusesWhatMakesNoneAndLeavesNothing) {
  const std::pair<const char*, std::function<void(Parts&)>> all[] = {
      {"invalid_text",
       [](Parts& p) {
         p.request.brand = Brand{"\xff", "acme", "Acme", false};
       }},
      {"invalid_package",
       [](Parts& p) {
         p.request.ca_bundle = p.home / "bundle.pem";
         write_bytes(p.request.ca_bundle, "-----BEGIN PRIVATE KEY-----\n");
       }},
      {"expired_metadata",
       [](Parts& p) { write_bytes(p.request.root, p.sealed.signed_root("2001-01-01T00:00:00Z")); }},
      {"content_mismatch",
       [](Parts& p) { std::fstream(p.sealed.path("launcher_archive")).seekp(40) << "!!!!"; }},
      {"invalid_release", [](Parts& p) { fs::remove(p.sealed.path("launcher_manifest")); }},
      {"invalid_release",
       [](Parts& p) { write_bytes(p.sealed.folder / launcher_package_guard, "{}"); }},
      {"file_exists", [](Parts& p) {
         write_tree({{"mine", "kept"}}, p.request.out);
       }}};
  for (const auto& [code, spoil] : all) {
    Parts parts;
    spoil(parts);
    const auto entries = [&] {
      return std::distance(fs::directory_iterator(parts.home / "out"), {});
    };
    const auto before = entries();
    EXPECT_EQ(code_of([&] { assemble_package(parts.request, {}); }), code);
    EXPECT_EQ(entries(), before) << code;
  }
}

TEST(Package, IsGuardedWhileItIsPutTogether) {
  const Parts parts;
  std::optional<std::string> first;
  assemble_package(parts.request, [&](auto, auto) {
    for (const auto& entry : fs::directory_iterator(parts.home / "out"))
      if (!first)
        first = code_of([&] { require_complete_native_install_image(entry.path() / "a/image"); });
    return true;
  });
  EXPECT_EQ(first, "native_install_incomplete");
  EXPECT_EQ(code_of([&] { require_complete_native_install_image(parts.request.out / "a/image"); }),
            "");
}

TEST(Package, IsWholeOrNotThereWhicheverCallFails) {
  const Parts parts;
  const fs::path out = parts.home / "out";
  const std::string seal = plan_package(parts.request).seal;
  const auto prepare = [&] { fs::remove_all(out), fs::create_directory(out); };
  const auto work = [&] { EXPECT_EQ(assemble_package(parts.request, {}), seal); };
  for (const Fault fault : {Fault::fail, Fault::cut, Fault::shorten}) {
    const auto check = [&](const Stop& stop) {
      if (fs::exists(parts.request.out)) read_native_package(parts.request.out, seal);
      for (const auto& entry : fs::directory_iterator(out))
        EXPECT_TRUE(entry.path() == parts.request.out || fault == Fault::cut) << entry;
      EXPECT_EQ(!stop.code.empty(), !stop.call.empty() && fault != Fault::shorten);
    };
    EXPECT_GT(strike_each_call(fault, ENOSPC, prepare, work, check), 20);
  }
}

}  // namespace tavro::package_test
