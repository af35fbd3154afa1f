// The path-based file primitives on real files, their failures included.
#include "key/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>

#include "key/errors.h"
#include "key/make_temp.h"
#include "tests/test_util.h"

namespace velmora {
namespace key {
namespace {

namespace fs = boost::filesystem;
using testing::Child;
using testing::readText;
using testing::TempDir;
using testing::withFileSizeLimit;
using testing::writeText;

// Sorted because a directory lists its entries in no fixed order, so a test can compare the result
// with a plain list. A temporary file left behind shows up here as an extra name.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The mask drops the file type bits that `st_mode` also holds, so the result compares directly
// with an octal mode such as 0660.
mode_t modeOf(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(0, ::stat(path.c_str(), &st));
    return st.st_mode & 07777;
}

TEST(MakeTempTest, CreatesAUniqueFileFromThePattern) {
    const TempDir dir;
    MakeTemp a(dir / "keyXXXXXXXX");
    MakeTemp b(dir / "keyXXXXXXXX");
    EXPECT_NE(a.name, b.name);
    const std::string base = fs::path(a.name).filename().string();
    // Three letters of "key" and eight X make 11 characters. mkstemp fills in only the last six X,
    // so two stay as they are and each name starts with "keyXX".
    EXPECT_EQ(11u, base.size());
    EXPECT_EQ("keyXX", base.substr(0, 5));
    EXPECT_FALSE(a.removeOnDestroy);
    // mkstemp creates its file with mode 0600, so the functions that promise 0660 have to widen it
    // themselves.
    EXPECT_EQ(0600, modeOf(a.name));
    *a.stream << "hello";
    // Closing writes out what the stream still buffers. Before it, neither the stream's state nor
    // the file's content would tell whether the text arrived.
    a.stream->close();
    EXPECT_FALSE(a.stream->fail());
    EXPECT_EQ("hello", readText(a.name));
}

TEST(MakeTempTest, DestructorRemovesOnlyWhenArmed) {
    const TempDir dir;
    std::string kept, removed;
    {
        // Both objects end with the inner block, so their names are copied out first and the
        // checks run after both destructors.
        MakeTemp keep(dir / "keyXXXXXXXX");
        kept = keep.name;
        MakeTemp drop(dir / "registryXXXXXXXX");
        removed = drop.name;
        drop.removeOnDestroy = true;
    }
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(removed));
}

TEST(MakeTempTest, FailureNamesThePattern) {
    const TempDir dir;
    // The parent directory does not exist, so mkstemp fails with ENOENT. The message shows the
    // pattern with its X unreplaced, as no file name was ever made.
    const fs::path pattern = dir / "missing" / "keyXXXXXXXX";
    try {
        MakeTemp temp(pattern);
        ADD_FAILURE();
    } catch (const FilesystemError& e) {
        EXPECT_EQ("mkstemp failed: " + pattern.string() + ": No such file or directory", e.what());
    }
}

TEST(ReplaceFileTest, ReplacesTheTargetWithMode0660) {
    const TempDir dir;
    const fs::path target = dir / "registry.xml";
    // The old file is narrowed to 0600 before the call, so a result of 0660 shows that the mode
    // comes from the new file and is not taken over from the old one.
    writeText(target, "old");
    ::chmod(target.c_str(), 0600);
    replaceFile(target, "new content", "registryXXXXXXXX");
    EXPECT_EQ("new content", readText(target));
    EXPECT_EQ(0660, modeOf(target));
    EXPECT_EQ(std::vector<std::string>{"registry.xml"}, entries(dir.path()));
}

TEST(ReplaceFileTest, ReadOnlyDirectoryFailsBeforeTheTargetIsTouched) {
    const TempDir dir;
    const fs::path target = dir / "registry.xml";
    writeText(target, "old");
    // Removing write permission would not stop a test run as root, but the immutable attribute
    // does.
    if (!testing::setImmutable(dir.path(), true)) GTEST_SKIP() << "no immutable attribute here";
    try {
        replaceFile(target, "new", "registryXXXXXXXX");
        ADD_FAILURE();
    } catch (const FilesystemError& e) {
        EXPECT_EQ("mkstemp failed", e.getOperation());
        EXPECT_EQ((dir / "registryXXXXXXXX").string(), e.getPath());
    }
    // Cleared before the checks, since nothing in an immutable directory can be removed.
    testing::setImmutable(dir.path(), false);
    EXPECT_EQ("old", readText(target));
}

TEST(ReplaceFileTest, FailedWriteRemovesTheTemporaryAndKeepsTheTarget) {
    const TempDir dir;
    const fs::path target = dir / "registry.xml";
    writeText(target, "old");
    // The content is far larger than the limit, so writing fails with EFBIG partway through the
    // temporary file, before any rename. The callback returns 1 when nothing was thrown and 2 when
    // the error had the wrong details.
    const int status = withFileSizeLimit(4096, [&] {
        try {
            replaceFile(target, std::string(100000, 'x'), "registryXXXXXXXX");
            return 1;
        } catch (const FilesystemError& e) {
            // The error names the temporary file, not the target. Its last six characters are
            // random, so only the part up to "registryXX" can be compared.
            const std::string prefix = (dir / "registryXX").string();
            // The reason is kept: the service logs it.
            const bool ok = e.getOperation() == "Cannot write" && e.getErrorNumber() == EFBIG &&
                            e.getPath().compare(0, prefix.size(), prefix) == 0 &&
                            e.what() == "Cannot write: " + e.getPath() + ": File too large";
            return ok ? 0 : 2;
        }
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ("old", readText(target));
    EXPECT_EQ(std::vector<std::string>{"registry.xml"}, entries(dir.path()));
}

TEST(ReplaceFileTest, FailedRenameRemovesTheTemporary) {
    const TempDir dir;
    const fs::path target = dir / "registry.xml";
    // A file cannot be renamed over a directory, so this failure comes after the temporary file
    // was written in full and tests the cleanup at that later point.
    fs::create_directories(target / "occupied");
    try {
        replaceFile(target, "new", "registryXXXXXXXX");
        ADD_FAILURE();
    } catch (const FilesystemError& e) {
        EXPECT_EQ("Cannot replace file: " + target.string() + ": Is a directory", e.what());
    }
    EXPECT_EQ(std::vector<std::string>{"registry.xml"}, entries(dir.path()));
}

TEST(CreateUniqueFileTest, StoresTheTextUnderAKeyName) {
    const TempDir dir;
    const std::string name = createUniqueFile(dir / "keyXXXXXXXX", "<key/>");
    EXPECT_EQ(dir.path(), fs::path(name).parent_path());
    EXPECT_EQ("keyXX", fs::path(name).filename().string().substr(0, 5));
    EXPECT_EQ("<key/>", readText(name));
    EXPECT_EQ(0660, modeOf(name));
}

TEST(CreateUniqueFileTest, AFailedWriteLeavesAShortFileForTheReadBack) {
    const TempDir dir;
    const int status = withFileSizeLimit(4096, [&] {
        // No exception is expected here: the name comes back although the write failed, and only
        // the length read back reveals it.
        const std::string name = createUniqueFile(dir / "keyXXXXXXXX", std::string(100000, 'k'));
        return readText(name).size() < 100000 ? 0 : 1;
    });
    EXPECT_EQ(0, status);
    ASSERT_EQ(1u, entries(dir.path()).size());
}

TEST(WriteFileInPlaceTest, WritesAndTruncates) {
    const TempDir dir;
    const fs::path file = dir / "0001.ABCD";
    // The old text is longer than the new one on purpose. Without truncation the file would read
    // "inst-1 longer old content".
    writeText(file, "a much longer old content");
    writeFileInPlace(file, "inst-1");
    EXPECT_EQ("inst-1", readText(file));
    EXPECT_EQ(0660, modeOf(file));
}

TEST(WriteFileInPlaceTest, FailuresAsTheStreamReportsThem) {
    const TempDir dir;
    fs::create_directory(dir / "taken");
    // A directory cannot be opened for writing, which reaches the open failure and its different
    // exception type.
    EXPECT_THROW(writeFileInPlace(dir / "taken", "x"), std::ios_base::failure);

    const fs::path file = dir / "big";
    const int status = withFileSizeLimit(4096, [&] {
        try {
            writeFileInPlace(file, std::string(100000, 'i'));
            return 1;
        } catch (const FilesystemError& e) {
            // The message ends at the path, with no system reason after it, unlike the one from
            // replaceFile.
            return e.what() == "Cannot write: " + file.string() ? 0 : 2;
        }
    });
    EXPECT_EQ(0, status);
}

TEST(MoveToBackupTest, MovesTheFileUnderAUniqueName) {
    const TempDir dir;
    fs::create_directory(dir / "keys");
    fs::create_directory(dir / "backup");
    writeText(dir / "keys" / "keyXXabcdef", "doc");
    const BackupMove move = moveToBackup(dir / "keys" / "keyXXabcdef", dir / "backup");
    EXPECT_TRUE(move.moved);
    const std::string& name = move.name;
    EXPECT_EQ("keyXX", name.substr(0, 5));
    EXPECT_EQ("doc", readText(dir / "backup" / name));
    EXPECT_EQ(0660, modeOf(dir / "backup" / name));
    EXPECT_TRUE(entries(dir / "keys").empty());

    // With no source the rename fails, yet the placeholder stays in the backup directory. Its
    // emptiness alone proves nothing, as a real backup may be empty too, so callers have to look
    // at `moved`.
    const BackupMove missing = moveToBackup(dir / "keys" / "gone", dir / "backup");
    EXPECT_FALSE(missing.moved);
    EXPECT_EQ("", readText(dir / "backup" / missing.name));
}

TEST(ReadFileTest, ContentEmptyFileAndMissingFile) {
    const TempDir dir;
    // The explicit length keeps the NUL inside the text; without it the string would end after
    // "a".
    std::string binary("a\0b\xff", 4);
    writeText(dir / "bin", binary);
    EXPECT_EQ(binary, readFile((dir / "bin").string()));
    writeText(dir / "empty", "");
    EXPECT_EQ("", readFile((dir / "empty").string()));
    try {
        readFile((dir / "missing").string());
        ADD_FAILURE();
    } catch (const FilesystemError& e) {
        EXPECT_EQ("Cannot open file: " + (dir / "missing").string(), e.what());
    }
}

TEST(IsRegularTest, FollowsLinksAndReportsErrorsAsFalse) {
    const TempDir dir;
    writeText(dir / "file", "x");
    fs::create_directory(dir / "dir");
    fs::create_symlink(dir / "file", dir / "link");
    // The link's target comes first and the link itself second. Following this one ends at a
    // missing file, so it counts the same as a missing path.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_TRUE(isRegular(dir / "file"));
    EXPECT_TRUE(isRegular(dir / "link"));
    EXPECT_FALSE(isRegular(dir / "dir"));
    EXPECT_FALSE(isRegular(dir / "dangling"));
    EXPECT_FALSE(isRegular(dir / "missing"));
}

// The size fstat gave is a hint: a file that grew or shrank since is still read to its end, and
// a limit still shows that the file is over it.
TEST(ReadDescriptorTest, ReadsToTheEndWhateverSizeWasExpected) {
    TempDir dir;
    const fs::path file = dir.path() / "text";
    writeText(file, "0123456789");
    // Each call opens the file afresh and so starts at offset 0. The error starts at -1, so
    // finding 0 proves that readDescriptor stored it.
    const auto read = [&](std::size_t limit, std::size_t expected) {
        const FdCloser fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
        int error = -1;
        const std::string text = readDescriptor(fd.fd, limit, &error, expected);
        EXPECT_EQ(0, error);
        return text;
    };
    // The file has 10 bytes: 4 and 9 stand for one that grew, 11 and 30 for one that shrank, and 0
    // gives no size. With 9 the buffer of 9 + 1 bytes is filled completely, which must not be
    // taken for the end.
    for (const std::size_t expected : {10, 4, 30, 0, 9, 11})
        EXPECT_EQ("0123456789", read(0, expected)) << expected;
    // A file exactly as long as the limit is not over it and comes back whole.
    EXPECT_EQ("0123456789", read(10, 10));
    // A result longer than 6 is how the caller learns that the limit was passed. When the expected
    // size is also 6, stopping at 6 bytes would make the file look as if it fitted.
    EXPECT_LT(6u, read(6, 4).size());
    EXPECT_LT(6u, read(6, 6).size());
}

}  // namespace
}  // namespace key
}  // namespace velmora
