// Putting a release in place over a program folder: a good archive swaps in
// whole (links inside the folder kept, modes without set-id bits); a hostile
// or broken one is refused with the folder as it was and nothing left
// beside it.

#include "desktop/updater/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "release_fixture.hpp"

namespace desktop::testing {
namespace {

namespace ms = updater::minisign;
using K = ArchiveEntry::Kind;

// Each test starts from a fresh temporary folder with an installed 0.8.0 under opt/velmo and a
// newly made key pair. A test builds an archive from entries, install() writes, signs and unpacks
// it over that folder, and the test then reads back the files and the listing of opt. The keys and
// the archive file lie outside opt, so the listing is exactly "velmo" unless an install left
// something behind.
class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = velmo_core::files::TempFolder::make("velmo-unpack-");
    ASSERT_TRUE(made);
    temp_.emplace(std::move(*made));
    signer_.emplace(temp_->path() / "keys");
    // The key goes through the same base64 form that the build setting carries.
    key_ = *ms::read_public_key(signer_->public_key());
    opt_ = temp_->path() / "opt";
    folder_ = opt_ / "velmo";
    release_write(folder_ / "velmo-desktop", "old program");
    fs::permissions(folder_ / "velmo-desktop", fs::perms(0755));
    release_write(folder_ / "version", "0.8.0");
  }
  // Installs the archive's bytes, signed by the test's key.
  velmo_core::Result<void, std::string> install(const std::string& archive) {
    // Rewritten by each call, and kept out of opt_ so that it never shows in the listings.
    const fs::path file = temp_->path() / "release.tar.gz";
    release_write(file, archive);
    // Whatever the bytes are, they are signed as they stand, so a refusal comes from the contents
    // and not from a signature that doesn't match.
    auto sig = ms::read_signature(signer_->signature_file(file));
    EXPECT_TRUE(sig.ok());
    // The descriptor stays this method's own: it is closed below whether the install succeeded or
    // not.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    auto done = updater::install_release(fd, key_, *sig, folder_ / "velmo-desktop");
    ::close(fd);
    return done;
  }

  std::optional<velmo_core::files::TempFolder> temp_;
  std::optional<Signer> signer_;
  ms::PublicKey key_;
  fs::path opt_, folder_;
};

TEST_F(UnpackTest, SwapsTheReleaseInWhole) {
  auto entries = release_entries("0.9.0");
  entries.push_back({"./ui/current", K::symlink, "", "index.html"});
  // A hard link's target is named from the archive's root, unlike the symlink's above, which is
  // relative to its own folder. The page it names comes earlier in the archive.
  entries.push_back({"./ui/same.html", K::hardlink, "", "./ui/index.html"});
  // Set-user-ID and set-group-ID with write for all: 06777 must come out as 0755, losing 06000 and
  // also the write bits 0022.
  entries.push_back({"./tool", K::file, "x", "", 06777});
  // Entries without "./", and a folder named after its files.
  entries.push_back({"examples/shop/app.json", K::file, "{}", "", 0644});
  auto done = install(release_archive(entries));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(release_file_text(folder_ / "version"), "0.9.0");
  EXPECT_EQ(release_file_text(folder_ / "ui" / "current"), "<p>0.9.0</p>");
  // Reading through the link would also pass for a copy of the page; this shows that it is still a
  // link.
  EXPECT_EQ(fs::read_symlink(folder_ / "ui" / "current"), "index.html");
  EXPECT_EQ(release_file_text(folder_ / "ui" / "same.html"), "<p>0.9.0</p>");
  EXPECT_EQ(release_file_text(folder_ / "examples" / "shop" / "app.json"), "{}");
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "tool").c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison; 0777 would hide them.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((folder_ / "velmo-desktop").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // The former release is gone, and nothing else is left beside the folder.
  EXPECT_EQ(release_listing(opt_), std::vector<std::string>{"velmo"});
}

TEST_F(UnpackTest, RefusesHostileAndBrokenArchivesLeavingTheFolder) {
  // The extra entries follow a complete release, so only they can be the reason for a refusal.
  auto with = [](std::vector<ArchiveEntry> more) {
    auto entries = release_entries("0.9.0");
    entries.insert(entries.end(), more.begin(), more.end());
    return release_archive(entries);
  };
  struct Case {
    std::string name;
    std::string archive;
    std::string error;
  };
  const std::string outside = (temp_->path() / "outside").string();
  // From the program folder, "./ui/../../escape" would land in opt, where the listing shows it,
  // and "../../outside" names the path checked at the end of the loop. The link "./ui/up" to ".."
  // stays inside the folder, so there it is the later write through it that is refused.
  const Case cases[] = {
      {"an absolute path", with({{outside, K::file, "x"}}),
       "The release holds an unsafe path: " + outside},
      {"a climb", with({{"./ui/../../escape", K::file, "x"}}),
       "The release holds an unsafe path: ./ui/../../escape"},
      {"a link out", with({{"./out", K::symlink, "", "../../outside"}}),
       "The release holds a link leaving the folder: ./out"},
      {"an absolute link", with({{"./out", K::symlink, "", "/etc/passwd"}}),
       "The release holds a link leaving the folder: ./out"},
      {"a write through a link", with({{"./ui/up", K::symlink, "", ".."}, {"./ui/up/x", K::file, "x"}}),
       "The release writes through a link: ./ui/up/x"},
      {"a hard link out", with({{"./pw", K::hardlink, "", "/etc/passwd"}}),
       "The release holds a link leaving the folder: ./pw"},
      {"a device", with({{"./null", K::device}}),
       "The release holds a device or another special file: ./null"},
      {"a FIFO", with({{"./pipe", K::fifo}}),
       "The release holds a device or another special file: ./pipe"},
      {"no program", release_archive({{"./version", K::file, "0.9.0"}}),
       "The release holds no program velmo-desktop."},
      {"a program that is a folder", release_archive({{"./velmo-desktop/", K::folder, "", "", 0755}}),
       "The release holds no program velmo-desktop."},
  };
  // The cases share one folder with no reset between them, so each also relies on the ones before
  // having changed nothing.
  for (const auto& c : cases) {
    auto done = install(c.archive);
    ASSERT_FALSE(done.ok()) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
    EXPECT_EQ(release_file_text(folder_ / "version"), "0.8.0") << c.name;
    EXPECT_EQ(release_listing(opt_), std::vector<std::string>{"velmo"}) << c.name;
    EXPECT_FALSE(fs::exists(temp_->path() / "outside")) << c.name;
  }
  // Where the program has its window module beside it, a release must too.
  release_write(folder_ / "libvelmo-screen.so", "old module");
  {
    // This release has its program and no hostile entry; it is refused only because the installed
    // folder now holds the module.
    auto done = install(with({}));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "The release holds no libvelmo-screen.so.");
    EXPECT_EQ(release_listing(opt_), std::vector<std::string>{"velmo"});
    auto entries = release_entries("0.9.0");
    entries.push_back({"./libvelmo-screen.so", K::file, "new module"});
    ASSERT_TRUE(install(release_archive(entries)).ok());
    EXPECT_EQ(release_file_text(folder_ / "libvelmo-screen.so"), "new module");
    EXPECT_EQ(release_file_text(folder_ / "version"), "0.9.0");
    release_write(folder_ / "version", "0.8.0");
  }
  // Not an archive at all, and one cut short.
  const std::string good = with({});
  // The cut is made in the compressed bytes, before install() signs them, so the half archive
  // carries a matching signature and fails in the reading.
  for (const std::string& bytes : {std::string("not an archive"), good.substr(0, good.size() / 2)}) {
    auto done = install(bytes);
    ASSERT_FALSE(done.ok());
    EXPECT_TRUE(done.error().starts_with("The release")) << done.error();
    EXPECT_EQ(release_listing(opt_), std::vector<std::string>{"velmo"});
  }
}

}  // namespace
}  // namespace desktop::testing
