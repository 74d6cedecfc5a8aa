#include "publisher/package.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "domain/input.h"
#include "platform/native_platform.h"
#include "publisher/assembly.h"
#include "publisher/output.h"
#include "publisher/release.h"
#include "publisher/root_metadata.h"
#include "support/fail_nth_call.h"
#include "support/failure.h"
#include "support/sealed_package.h"
#include "support/snapshot_archive.h"
#include "support/temp_folder.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

/// A launcher, a bootstrap and a root, and the request that makes a package of them.
class Publishing : public testing::Test {
 protected:
  Publishing() {
    write_tree(
        {{"bin/cli", "cli", 0755}, {"bin/gui", "gui", 0755}, {"art", std::string(100000, 'a')}},
        home / "launcher-tree");
    write_tree({{"bin/tavro-bootstrap", "bootstrap", 0755}}, home / "bootstrap-tree");
    fs::create_directory(home / "out");
    launcher.identity.executable = "bin/cli";
    launcher.contract.gui_executable = "bin/gui";
    for (ReleaseRequest* release : {&launcher, &bootstrap}) {
      release->identity.build_id = "1.0.0";
      release->identity.platform = native_platform();
      release->archive = {1, 1};
    }
    request.out = home / "out/package";
    request.platform = native_platform();
    request.origin = "https://repository.example";
    request.root = home / "root.json";
    request.bootstrap = bootstrap.out;
    request.launcher = launcher.out;
    write_root("2099-01-01T00:00:00Z");
  }

  void write_root(const std::string& expires) const {
    RootRequest root;
    root.expires = expires;
    root.root.records = root.timestamp.records = root.snapshot.records =
        root.targets.records = {key.record()};
    write_bytes(request.root, sign_metadata(root_body(root), {&key}).dump());
  }

  void make_releases() const {
    make_release(launcher, {});
    make_release(bootstrap, {});
  }

  TempFolder temp;
  fs::path home = temp.path();
  SigningKey key = SigningKey::generate(KeyType::ed25519);
  ReleaseRequest launcher{
      ReleaseKind::launcher, home / "launcher-tree", home / "launcher", {}, {}, {}};
  ReleaseRequest bootstrap{
      ReleaseKind::bootstrap, home / "bootstrap-tree", home / "bootstrap", {}, {}, {}};
  PackageRequest request;
};

TEST_F(Publishing, ReleaseThatAClientWouldRefuseIsRefusedBeforeItIsPacked) {
  launcher.out = home / "out/launcher";
  write_tree({{"bin/extra", "undeclared", 0755}}, home / "launcher-tree");
  EXPECT_EQ(failure_of([&] { make_release(launcher, {}); }),
            "launcher_incompatible: Every native helper needs declared lifetime ownership");
  fs::remove(home / "launcher-tree/bin/extra");
  launcher.identity.archive_target = "../escape.tar.zst";
  EXPECT_EQ(code_of([&] { make_release(launcher, {}); }), "unsafe_path");
  EXPECT_EQ(names_in(home / "out"), std::vector<std::string>{});
}

TEST_F(Publishing, RefusesWhatMakesNoPackageAndLeavesNothing) {
  const fs::path bundle = home / "bundle.pem";
  const auto bundled = [&](std::string_view bytes) {
    write_bytes(bundle, bytes);
    request.ca_bundle = bundle;
  };
  const std::pair<const char*, std::function<void()>> all[] = {
      {"invalid_text",
       [&] {
         request.brand = Brand{"\xff", "acme", "Acme", false};
       }},
      {"invalid_package", [&] { bundled("no certificates"); }},
      {"invalid_package", [&] { bundled("-----BEGIN PRIVATE KEY-----\n"); }},
      {"invalid_package",
       [&] {
         fs::remove_all(launcher.out);
         launcher.identity.archive_target = "a/bootstrap-" + request.platform + "-1.0.0.tar.zst";
         make_release(launcher, {});
         launcher.identity.archive_target.clear();
       }},
      {"invalid_native_package", [&] { write_bytes(request.root, "{}"); }},
      {"expired_metadata", [&] { write_root("2001-01-01T00:00:00Z"); }},
      {"content_mismatch",
       [&] {
         const Release release = read_release(ReleaseKind::launcher, launcher.out);
         std::fstream(release.archive, std::ios::in | std::ios::out).seekp(40) << "!!!!";
       }},
      {"invalid_release",
       [&] { fs::remove(read_release(ReleaseKind::bootstrap, bootstrap.out).archive); }},
      {"invalid_release", [&] { write_bytes(launcher.out / launcher_package_guard, "{}"); }},
      {"invalid_release", [&] { std::swap(request.launcher, request.bootstrap); }},
      {"file_exists", [&] {
         write_tree({{"mine", "kept"}}, request.out);
       }}};
  const PackageRequest intact = request;
  for (const auto& [code, spoil] : all) {
    for (const auto& release : {launcher.out, bootstrap.out, home / "out"}) fs::remove_all(release);
    fs::create_directory(home / "out");
    make_releases();
    request = intact;
    write_root("2099-01-01T00:00:00Z");
    spoil();
    const std::vector<std::string> before = names_in(home / "out");
    EXPECT_EQ(code_of([&] { assemble_package(request, {}); }), code);
    EXPECT_EQ(names_in(home / "out"), before) << code;
  }
}

TEST_F(Publishing, GuardStandsWhileThePackageIsPutTogether) {
  make_releases();
  std::optional<std::string> first;
  assemble_package(request, [&](auto, auto) {
    for (const auto& entry : fs::directory_iterator(home / "out"))
      if (!first)
        first = code_of([&] { require_complete_native_install_image(entry.path() / "a/image"); });
    return true;
  });
  EXPECT_EQ(first, "native_install_incomplete");
  EXPECT_EQ(code_of([&] { require_complete_native_install_image(request.out / "a/image"); }), "");
}

class EachCall : public Publishing, public testing::WithParamInterface<Fault> {};

TEST_P(EachCall, GivesTheWholePackageOrNone) {
  make_releases();
  const std::string seal = plan_package(request).seal;
  const int rounds = strike_each_call(
      GetParam(), ENOSPC,
      [&] {
        fs::remove_all(home / "out");
        fs::create_directory(home / "out");
      },
      [&] { EXPECT_EQ(assemble_package(request, {}), seal); },
      [&](const Stop& stop) {
        SCOPED_TRACE(stop.call + " " + std::to_string(stop.nth));
        if (fs::exists(request.out)) read_native_package(request.out, seal);
        for (const std::string& name : names_in(home / "out"))
          EXPECT_TRUE(name == "package" || GetParam() == Fault::cut) << name;
        const bool told = !stop.code.empty();
        EXPECT_EQ(told, !stop.call.empty() && GetParam() != Fault::shorten) << stop.code;
      });
  EXPECT_GT(rounds, 20);
}

INSTANTIATE_TEST_SUITE_P(Faults, EachCall, testing::Values(Fault::fail, Fault::cut, Fault::shorten),
                         [](const auto& row) {
                           if (row.param == Fault::fail) return "fails";
                           return row.param == Fault::cut ? "is_the_last" : "is_cut_short";
                         });

}  // namespace
}  // namespace tavro
