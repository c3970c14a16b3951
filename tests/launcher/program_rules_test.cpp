// SPDX-License-Identifier: Apache-2.0
// The Windows rules that wine cannot show: links and junctions, execution
// aliases and deduplicated files, the command-line limit, a pipe that is
// being closed. Plain tables over made-up file systems, run on any host.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "command_line.h"
#include "program_rules.h"
#include "search.h"

namespace grindlewick::windows {
namespace {

// The arguments stand for the search path, the extension list and whether
// NoDefaultCurrentDirectoryInExePath is present; nullopt means the variable is not set.
TEST(WindowsSearchRules, FromTheEnvironment) {
  // Of the four semicolons the one inside quotes belongs to its entry, so three splits give four
  // entries. The empty entry is kept at this stage and the quotes are gone.
  const SearchRules rules = search_rules(std::string("C:\\A;;\"D:\\x;y\";rel"), std::nullopt, false);
  EXPECT_EQ(rules.style, PathStyle::windows);
  EXPECT_EQ(rules.entries, (std::vector<std::string>{"C:\\A", "", "D:\\x;y", "rel"}));
  EXPECT_EQ(rules.extensions, (std::vector<std::string>{".com", ".exe", ".bat", ".cmd"}));
  EXPECT_TRUE(rules.current_directory_first);

  // NoDefaultCurrentDirectoryInExePath counts by its presence, so an empty
  // value turns the current directory off as well.
  const SearchRules told = search_rules(std::nullopt, std::string(".EXE;PY"), true);
  // An unset search path gives no entries, not one empty entry.
  EXPECT_TRUE(told.entries.empty());
  // Extensions are lowered, and a missing dot is put in front: "PY" becomes ".py".
  EXPECT_EQ(told.extensions, (std::vector<std::string>{".exe", ".py"}));
  EXPECT_FALSE(told.current_directory_first);
}

// A made-up Windows volume with links. Identity is taken as the system takes
// it without following links: the directories on the way are resolved
// through junctions and directory links, the last name is not.
class LinkedVolume final : public FileView {
 public:
  // Keys are spelled with the link's target, because candidates are resolved before the lookup. A
  // file seen as C:\Link\python.exe with C:\Link leading to "." must be entered as .\python.exe.
  std::map<std::string, std::uint64_t> files;        // full path -> file number
  // A link applies only when its key equals the candidate's whole directory, letter for letter.
  // Targets are not resolved again, so chains of links and links higher up in the path have no
  // effect.
  std::map<std::string, std::string> directory_links;  // directory -> target

  // Resolves exactly as identity() does, so a name that matches here has an identity too.
  bool matches(const std::string& candidate) const override {
    return files.count(resolve_directories(candidate)) != 0;
  }
  std::optional<FileIdentity> identity(const std::string& candidate) const override {
    const auto found = files.find(resolve_directories(candidate));
    if (found == files.end()) return std::nullopt;
    // The first two fields are constant, so two candidates are the same file exactly when their
    // file numbers are equal.
    return FileIdentity{7, 0, found->second};
  }

 private:
  // The path must contain a backslash; without one the last substr would start at npos and throw
  // std::out_of_range. The separator stays with the last name: C:\Link\python.exe splits into
  // C:\Link and \python.exe, and a link to "." makes it .\python.exe.
  std::string resolve_directories(const std::string& path) const {
    const std::size_t separator = path.find_last_of('\\');
    std::string directory = path.substr(0, separator);
    const auto link = directory_links.find(directory);
    if (link != directory_links.end()) directory = link->second;
    return directory + path.substr(separator);
  }
};

// A match through a relative directory is not an answer by itself; the absolute match that follows
// must be the same file. In the first case .\python.exe is file 2 and C:\Py\python.exe is file 1,
// so nothing is found. In the third, tools\python.exe and C:\Py\python.exe are both file 1, and
// the absolute spelling is returned.
TEST(WindowsSearchRules, LinksAndJunctionsAreComparedWithoutFollowingTheLastName) {
  struct Case {
    const char* name;
    std::map<std::string, std::uint64_t> files;
    std::map<std::string, std::string> directory_links;
    std::vector<std::string> path;
    std::optional<std::string> expected;
  };
  // The current directory is C:\Work (".").
  const std::vector<Case> cases = {
      {"a link in the current directory to the interpreter on PATH is another file",
       {{".\\python.exe", 2}, {"C:\\Py\\python.exe", 1}}, {}, {"C:\\Py"}, std::nullopt},
      {"a PATH junction that leads to the current directory reaches the same file",
       {{".\\python.exe", 1}}, {{"C:\\Link", "."}}, {"C:\\Link"}, "C:\\Link\\python.exe"},
      {"a relative entry through a junction to the PATH directory",
       {{"C:\\Py\\python.exe", 1}}, {{"tools", "C:\\Py"}}, {"tools", "C:\\Py"}, "C:\\Py\\python.exe"},
      {"a junction to another directory holds another file",
       {{".\\python.exe", 1}, {"C:\\Other\\python.exe", 3}}, {{"C:\\Link", "C:\\Other"}},
       {"C:\\Link"}, std::nullopt},
  };
  for (const Case& c : cases) {
    LinkedVolume volume;
    volume.files = c.files;
    volume.directory_links = c.directory_links;
    // With nothing set, the rules have the default extensions and try the current directory first.
    // The entries are then replaced directly, so no splitting takes part in this test.
    SearchRules rules = search_rules(std::nullopt, std::nullopt, false);
    rules.entries = c.path;
    // The answer is the candidate as the search spelled it, C:\Link\python.exe, not the name
    // behind the junction.
    EXPECT_EQ(search_executable("python", rules, volume), c.expected)
        << c.name;
  }
}

// A reparse point is not refused for its attribute alone; its tag decides. Deduplicated,
// overlay-compressed and cloud files still read as ordinary files, while links, aliases, sockets
// and the subsystem's special files do not.
TEST(WindowsFileStatus, WhatCountsAsARegularFile) {
  struct Case {
    const char* name;
    // In order: whether the file could be opened through its links, whether it is something other
    // than a device or pipe, its attributes, and its reparse tag.
    FollowedStatus status;
    bool regular;
  };
  constexpr std::uint32_t kNormal = 0x80;
  constexpr std::uint32_t kArchive = 0x20;
  constexpr std::uint32_t kTagWof = 0x80000017;
  constexpr std::uint32_t kTagCloud = 0x9000001A;
  const std::vector<Case> cases = {
      {"plain file", {true, true, kNormal, 0}, true},
      {"directory", {true, true, kAttributeDirectory, 0}, false},
      {"device or pipe", {true, false, kNormal, 0}, false},
      {"cannot be opened through its links (an execution alias)", {false, false, 0, 0}, false},
      {"deduplicated file", {true, true, kArchive | kAttributeReparsePoint, kTagDedup}, true},
      {"compressed by the overlay filter", {true, true, kAttributeReparsePoint, kTagWof}, true},
      {"cloud file", {true, true, kAttributeReparsePoint, kTagCloud}, true},
      {"execution alias seen as itself", {true, true, kAttributeReparsePoint, kTagAppExecLink}, false},
      {"link that was not followed", {true, true, kAttributeReparsePoint, kTagSymlink}, false},
      {"mount point that was not followed", {true, true, kAttributeReparsePoint, kTagMountPoint}, false},
      {"directory link", {true, true, kAttributeDirectory | kAttributeReparsePoint, kTagSymlink}, false},
      {"socket", {true, true, kAttributeReparsePoint, kTagAfUnix}, false},
      {"FIFO of the Linux subsystem", {true, true, kAttributeReparsePoint, kTagLxFifo}, false},
      {"device of the Linux subsystem", {true, true, kAttributeReparsePoint, kTagLxCharacterDevice}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(counts_as_regular(c.status), c.regular) << c.name;
}

TEST(WindowsLaunch, PathWithoutExtensionStartsTheFirstExistingVariant) {
  const std::vector<std::string> extensions{".com", ".exe", ".bat"};
  // Records the probes in order, so the test can check which names were tried and also that none
  // were.
  std::vector<std::string> asked;
  // The returned lambda copies the set, since the parameter is gone once exists_among returns. The
  // record is held by reference and collects the probes of several calls.
  auto exists_among = [&](std::set<std::string> names) {
    return [&asked, names](const std::string& candidate) {
      asked.push_back(candidate);
      return names.count(candidate) != 0;
    };
  };

  // No file exists in this view, yet the name comes back: with an extension, existence is not
  // checked.
  EXPECT_EQ(program_to_start("C:\\Py\\python.exe", extensions, exists_among({})), "C:\\Py\\python.exe");
  // A final dot counts as an extension, so nothing is appended.
  EXPECT_EQ(program_to_start("C:\\Py\\python.", extensions, exists_among({})), "C:\\Py\\python.");
  EXPECT_TRUE(asked.empty()) << "a name with an extension is started as it is";

  // The dot in Py.d belongs to a directory and does not count as an extension of python.
  EXPECT_EQ(program_to_start("C:\\Py.d\\python", extensions,
                             exists_among({"C:\\Py.d\\python.exe", "C:\\Py.d\\python.bat"})),
            "C:\\Py.d\\python.exe");
  // .com is missed, .exe is found and .bat is not asked for, although it exists. The record was
  // empty before this call, so it holds just these two probes.
  EXPECT_EQ(asked, (std::vector<std::string>{"C:\\Py.d\\python.com", "C:\\Py.d\\python.exe"}));
  EXPECT_EQ(program_to_start("C:/Py/python", extensions, exists_among({})), std::nullopt);
}

// Trailing dots and blanks and a stream suffix do not hide a batch file, because Windows opens
// python.bat for python.bat. as well. Only the last name counts: C:\x.bat\python.exe is no batch
// file. The colon after a drive letter starts no stream, so C:python.cmd is one.
TEST(WindowsLaunch, BatchFilesAsTheFileSystemNamesThem) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"C:\\x\\python.bat", true},         {"C:\\x\\PYTHON.CMD", true},
      {"C:\\x\\python.Bat", true},         {"C:\\x\\python.bat.", true},
      {"C:\\x\\python.cmd . .", true},     {"C:\\x\\python.bat::$DATA", true},
      {"C:/x/python.cmd:stream", true},    {"C:\\x\\.bat", true},
      {"C:python.cmd", true},              {"C:\\x\\python.exe", false},
      {"C:\\x\\python.batch", false},      {"C:\\x.bat\\python.exe", false},
      {"C:\\x\\bat", false},               {"C:\\x\\python", false},
  };
  for (const auto& [path, batch] : cases) EXPECT_EQ(is_batch_file(path), batch) << path;
}

// The form is worked out from the text alone, and relative paths stay relative. A segment keeps
// its meaning with a blank after it: in C:\x\python.bat\.. the last step removes python.bat and
// leaves C:\x, also when a blank follows the dots. A segment of three dots simply vanishes.
TEST(WindowsLaunch, FullPathFormAsTheSystemResolvesIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\x\\python.bat\\.", "C:\\x\\python.bat"},
      {"C:\\x\\python.cmd\\x\\..", "C:\\x\\python.cmd"},
      {"C:/x//python.cmd/./y/../", "C:\\x\\python.cmd"},
      {"C:\\x\\python.bat\\. ", "C:\\x\\python.bat"},
      {"C:\\x\\python.bat\\.. ", "C:\\x"},
      {"C:\\x\\python.bat. .", "C:\\x\\python.bat"},
      {"C:\\x\\python.bat\\...", "C:\\x\\python.bat"},
      {"C:\\..\\..\\python.exe", "C:\\python.exe"},          // never above the drive
      {"\\\\srv\\share\\..\\python.exe", "\\\\srv\\share\\python.exe"},  // nor the share
      {"\\\\.\\C:\\py\\..\\python.exe", "\\\\.\\C:\\python.exe"},
      {"\\\\?\\C:\\python.bat\\.", "\\\\?\\C:\\python.bat\\."},  // taken as it is
      {"C:python.cmd\\x\\..", "C:python.cmd"},
      {"\\py\\x.bat\\..\\python.exe", "\\py\\python.exe"},
      {"rel\\python.bat\\.", "rel\\python.bat"},
  };
  for (const auto& [path, full] : cases) EXPECT_EQ(full_path_form(path), full) << path;
}

TEST(WindowsLaunch, BatchProgramsByTheResolvedName) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"C:\\x\\python.bat\\.", true},
      {"C:\\x\\python.cmd\\x\\..", true},
      {"C:/x/PYTHON.CMD/./", true},
      {"C:\\x\\python.bat\\. ", true},
      {"C:\\x\\python.bat\\...", true},
      {"\\\\srv\\s\\python.bat\\y\\..\\.", true},
      {"C:\\x\\python.bat", true},
      {"C:\\x\\python.bat\\..\\python.exe", false},
      {"C:\\x\\python.cmd\\x\\..\\..\\python.exe", false},
      {"C:\\x\\python.exe\\.", false},
      {"C:\\x.bat\\python.exe", false},
  };
  for (const auto& [path, batch] : cases) EXPECT_EQ(is_batch_program(path), batch) << path;
}

TEST(WindowsLaunch, CommandLineLimitCountsUtf16UnitsWithTheNull) {
  // "\"C:\\p.exe\" " takes 11 units before the argument.
  const auto line_with = [](const std::string& argument) {
    // The program name is quoted even without a blank: 8 characters, two quotes and the separating
    // blank make the 11 units.
    return compose_windows_command_line({"C:\\p.exe", argument});
  };
  // 11 units and 32755 letters make 32766, and the null brings the line to 32767, the most that
  // fits. One more letter is too many.
  EXPECT_TRUE(command_line_fits(line_with(std::string(32766 - 11, 'a'))));
  EXPECT_FALSE(command_line_fits(line_with(std::string(32767 - 11, 'a'))));

  // Two bytes, one unit each: fits although the bytes are far more.
  std::string accented;
  // 32755 characters are 65510 bytes, so a limit counted in bytes would refuse this line.
  for (int i = 0; i < 32766 - 11; ++i) accented += "\xc3\xa9";
  EXPECT_TRUE(command_line_fits(line_with(accented)));
  // Four bytes, two units each.
  std::string faces;
  // 16377 faces take 32754 units, one short of the room left. The "a" fills it exactly; another
  // face needs two units and goes one over.
  for (int i = 0; i < (32766 - 11) / 2; ++i) faces += "\xf0\x9f\x98\x80";
  EXPECT_TRUE(command_line_fits(line_with(faces + "a")));
  EXPECT_FALSE(command_line_fits(line_with(faces + "\xf0\x9f\x98\x80")));
}

// Other error codes must not pass for a closed pipe, since settle_launch accepts a positive answer
// after closed_by_child but not after a failed feeding.
TEST(WindowsLaunch, OnlyABrokenOrClosingPipeMeansTheChildClosedItsEnd) {
  EXPECT_TRUE(child_closed_pipe(kErrorBrokenPipe));
  EXPECT_TRUE(child_closed_pipe(kErrorNoData));
  for (const std::uint32_t other : {0u, 5u, 6u, 995u}) EXPECT_FALSE(child_closed_pipe(other)) << other;
}

}  // namespace
}  // namespace grindlewick::windows
