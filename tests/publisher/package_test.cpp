#include "publisher/package.h"

#include "platform/native_platform.h"
#include "publisher/assembly.h"
#include "support/fail_nth_call.h"
#include "support/sealed_package.h"
#include "support/snapshot_archive.h"

namespace tavro::package_test {

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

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
  const auto bundle = [](Parts& parts, std::string_view bytes) {
    write_bytes(parts.request.ca_bundle = parts.home / "bundle.pem", bytes);
  };
  const std::pair<const char*, std::function<void(Parts&)>> all[] = {
      {"invalid_text",
       [](Parts& p) {
         p.request.brand = Brand{"\xff", "acme", "Acme", false};
       }},
      {"invalid_package", [&](Parts& p) { bundle(p, "no certificates"); }},
      {"invalid_package", [&](Parts& p) { bundle(p, "-----BEGIN PRIVATE KEY-----\n"); }},
      {"invalid_package",
       [](Parts& p) {
         const auto read = [&](auto name) {
           return json::parse(read_file(p.sealed.path(name), 1 << 20));
         };
         json bootstrap = read("bootstrap_manifest");
         bootstrap["archive"] = read("launcher_manifest")["archive"];
         write_bytes(p.sealed.path("bootstrap_manifest"), bootstrap.dump());
       }},
      {"invalid_native_package", [](Parts& p) { write_bytes(p.request.root, "{}"); }},
      {"expired_metadata",
       [](Parts& p) { write_bytes(p.request.root, p.sealed.signed_root("2001-01-01T00:00:00Z")); }},
      {"content_mismatch",
       [](Parts& p) { std::fstream(p.sealed.path("launcher_archive")).seekp(40) << "!!!!"; }},
      {"invalid_release", [](Parts& p) { fs::remove(p.sealed.path("bootstrap_archive")); }},
      {"invalid_release", [](Parts& p) { fs::remove(p.sealed.path("launcher_manifest")); }},
      {"invalid_release",
       [](Parts& p) { write_bytes(p.sealed.folder / launcher_package_guard, "{}"); }},
      {"file_exists", [](Parts& p) {
         write_tree({{"mine", "kept"}}, p.request.out);
       }}};
  for (const auto& [code, spoil] : all) {
    Parts parts;
    spoil(parts);
    const std::vector<std::string> before = names_in(parts.home / "out");
    EXPECT_EQ(code_of([&] { assemble_package(parts.request, {}); }), code);
    EXPECT_EQ(names_in(parts.home / "out"), before) << code;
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
      for (const std::string& name : names_in(out))
        EXPECT_TRUE(name == "package" || fault == Fault::cut) << name;
      EXPECT_EQ(!stop.code.empty(), !stop.call.empty() && fault != Fault::shorten);
    };
    EXPECT_GT(strike_each_call(fault, ENOSPC, prepare, work, check), 20);
  }
}

}  // namespace tavro::package_test
