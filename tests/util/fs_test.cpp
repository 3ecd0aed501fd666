// File-system helpers: path joining, folder modes, deleting, copying and renaming.
#include "util/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/util_fixtures.h"

namespace {

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  // umask returns the previous mask, and the destructor puts it back. The mask is process-wide for
  // as long as the object lives.
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// Runs the body with standard output captured and returns what it printed.
std::string Printed(const std::function<void()>& body) {
  // Only standard output is captured; anything on standard error passes through.
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

int CountOf(const std::string& text, const std::string& piece) {
  int count = 0;
  // Each search restarts one character past the last match, so overlapping matches count: "aaa"
  // holds "aa" twice.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

void MakeFolder(const std::string& path, mode_t mode = 0755) {
  // mkdir's mode is reduced by the umask, so chmod sets the exact mode afterwards. In a void
  // helper, ASSERT only returns from the helper, and the test goes on.
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void MakeLink(const std::string& target, const std::string& link) {
  // symlink stores the target text as given, and the target need not exist, so this also makes
  // dangling and relative links.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

TEST(PathText, JoinAndAppendInsertOneSlashOnlyWhereMissing) {
  struct Case {
    const char* name;
    std::string got;
    const char* expected;
  };
  // AppendPathPart changes its argument in place, so its result is built before the table.
  std::string appended = "a//";
  AppendPathPart(appended, "b");
  // A slash is added only when the text so far does not end in one. Doubled slashes stay: "a//"
  // plus "b" gives "a//b".
  const Case cases[] = {
      {"base ending in slash", JoinPath("/opt/", "x"), "/opt/x"},
      {"base without slash", JoinPath("/opt", "x"), "/opt/x"},
      {"root", JoinPath("/", "x"), "/x"},
      {"part ending in slash", JoinPath("/a", "b/", "c"), "/a/b/c"},
      {"only the last character counts", appended, "a//b"},
      {"three parts", JoinPath("m", "Vantorel-gu-12-complete", "bin", "java"), "m/Vantorel-gu-12-complete/bin/java"},
      {"five parts", JoinPath("/r", "a", "b", "c", "d", "e"), "/r/a/b/c/d/e"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(PathText, AbsoluteStartsWithAndLastIndexOf) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(AbsolutePath("/usr/bin/x"), "/usr/bin/x");
  // A relative path gets the working folder in front of it, joined the same way as JoinPath.
  EXPECT_EQ(AbsolutePath("wrapper.bin"), JoinPath(cwd, "wrapper.bin"));

  // The first argument is the prefix and the second the text to search, so an empty prefix matches
  // anything.
  EXPECT_TRUE(StartsWith("", "anything"));
  EXPECT_TRUE(StartsWith("", ""));
  EXPECT_TRUE(StartsWith("/S", "/S"));
  EXPECT_TRUE(StartsWith("Vantorel-", "Vantorel-gu-1"));
  EXPECT_FALSE(StartsWith("Vantorel-gu", "Vantorel-"));
  EXPECT_FALSE(StartsWith("b", "ab"));

  // The result is the position of the last match, or -1 when there is none or the text is empty.
  EXPECT_EQ(LastIndexOf("a/b/c", '/'), 3);
  EXPECT_EQ(LastIndexOf("abc", '/'), -1);
  EXPECT_EQ(LastIndexOf("", '/'), -1);
  EXPECT_EQ(LastIndexOf("/", '/'), 0);
}

TEST(FileExists, FilesAndFoldersCountMissingPathsDoNot) {
  UtilTempFolder dir;
  UtilWriteFile(dir / "f", "x");
  // A pipe with no writer would block anyone opening it for reading, so FileExists must answer
  // without opening the path.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  struct Case {
    std::string path;
    bool expected;
  };
  // A named pipe without a writer must not block the check.
  const Case cases[] = {{dir.path(), true}, {dir / "f", true}, {dir / "pipe", true}, {dir / "missing", false}};
  for (const Case& c : cases) {
    bool result = false;
    // Either way, one log line names the path.
    std::string printed = Printed([&] { result = FileExists(c.path); });
    EXPECT_EQ(result, c.expected) << c.path;
    std::string line = c.expected ? "[Utils] File exists: " : "[Utils] File does NOT exist: ";
    EXPECT_TRUE(Contains(printed, line + c.path + "\n")) << printed;
  }
}

TEST(EnsureFolder, NewFoldersAreExactly0755WhateverTheUmask) {
  UtilTempFolder dir;
  // The masks are octal, but to_string writes them in decimal (0077 becomes "new-63"); the names
  // only need to differ. A mode of exactly 0755 even under 0777 and 0 shows that EnsureFolder sets
  // the mode after mkdir, which the "[ChMod] Executing " line also shows.
  for (mode_t mask : {0077, 0022, 0777, 0}) {
    ScopedUmask scoped(mask);
    std::string path = dir / ("new-" + std::to_string(mask));
    int result = 0;
    std::string printed = Printed([&] { result = EnsureFolder(path); });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(UtilIsFolder(path));
    EXPECT_EQ(UtilModeOf(path), 0755) << "umask " << mask;
    EXPECT_TRUE(Contains(printed, "[ChMod] Executing ")) << printed;
  }
}

TEST(EnsureFolder, ExistingFoldersAndFailures) {
  UtilTempFolder dir;
  MakeFolder(dir / "kept", 0700);
  UtilWriteFile(dir / "file", "x");
  struct Case {
    const char* name;
    std::string path;
    int expected;
  };
  // An existing folder gives 0 and keeps its mode. Missing parents are not created, and a file in
  // the way also gives -1.
  const Case cases[] = {
      {"existing folder", dir / "kept", 0},
      {"missing parent", dir / "missing/child", -1},
      {"a file is in the way", dir / "file", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting at 99 makes an unassigned result fail both expected values.
    int result = 99;
    Printed([&] { result = EnsureFolder(c.path); });
    EXPECT_EQ(result, c.expected);
  }
  EXPECT_EQ(UtilModeOf(dir / "kept"), 0700) << "an existing folder keeps its mode";
  EXPECT_FALSE(UtilExists(dir / "missing"));
}

TEST(SetTreeMode755, ChangesEverythingBelowButNeverThroughLinks) {
  UtilTempFolder outside;
  UtilWriteFile(outside / "secret", "s");
  ASSERT_EQ(chmod((outside / "secret").c_str(), 0600), 0);
  MakeFolder(outside / "other", 0700);

  UtilTempFolder tree;
  ASSERT_EQ(chmod(tree.path().c_str(), 0700), 0);
  UtilWriteFile(tree / "file", "f");
  ASSERT_EQ(chmod((tree / "file").c_str(), 0600), 0);
  MakeFolder(tree / "sub", 0700);
  UtilWriteFile(tree / "sub/.hidden", "h");
  ASSERT_EQ(chmod((tree / "sub/.hidden").c_str(), 0400), 0);
  // A mode-0 folder cannot be listed until it gets rights again, so the walk must change a
  // folder's mode before going into it for "inner" to reach 0755.
  MakeFolder(tree / "sub/closed", 0);
  UtilWriteFile(tree / "sub/closed/inner", "i");
  MakeLink(outside / "secret", tree / "link-to-file");
  MakeLink(outside / "other", tree / "sub/link-to-folder");

  int result = 1;
  std::string printed = Printed([&] { result = SetTreeMode755(tree.path()); });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(Contains(printed, "[ChMod] Executing ")) << printed;
  EXPECT_TRUE(Contains(printed, tree.path())) << printed;
  // The empty name checks the tree's root folder itself.
  for (const char* name : {"", "file", "sub", "sub/.hidden", "sub/closed", "sub/closed/inner"}) {
    EXPECT_EQ(UtilModeOf(tree / name), 0755) << name;
  }
  // The link targets outside the tree keep their own modes, so a link's target is never chmodded.
  EXPECT_EQ(UtilModeOf(outside / "secret"), 0600) << "a link beneath was followed";
  EXPECT_EQ(UtilModeOf(outside / "other"), 0700) << "a link beneath was followed";
}

TEST(SetMode755, SetsOnePathAndReportsFailure) {
  UtilTempFolder dir;
  UtilWriteFile(dir / "f", "x");
  ASSERT_EQ(chmod((dir / "f").c_str(), 0600), 0);
  EXPECT_EQ(SetMode755(dir / "f"), 0);
  EXPECT_EQ(UtilModeOf(dir / "f"), 0755);
  int result = 0;
  std::string printed = Printed([&] { result = SetMode755(dir / "missing"); });
  // Failure gives a nonzero result and one log line naming the path.
  EXPECT_NE(result, 0);
  EXPECT_TRUE(Contains(printed, "[ChMod] Unable to set 755 for " + (dir / "missing") + "\n")) << printed;
}

// The cases show which names are removed. A name of exactly two characters starting with a dot,
// such as ".a", is kept, together with the folders holding it. Longer dot names go. Links are
// removed without reaching their targets.
TEST(DeleteFolder, RemovesTreesButKeepsDotPairsAndNeverFollowsLinks) {
  UtilTempFolder other;
  UtilWriteFile(other / "precious", "keep me");
  MakeFolder(other / "deep");
  UtilWriteFile(other / "deep/also", "keep me too");

  struct Case {
    const char* name;
    std::function<void(const std::string&)> arrange;  // fills the folder to delete
    std::vector<std::string> survivors;               // paths below the folder that stay
  };
  const Case cases[] = {
      {"plain tree",
       [](const std::string& d) {
         UtilWriteFile(d + "/a", "1");
         MakeFolder(d + "/sub");
         MakeFolder(d + "/sub/deeper");
         UtilWriteFile(d + "/sub/deeper/b", "2");
         // Three-character names starting with a dot, such as ".abc" and "..x", are deleted like
         // any other file.
         UtilWriteFile(d + "/.abc", "three-character dot names go");
         UtilWriteFile(d + "/..x", "so does this");
       },
       {}},
      {"two-character dot name is kept, and its folders with it",
       [](const std::string& d) {
         UtilWriteFile(d + "/gone", "1");
         MakeFolder(d + "/sub");
         // Because ".a" stays, "sub" and the victim folder are not empty and survive, yet the
         // result is still 0.
         UtilWriteFile(d + "/sub/.a", "kept");
         UtilWriteFile(d + "/sub/gone-too", "2");
       },
       {"", "/sub", "/sub/.a"}},
      {"links to a folder and a file are removed, not followed",
       [&other](const std::string& d) {
         MakeLink(other.path(), d + "/folder-link");
         MakeLink(other / "precious", d + "/file-link");
         // A dangling link pointing back inside the victim must be removable too.
         MakeLink(d + "/nowhere", d + "/dangling");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh parent for each case keeps the cases' leftovers apart.
    UtilTempFolder parent;
    std::string target = parent / "victim";
    MakeFolder(target);
    c.arrange(target);
    int result = 1;
    Printed([&] { result = DeleteFolder(target); });
    EXPECT_EQ(result, 0);
    // An empty survivor list means the victim folder itself must be gone.
    if (c.survivors.empty()) {
      EXPECT_FALSE(UtilExists(target));
    }
    for (const std::string& s : c.survivors) EXPECT_TRUE(UtilExists(target + s)) << s;
    // This applies only where "sub" survives: the file next to the kept dot name must still be
    // gone.
    if (UtilIsFolder(target + "/sub")) {
      EXPECT_FALSE(UtilExists(target + "/sub/gone-too"));
    }
  }
  // Files reachable through the removed links keep their contents.
  EXPECT_EQ(UtilReadFile(other / "precious"), "keep me");
  EXPECT_EQ(UtilReadFile(other / "deep/also"), "keep me too");
}

TEST(DeleteFolder, LogsEachEntryWithItsPath) {
  UtilTempFolder parent;
  std::string target = parent / "victim";
  MakeFolder(target);
  MakeFolder(target + "/sub");
  UtilWriteFile(target + "/sub/f", "x");
  std::string printed = Printed([&] { DeleteFolder(target); });
  EXPECT_TRUE(Contains(printed, "Deleting DIR " + target + "/sub\n")) << printed;
  EXPECT_TRUE(Contains(printed, "Deleting FILE " + target + "/sub/f\n")) << printed;
}

TEST(DeleteFolder, RefusesWhatIsNotAFolder) {
  UtilTempFolder other;
  UtilWriteFile(other / "precious", "keep me");
  UtilTempFolder dir;
  UtilWriteFile(dir / "file", "x");
  MakeLink(other.path(), dir / "link");
  // A link to a folder is refused like a file, with 1 and the same message; its target stays
  // untouched.
  for (const std::string& path : {dir / "missing", dir / "file", dir / "link"}) {
    SCOPED_TRACE(path);
    int result = 0;
    std::string printed = Printed([&] { result = DeleteFolder(path); });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(Contains(printed, "[DeleteFolder] Deleting from '" + path + "' is NULL\n")) << printed;
  }
  EXPECT_TRUE(UtilExists(dir / "file"));
  EXPECT_EQ(UtilReadFile(other / "precious"), "keep me");
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // Adding i/251 shifts the byte sequence every 251 bytes, so a shifted or repeated block would
  // not compare equal. For example, byte 251 is (1757 + 1) & 0xFF = 222.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

TEST(CopyFile, CopiesEveryBlockAndGivesTheDefaultMode) {
  // With umask 022 fixed, the expected 0644 does not depend on the environment. The source's 0700
  // shows that the mode is not copied.
  ScopedUmask scoped(022);
  UtilTempFolder dir;
  // Sizes around the block size: short, exact, one over, several blocks.
  for (size_t size : {size_t{0}, size_t{1}, kCopyBlockSize - 1, kCopyBlockSize, kCopyBlockSize + 1,
                      3 * kCopyBlockSize + 17}) {
    SCOPED_TRACE(size);
    std::string source = dir / ("src-" + std::to_string(size));
    std::string copy = dir / ("copy-" + std::to_string(size));
    UtilWriteFile(source, Pattern(size));
    ASSERT_EQ(chmod(source.c_str(), 0700), 0);
    int result = 1;
    std::string printed = Printed([&] { result = CopyFile(source, copy); });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(Contains(printed, "[Extractor] Copying FILE " + copy + "\n"));
    EXPECT_EQ(UtilReadFile(copy), Pattern(size));
    EXPECT_EQ(UtilModeOf(copy), 0644);
  }
}

TEST(CopyFile, ReportsFilesItCannotOpenOrWrite) {
  UtilTempFolder dir;
  UtilWriteFile(dir / "src", Pattern(1000));
  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    std::string message;
  };
  // /dev/full opens fine but every write fails, which exercises the write error path.
  const Case cases[] = {
      {"missing source", dir / "missing", dir / "out1",
       "[Extractor] *************************** Unable to open source file for copy " + (dir / "missing")},
      {"destination folder missing", dir / "src", dir / "no/out2",
       "[Extractor] *************************** Unable to open destination file for copy " + (dir / "no/out2")},
      {"device full", dir / "src", "/dev/full", "[Extractor] *************************** Failed to write /dev/full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int result = 0;
    std::string printed = Printed([&] { result = CopyFile(c.source, c.destination); });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(Contains(printed, c.message + "\n")) << printed;
  }
  // The source is opened before the destination, so a missing source creates no empty output file.
  EXPECT_FALSE(UtilExists(dir / "out1"));
}

// Links are followed and their contents copied as real files and folders. ".x" is not copied. New
// folders get 0755.
TEST(CopyFolder, CopiesTheTreeFollowingLinks) {
  UtilTempFolder outside;
  UtilWriteFile(outside / "linked-file", "through a link");
  MakeFolder(outside / "linked-folder");
  UtilWriteFile(outside / "linked-folder/inside", "in a linked folder");

  UtilTempFolder source;
  UtilWriteFile(source / "big", Pattern(2 * kCopyBlockSize + 5));
  UtilWriteFile(source / "empty", "");
  MakeFolder(source / "a");
  MakeFolder(source / "a/b");
  UtilWriteFile(source / "a/b/c", "nested");
  UtilWriteFile(source / ".x", "skipped by the walk");
  MakeLink(outside / "linked-file", source / "file-link");
  MakeLink(outside / "linked-folder", source / "a/folder-link");
  UtilTempFolder target;

  int result = 1;
  std::string printed = Printed([&] { result = CopyFolder(source.path(), target.path()); });
  ASSERT_EQ(result, 0) << printed;
  EXPECT_EQ(UtilReadFile(target / "big"), Pattern(2 * kCopyBlockSize + 5));
  EXPECT_EQ(UtilReadFile(target / "empty"), "");
  EXPECT_EQ(UtilReadFile(target / "a/b/c"), "nested");
  EXPECT_EQ(UtilModeOf(target / "a/b"), 0755);
  EXPECT_FALSE(UtilExists(target / ".x"));
  // Links are followed: the copy holds real files and folders.
  EXPECT_EQ(UtilReadFile(target / "file-link"), "through a link");
  EXPECT_TRUE(UtilIsFolder(target / "a/folder-link"));
  EXPECT_EQ(UtilReadFile(target / "a/folder-link/inside"), "in a linked folder");
  EXPECT_TRUE(Contains(printed, "[CopyFolder] Copying DIR " + (target / "a/b") + "\n")) << printed;
  EXPECT_TRUE(Contains(printed, "[CopyFolder] Copying FILE " + (target / "a/b/c") + "\n")) << printed;
}

// "sub/up" and "self" both lead to the source root, which is already being copied. Each is skipped
// with one message, and the copy still returns 0.
TEST(CopyFolder, ALinkBackUpTheTreeIsSkippedNotCopiedForever) {
  UtilTempFolder source;
  MakeFolder(source / "sub");
  UtilWriteFile(source / "sub/f", "x");
  MakeLink("..", source / "sub/up");
  MakeLink(source.path(), source / "self");
  UtilTempFolder target;
  int result = 1;
  std::string printed = Printed([&] { result = CopyFolder(source.path(), target.path()); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(UtilReadFile(target / "sub/f"), "x");
  EXPECT_FALSE(UtilExists(target / "sub/up"));
  EXPECT_FALSE(UtilExists(target / "self"));
  EXPECT_EQ(CountOf(printed, "leads back to a folder being copied"), 2) << printed;
}

TEST(CopyFolder, StopsAtTheFirstFailureAndReportsIt) {
  struct Case {
    const char* name;
    std::function<void(const UtilTempFolder& source, const UtilTempFolder& target)> arrange;
    // {S} and {T} stand for the source and target paths and are filled in once the folders exist.
    std::string message;  // below the source or target, see the case
  };
  const Case cases[] = {
      {"target file cannot be created",
       [](const UtilTempFolder& s, const UtilTempFolder& t) {
         UtilWriteFile(s / "blocked", "data");
         // A folder where the target file goes makes opening the destination fail.
         MakeFolder(t / "blocked");
       },
       "[CopyFolder] *************************** Unable to open destination file for copy {T}/blocked\n"},
      {"write fails half-way",
       [](const UtilTempFolder& s, const UtilTempFolder& t) {
         UtilWriteFile(s / "full", Pattern(kCopyBlockSize + 10));
         // The destination link opens /dev/full, so the first write of the block fails.
         MakeLink("/dev/full", t / "full");
       },
       "[CopyFolder] *************************** Failed to write {T}/full\n"},
      {"target folder cannot be created",
       [](const UtilTempFolder& s, const UtilTempFolder& t) {
         MakeFolder(s / "sub");
         UtilWriteFile(s / "sub/f", "x");
         // A file where the target folder goes makes creating that folder fail.
         UtilWriteFile(t / "sub", "a file where the folder goes");
       },
       "[CopyFolder] *************************** Failed to copy {S}/sub to {T}/sub (could not create target "
       "folder)\n"},
      {"failure deep down is passed up",
       [](const UtilTempFolder& s, const UtilTempFolder& t) {
         MakeFolder(s / "sub");
         UtilWriteFile(s / "sub/f", "x");
         MakeFolder(t / "sub");
         // The failure at sub/f is reported one level up, as a failed copy of "sub".
         MakeFolder(t / "sub/f");
       },
       "[CopyFolder] *************************** Failed to copy {S}/sub to {T}/sub\n"},
      {"source file unreadable",
       [](const UtilTempFolder& s, const UtilTempFolder&) { MakeLink(s / "nowhere", s / "dangling"); },
       "[CopyFolder] *************************** Unable to open source file for copy {S}/dangling\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UtilTempFolder source;
    UtilTempFolder target;
    c.arrange(source, target);
    std::string message = c.message;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{S}", source.path()}, {"{T}", target.path()}}) {
      // Every occurrence is replaced, because the loop searches again from the start after each
      // replacement.
      for (size_t at; (at = message.find(key)) != std::string::npos;) message.replace(at, key.size(), value);
    }
    int result = 0;
    std::string printed = Printed([&] { result = CopyFolder(source.path(), target.path()); });
    EXPECT_NE(result, 0);
    EXPECT_TRUE(Contains(printed, message)) << printed;
  }
}

// A failure stops the walk without removing what was already copied. The walk order is read from
// the log, not assumed alphabetical.
TEST(CopyFolder, EntriesCopiedBeforeAFailureStay) {
  UtilTempFolder source;
  UtilTempFolder target;
  for (char name = 'a'; name <= 'e'; ++name) UtilWriteFile(source / std::string(1, name), std::string(3, name));
  MakeFolder(target / "c");
  int result = 0;
  std::string printed = Printed([&] { result = CopyFolder(source.path(), target.path()); });
  EXPECT_EQ(result, 1);
  // Every file the walk reached before "c" was copied in full; none after it was.
  size_t stop = printed.find("Copying FILE " + (target / "c") + "\n");
  ASSERT_NE(stop, std::string::npos);
  for (char name = 'a'; name <= 'e'; ++name) {
    std::string file = target / std::string(1, name);
    if (name == 'c') continue;
    // find returns npos for a file that was never reached, and npos is never below stop, so such a
    // file counts as not reached.
    bool reached = printed.find("Copying FILE " + file + "\n") < stop;
    EXPECT_EQ(UtilExists(file), reached) << file;
    if (reached) {
      EXPECT_EQ(UtilReadFile(file), std::string(3, name));
    }
  }
  // A missing source folder gives 1.
  EXPECT_EQ(CopyFolder(source / "missing", target.path()), 1);
}

TEST(Rename, MovesIntoPlaceReplacingWhatIsThere) {
  struct Case {
    const char* name;
    bool targetExists;
  };
  // When the target exists, it is deleted first and logged; then the rename runs and logs the
  // source and the target.
  for (const Case& c : {Case{"free target", false}, Case{"existing target is deleted first", true}}) {
    SCOPED_TRACE(c.name);
    UtilTempFolder dir;
    MakeFolder(dir / "VantorelTemp-1-2-app");
    UtilWriteFile(dir / "VantorelTemp-1-2-app/new", "new");
    if (c.targetExists) {
      MakeFolder(dir / "Vantorel-gu-3-complete");
      UtilWriteFile(dir / "Vantorel-gu-3-complete/old", "old");
    }
    std::string from = dir / "VantorelTemp-1-2-app";
    std::string to = dir / "Vantorel-gu-3-complete";
    std::string printed = Printed([&] { Rename(from, to); });
    EXPECT_FALSE(UtilExists(from));
    EXPECT_EQ(UtilReadFile(to + "/new"), "new");
    EXPECT_FALSE(UtilExists(to + "/old"));
    EXPECT_TRUE(Contains(printed, "[Extractor] Working dir is '")) << printed;
    EXPECT_EQ(Contains(printed, "[Rename] The target already exists. Deleting.\n"), c.targetExists) << printed;
    EXPECT_TRUE(Contains(printed, "[Rename] File '" + from + "' renamed to '" + to + "'\n")) << printed;
    EXPECT_EQ(CountOf(printed, "[Rename] Could not rename"), 0);
  }
}

// Across file systems, rename fails with EXDEV. The log shows ten plain failures, then one
// "[FAIL]" line, then a copy into a new 0755 folder. The source stays in place.
TEST(Rename, RetriesThenCopiesAcrossFileSystems) {
  // /dev/shm is a memory file system, so a rename from there into /tmp cannot work.
  UtilTempFolder source("/dev/shm");
  UtilTempFolder dir;
  struct stat a, b;
  ASSERT_EQ(stat(source.path().c_str(), &a), 0);
  ASSERT_EQ(stat(dir.path().c_str(), &b), 0);
  // This only works with two devices; otherwise the rename would succeed and nothing here would be
  // tried.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and /tmp are on one file system here";

  std::string from = source / "VantorelTemp-1-1-app";
  MakeFolder(from);
  MakeFolder(from + "/lib");
  UtilWriteFile(from + "/lib/payload", Pattern(kCopyBlockSize + 3));
  std::string to = dir / "Vantorel-app-5-complete";
  std::string printed = Printed([&] { Rename(from, to); });

  EXPECT_EQ(UtilReadFile(to + "/lib/payload"), Pattern(kCopyBlockSize + 3));
  EXPECT_EQ(UtilModeOf(to), 0755);
  EXPECT_TRUE(UtilExists(from + "/lib/payload")) << "the source stays after a copy";
  // The number in brackets is the errno value, here 18 for EXDEV.
  std::string failed = "'" + from + "' to '" + to + "' [18]\n";  // EXDEV
  EXPECT_EQ(CountOf(printed, "[Rename] Could not rename " + failed), 10) << printed;
  EXPECT_EQ(CountOf(printed, "[Rename] [FAIL] Could not rename " + failed), 1) << printed;
  EXPECT_TRUE(Contains(printed, "[Rename] Can do no better than a copy on this filesystem\n"));
  EXPECT_TRUE(Contains(printed, "[Rename] Created folder " + to + "\n"));
  EXPECT_TRUE(Contains(printed, "[Rename] Copied " + from + " to " + to + "\n"));
}

TEST(Rename, ReportsWhenTheCopyFailsToo) {
  UtilTempFolder dir;
  std::string from = dir / "missing";
  std::string to = dir / "target";
  std::string printed = Printed([&] { Rename(from, to); });
  // A missing source fails all ten tries with ENOENT ([2]), and the copy that follows fails too.
  EXPECT_EQ(CountOf(printed, "[Rename] Could not rename '" + from + "' to '" + to + "' [2]\n"), 10) << printed;
  EXPECT_TRUE(Contains(printed, "[Rename] Copy failed too! Severe filesystem issues.\n")) << printed;
}

}  // namespace
