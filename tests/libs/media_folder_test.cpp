/*
 * Checks CleanMediaFolder on real directories below a scratch root in the system's temporary
 * folder. A test builds a tree, calls the function and then looks at both its result and what is
 * left on disk. Together they pin down its limits: the folder itself exists and is empty after
 * success, nothing behind a symbolic link is touched, and a path that is a link or a file is
 * refused. The fixture makes the root anew before a test and removes it afterwards, even if
 * permissions were taken away.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libs/media.hpp"

namespace lintas {
namespace {

namespace fs = std::filesystem;

class MediaFolderTest : public ::testing::Test {
 protected:
  // The process id keeps test runs at the same time apart; the first remove_all clears what an
  // earlier run with the same id may have left.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("media_test_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Restore permissions a test may have taken away so the cleanup works.
    std::error_code ec;
    // The loop body runs before the iterator opens the directory, so the added permissions already
    // count when it descends. Links are skipped because permissions follows them and would change
    // a target outside the tree.
    for (auto& e : fs::recursive_directory_iterator(root_, ec)) {
      if (e.is_directory(ec) && !e.is_symlink(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_);
  }
  void Touch(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  fs::path root_;
};

TEST_F(MediaFolderTest, MissingFolderIsCreatedWithParents) {
  fs::path dir = root_ / "a" / "b" / "media";
  ASSERT_TRUE(CleanMediaFolder(dir.string()).ok());
  ASSERT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // st_mode also holds the file type, so it is masked first: 040755 & 0777 gives 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(MediaFolderTest, FilesAndSubtreesAreRemovedButLinkTargetsSurvive) {
  fs::path dir = root_ / "media";
  Touch(dir / "photo.jpg");
  Touch(dir / ".hidden");
  Touch(dir / "sub" / "deeper" / "voice.ogg");
  fs::create_directories(dir / "empty");
  // Links inside the folder are removed as links; what they point at stays.
  fs::path outside = root_ / "outside";
  Touch(outside / "keep.txt");
  fs::create_directory_symlink(outside, dir / "link-to-dir");
  fs::create_symlink(outside / "keep.txt", dir / "link-to-file");
  fs::create_symlink(root_ / "nowhere", dir / "dangling");

  ASSERT_TRUE(CleanMediaFolder(dir.string()).ok());
  EXPECT_TRUE(fs::is_directory(dir));
  // is_empty looks at the entries themselves, so a dangling link left behind would be noticed,
  // while exists follows links and would answer false for it.
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // An already empty folder stays as it is.
  EXPECT_TRUE(CleanMediaFolder(dir.string()).ok());
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(MediaFolderTest, FolderThatIsALinkIsRefusedAndTargetKept) {
  fs::path target = root_ / "important";
  Touch(target / "data.db");
  fs::path dir = root_ / "media";
  fs::create_directory_symlink(target, dir);

  auto err = CleanMediaFolder(dir.string());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("symbolic link"), std::string::npos) << err.Message();
  EXPECT_TRUE(fs::exists(target / "data.db"));
  EXPECT_TRUE(fs::is_symlink(dir));
}

TEST_F(MediaFolderTest, FileInPlaceOfTheFolderIsAnError) {
  fs::path file = root_ / "media";
  Touch(file, "not a folder");
  EXPECT_FALSE(CleanMediaFolder(file.string()).ok());
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(MediaFolderTest, RemovalErrorStopsAndIsReported) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";

  // A subfolder whose entries cannot be removed: the error names it and the
  // remaining entries stay.
  fs::path dir = root_ / "media";
  Touch(dir / "locked" / "inner.txt");
  // This replaces the mode with 0500: the folder can still be listed, but without write permission
  // its entries cannot be unlinked.
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto err = CleanMediaFolder(dir.string());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("inner.txt"), std::string::npos) << err.Message();
  EXPECT_TRUE(fs::exists(dir / "locked" / "inner.txt"));
}

}  // namespace
}  // namespace lintas
