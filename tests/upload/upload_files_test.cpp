// Folder creation and deletion under the upload root: never through a symbolic link, never outside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "UnitScpSink.h"
#include "UnitUploadFiles.h"
#include "upload_test_dir.h"

namespace fs = std::filesystem;
using uploadtest::Read;
using uploadtest::TempRoot;
using uploadtest::Write;

namespace {

TEST(UploadFiles, PlainNames) {
  // "\xc2\xa0" is U+00A0, the first code point after the C1 controls; "\xc2a" is cp1251 "Вa".
  for (const char* name : {"a", "docs", "a b", "...", ".hidden", "имя",
                           "a\xc2\xa0"
                           "b",
                           "\xc2"
                           "a",
                           ".x.upload-abc12", ".x.upload-ABCDEF", "x.upload-abcdef", ".x.upload-abcdef1"})
    EXPECT_TRUE(uploadsrv::IsPlainName(name)) << name;
  for (const char* name :
       {"", ".", "..", "a/b", "/a", "a\\b", "\\", "a\rb", "a\nb", "\x1b[31mred", "tab\t", "del\x7f",
        "csi\xc2\x9b"
        "2J",
        "c1\xc2\x80", ".f.upload-abc123", ".a b.upload-zzzzzz"})
    EXPECT_FALSE(uploadsrv::IsPlainName(name)) << uploadsrv::PrintableText(name);
}

// DeleteFolder removes the whole tree under the named folder, including nested and empty folders.
// On failure it returns false and puts an errno value into error, which the message shows through
// strerror.
TEST(UploadFiles, DeleteFolderRemovesEverythingBelowIt) {
  TempRoot root;
  Write(root / "old" / "a.txt", "a");
  Write(root / "old" / "sub" / "b.txt", "b");
  Write(root / "old" / "sub" / "deeper" / "c.txt", "c");
  fs::create_directories(root / "old" / "empty");
  // A read-only folder is emptied and removed as well.
  Write(root / "old" / "ro" / "d.txt", "d");
  ::chmod((root / "old" / "ro").c_str(), 0555);
  // A sibling of the deleted folder; its content must survive the deletion.
  Write(root / "keep" / "k.txt", "k");
  int error = 0;
  EXPECT_TRUE(uploadsrv::DeleteFolder(root.str(), "old", error)) << std::strerror(error);
  EXPECT_FALSE(fs::exists(root / "old"));
  EXPECT_EQ(Read(root / "keep" / "k.txt"), "k");
}

// Links inside the deleted tree are removed as links. The folder and the file they point to
// outside the root keep their content, and a dangling link does not stop the deletion.
TEST(UploadFiles, LinksInsideTheTreeGoWithoutTheirTargets) {
  TempRoot root;
  TempRoot outside;
  Write(outside / "dir" / "precious", "p");
  Write(outside / "file", "f");
  Write(root / "old" / "x", "x");
  fs::create_directory_symlink(outside / "dir", root / "old" / "dirlink");
  fs::create_symlink(outside / "file", root / "old" / "filelink");
  fs::create_symlink(root / "missing", root / "old" / "dangling");
  int error = 0;
  EXPECT_TRUE(uploadsrv::DeleteFolder(root.str(), "old", error)) << std::strerror(error);
  // symlink_status is used so that a link left under the name "old" would still count as existing;
  // plain exists would follow it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "old")));
  EXPECT_EQ(Read(outside / "dir" / "precious"), "p");
  EXPECT_EQ(Read(outside / "file"), "f");
}

// Each refused name gives its own errno. EINVAL is for names that are not plain, and "tmp/.."
// counts because of its slash. ENOTDIR is for a link to a folder or a regular file, and ENOENT is
// for a name that does not exist.
TEST(UploadFiles, DeleteFolderRefusals) {
  TempRoot root;
  TempRoot outside;
  Write(outside / "precious", "p");
  fs::create_directory_symlink(outside.path(), root / "link");
  Write(root / "plainfile", "f");
  Write(root / "tmp" / "t", "t");
  struct Case {
    const char* name;
    int error;
  };
  for (const Case& c :
       {Case{"..", EINVAL}, Case{".", EINVAL}, Case{"", EINVAL}, Case{"tmp/..", EINVAL}, Case{"a\\b", EINVAL},
        Case{"link", ENOTDIR}, Case{"plainfile", ENOTDIR}, Case{"missing", ENOENT}}) {
    int error = 0;
    EXPECT_FALSE(uploadsrv::DeleteFolder(root.str(), c.name, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name << ": " << std::strerror(error);
  }
  // After all the refusals, the link itself, its target's content, the plain file and the tmp tree
  // must be unchanged.
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_EQ(Read(outside / "precious"), "p");
  EXPECT_EQ(Read(root / "plainfile"), "f");
  EXPECT_EQ(Read(root / "tmp" / "t"), "t");
}

// MakeFolder accepts a new name and also one that is already a folder. It gives ELOOP for a link
// to a folder instead of following it, ENOTDIR for a regular file, and ENOENT when the root itself
// is missing.
TEST(UploadFiles, MakeFolder) {
  TempRoot root;
  TempRoot outside;
  fs::create_directory_symlink(outside.path(), root / "link");
  Write(root / "file", "f");
  fs::create_directories(root / "exists");
  int error = 0;
  EXPECT_TRUE(uploadsrv::MakeFolder(root.str(), "new", error));
  EXPECT_TRUE(fs::is_directory(root / "new"));
  EXPECT_TRUE(uploadsrv::MakeFolder(root.str(), "exists", error));
  EXPECT_FALSE(uploadsrv::MakeFolder(root.str(), "link", error));
  EXPECT_EQ(error, ELOOP);
  EXPECT_FALSE(uploadsrv::MakeFolder(root.str(), "file", error));
  EXPECT_EQ(error, ENOTDIR);
  EXPECT_FALSE(uploadsrv::MakeFolder((root / "no-root").string(), "new", error));
  EXPECT_EQ(error, ENOENT);
}

// Every entry of folder (hidden ones included), sorted.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  // directory_iterator skips "." and "..", so only real entries are listed.
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Open refuses any name in the destination folder that is not, or may not become, a regular file.
// The 256-byte name is over the usual 255-byte limit for one path component, so it gives
// ENAMETOOLONG.
TEST(UploadFiles, UploadFileIsARegularFileOnly) {
  TempRoot root;
  fs::create_directories(root / "tmp" / "adir");
  ASSERT_EQ(::mkfifo((root / "tmp" / "fifo").c_str(), 0644), 0);
  Write(root / "target", "outside");
  fs::create_symlink(root / "target", root / "tmp" / "link");
  struct Case {
    std::string name;
    int error;
  };
  // A FIFO of that name neither hangs the worker nor takes the data; a link is not replaced.
  for (const Case& c : {Case{"adir", EISDIR}, Case{"fifo", EINVAL}, Case{"link", ELOOP},
                        Case{std::string(256, 'n'), ENAMETOOLONG}}) {
    uploadsrv::TUploadFile file;
    int error = 0;
    EXPECT_FALSE(file.Open(root.str(), "tmp", c.name, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  // Refused opens leave no temporary file behind, and the FIFO and the link are still in place.
  EXPECT_EQ(Entries(root / "tmp"), (std::vector<std::string>{"adir", "fifo", "link"}));
  EXPECT_EQ(Read(root / "target"), "outside");
}

// Open writes to a temporary name beside the final one. Commit with the right byte count moves it
// over the final name. Destroying the object without a successful Commit removes the temporary
// file.
TEST(UploadFiles, UploadFileAppearsUnderItsNameOnlyWhenComplete) {
  TempRoot root;
  Write(root / "tmp" / "f", "earlier");
  // Mode 0640 is set here so the check after the commit can show that the replacing file takes
  // over the earlier copy's mode.
  fs::permissions(root / "tmp" / "f", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  int error = 0;
  {
    uploadsrv::TUploadFile file;
    ASSERT_TRUE(file.Open(root.str(), "tmp", "f", error));
    ASSERT_EQ(::write(file.Fd(), "new", 3), 3);
    // Beside the final name, which still holds the earlier copy.
    EXPECT_EQ(Entries(root / "tmp").size(), 2u);
    EXPECT_EQ(Read(root / "tmp" / "f"), "earlier");
    // A size that does not match is no complete file.
    EXPECT_FALSE(file.Commit(4, error));
    EXPECT_EQ(error, EIO);
  }
  EXPECT_EQ(Entries(root / "tmp"), std::vector<std::string>{"f"});
  EXPECT_EQ(Read(root / "tmp" / "f"), "earlier");

  {
    uploadsrv::TUploadFile file;
    ASSERT_TRUE(file.Open(root.str(), "tmp", "f", error));
    ASSERT_EQ(::write(file.Fd(), "new", 3), 3);
    EXPECT_TRUE(file.Commit(3, error)) << std::strerror(error);
  }
  EXPECT_EQ(Entries(root / "tmp"), std::vector<std::string>{"f"});
  EXPECT_EQ(Read(root / "tmp" / "f"), "new");
  // The replaced copy's permissions stay.
  EXPECT_EQ(fs::status(root / "tmp" / "f").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  {
    // Dropped without a commit: nothing changes.
    uploadsrv::TUploadFile file;
    ASSERT_TRUE(file.Open(root.str(), "tmp", "g", error));
    ASSERT_EQ(::write(file.Fd(), "gone", 4), 4);
  }
  EXPECT_EQ(Entries(root / "tmp"), std::vector<std::string>{"f"});
}

// Open makes exactly one entry, "." followed by the final name, ".upload-" and a suffix.
// IsUploadTempName must accept it.
TEST(UploadFiles, TemporaryNamesAreWhatOpenWrites) {
  TempRoot root;
  fs::create_directories(root / "tmp");
  int error = 0;
  uploadsrv::TUploadFile file;
  ASSERT_TRUE(file.Open(root.str(), "tmp", "a.txt", error));
  const auto names = Entries(root / "tmp");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(uploadsrv::IsUploadTempName(names[0])) << names[0];
  EXPECT_TRUE(names[0].starts_with(".a.txt.upload-")) << names[0];
  // These are rejected: a name without a leading dot or a ".upload-" part, one with nothing before
  // ".upload-", one with a five-character suffix, and one whose suffix contains '!'.
  for (const char* name : {"a.txt", ".a.txt", ".upload-abcdef", ".a.upload-abcde", ".a.upload-abcde!"})
    EXPECT_FALSE(uploadsrv::IsUploadTempName(name)) << name;
}

// RemoveLeftoverUploads deletes entries with upload temporary names anywhere under the root and
// reports each as a path relative to the root. It skips the temporary file of an upload that is
// still open.
TEST(UploadFiles, LeftoverUploadsGoButOneBeingWrittenStays) {
  TempRoot root;
  Write(root / "tmp" / ".old.upload-abcdef", "left");
  Write(root / "tmp" / "kept", "k");
  int error = 0;
  uploadsrv::TUploadFile live;
  ASSERT_TRUE(live.Open(root.str(), "tmp", "live", error));
  std::vector<std::string> removed;
  uploadsrv::RemoveLeftoverUploads(root.str(), [&](const std::string& path) { removed.push_back(path); });
  EXPECT_EQ(removed, std::vector<std::string>{"tmp/.old.upload-abcdef"});
  const auto names = Entries(root / "tmp");
  // Entries are sorted, and ".live.upload-…" comes before "kept" because '.' sorts below letters.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with(".live.upload-")) << names[0];
  EXPECT_EQ(names[1], "kept");
  // A root that does not exist is no error.
  uploadsrv::RemoveLeftoverUploads((root / "none").string(),
                                   [&](const std::string& path) { ADD_FAILURE() << path; });
}

}  // namespace
