/*
 * Tests KUtils::DirectoryScanner on a fresh temporary tree for each test: the fixture creates
 * files, scans for the name "scry.php" and collects both the reported paths and every error text
 * passed to the callback. The tests check result order, recursive and flat scans, symlink
 * handling, failure on a missing root, skipping of an unreadable directory, and that a second scan
 * replaces the earlier list. Each test builds its own tree under root_, and TearDown removes that
 * tree again.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/kutils.h"

namespace fs = std::filesystem;

namespace {

class DirectoryScannerTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/scanner_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The locked directory from one test has no permissions, and remove_all could not delete
        // its contents without this. The error_code overloads keep teardown from throwing when
        // that directory, or the whole root, does not exist.
        fs::permissions(root_ / "locked", fs::perms::owner_all, ignored);
        fs::remove_all(root_, ignored);
    }
    void touch(const fs::path& relative) {
        fs::create_directories((root_ / relative).parent_path());
        // Parent directories are created first, and each file gets a short PHP opening so it is
        // not empty.
        std::ofstream(root_ / relative) << "<?php\n";
    }
    // Builds the absolute path string the scanner is expected to report for a path given relative
    // to the root.
    std::string at(const char* relative) const { return (root_ / relative).string(); }

    struct Result {
        bool ok;
        std::vector<std::string> paths;
        std::vector<std::string> errors;
    };
    // The error callback captures result by reference, so the scanner must not call it after this
    // function returns. The paths are copied only after scan has finished.
    Result scan(const fs::path& root, bool recursive) {
        Result result;
        KUtils::DirectoryScanner scanner(root.string(),
                                         [&](const std::string& error) { result.errors.push_back(error); });
        result.ok = scanner.scan("scry.php", recursive);
        result.paths = scanner.paths();
        return result;
    }

    fs::path root_;
};

TEST_F(DirectoryScannerTest, FindsFilesOfTheNameInSortedDepthFirstOrder) {
    touch("scry.php");
    touch("b/scry.php");
    touch("b/inner/scry.php");
    touch("a/scry.php");
    touch("a/other.php");
    touch("c/notscry.php");
    fs::create_directories(root_ / "d" / "scry.php");  // a directory of that name is no file
    const Result result = scan(root_, true);
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.errors.empty());
    // The expected order puts the root's own file first, then the subdirectories by name. Each
    // directory's file comes before its nested directories, as with b/scry.php before
    // b/inner/scry.php.
    EXPECT_EQ(result.paths, (std::vector<std::string>{at("scry.php"), at("a/scry.php"), at("b/scry.php"),
                                                      at("b/inner/scry.php")}));
}

TEST_F(DirectoryScannerTest, NonRecursiveScanStaysInTheRoot) {
    touch("scry.php");
    touch("a/scry.php");
    const Result result = scan(root_, false);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.paths, std::vector<std::string>{at("scry.php")});
}

TEST_F(DirectoryScannerTest, FollowsFileLinksButNotDirectoryLinks) {
    touch("real/scry.php");
    fs::create_directory_symlink(root_ / "real", root_ / "loop");
    fs::create_directory_symlink(root_, root_ / "real" / "up");  // would walk forever
    fs::create_directories(root_ / "linked");
    fs::create_symlink(root_ / "real" / "scry.php", root_ / "linked" / "scry.php");
    const Result result = scan(root_, true);
    EXPECT_TRUE(result.ok);
    // The directory links loop and up are not entered, so real/scry.php appears once. The file
    // link linked/scry.php is reported under the link's own path.
    EXPECT_EQ(result.paths, (std::vector<std::string>{at("linked/scry.php"), at("real/scry.php")}));
}

TEST_F(DirectoryScannerTest, MissingRootFailsAndIsReported) {
    const Result result = scan(root_ / "missing", true);
    EXPECT_FALSE(result.ok);
    ASSERT_EQ(result.errors.size(), 1u);
    // The one error text must contain the missing path itself.
    EXPECT_NE(result.errors[0].find((root_ / "missing").string()), std::string::npos) << result.errors[0];
    EXPECT_TRUE(result.paths.empty());
}

TEST_F(DirectoryScannerTest, UnreadableSubdirectoryIsReportedAndSkipped) {
    touch("locked/scry.php");
    touch("open/scry.php");
    // The root gets read and execute for others so the lowered child can still enter it, while
    // locked gets no permissions at all.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root_ / "locked", fs::perms::none);
    // Root reads every directory: scan as an unprivileged user in a child process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit status 2 marks a failed privilege drop, 1 a wrong result and 0 success. The child
        // leaves through _exit, so only the parent reports through gtest.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        const Result result = scan(root_, true);
        const bool expected = result.ok && result.paths == std::vector<std::string>{at("open/scry.php")} &&
                              result.errors.size() == 1 &&
                              result.errors[0].find("locked") != std::string::npos;
        _exit(expected ? 0 : 1);
    }
    int status = 0;
    // The test fails unless the child ran to a normal exit with status 0.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DirectoryScannerTest, EachScanStartsANewList) {
    touch("scry.php");
    // A null callback is accepted here, because this test looks only at the path list. Two scans
    // leaving one path show that scan clears the list instead of appending to it.
    KUtils::DirectoryScanner scanner(root_.string(), nullptr);
    ASSERT_TRUE(scanner.scan("scry.php", true));
    ASSERT_TRUE(scanner.scan("scry.php", true));
    EXPECT_EQ(scanner.paths().size(), 1u);
}

}  // namespace
