// SPDX-License-Identifier: Apache-2.0
// The launcher's platform-free rules, both platforms' flavours, as tables.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "child_environment.h"
#include "command_line.h"
#include "launch.h"
#include "launcher.h"
#include "paths.h"
#include "search.h"
#include "wtf8.h"

namespace grindlewick {
namespace {

// Only the first byte decides. Nothing is trimmed, unquoted or expanded, so a leading blank, a
// quote or a tilde makes the path relative.
TEST(AbsolutePath, PosixOnlyALeadingSlash) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/usr/bin/python3", true}, {"/", true},           {"//net", true},
      {"usr/bin/python3", false}, {"./python3", false},  {"../bin/python3", false},
      {"", false},                {" /usr/bin", false},  {"\"/usr/bin/python3\"", false},
      {"~/python3", false},       {"C:\\python", false}, {"python3", false},
  };
  for (const auto& [path, absolute] : cases) {
    EXPECT_EQ(is_absolute_posix(path), absolute) << path;
  }
}

TEST(AbsolutePath, WindowsDrivesSharesDevicesAndTheObjectPrefix) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"C:\\Python\\python.exe", true},
      {"c:/Python/python.exe", true},
      {"C:\\", true},
      {"\\\\server\\share\\python.exe", true},
      {"//server/share/python.exe", true},
      {"\\\\?\\C:\\python.exe", true},
      {"\\\\.\\pipe\\x", true},
      {"\\??\\C:\\python.exe", true},
      {"\\?" "?/C:/python.exe", true},
      {"\xc3\xa9:\\python.exe", true},  // any one character names a drive
      {"C:python.exe", false},          // drive-relative
      {"C:", false},
      {"\\Python\\python.exe", false},  // rooted, no drive
      {"/Python/python.exe", false},
      {"\\:\\x", false},               // a separator is no drive letter
      {"/:/x", false},
      {"\\??\\", false},                // no volume
      {"\\??\\C:", false},              // volume without a separator after it
      {"\\??C:\\x", false},
      {"python.exe", false},
      {".\\python.exe", false},
      {"..\\python.exe", false},
      {"", false},
      {" C:\\python.exe", false},
      {"\"C:\\python.exe\"", false},
      {"CC:\\python.exe", false},
  };
  for (const auto& [path, absolute] : cases) {
    EXPECT_EQ(is_absolute_windows(path), absolute) << path;
  }
}

TEST(SearchPath, PosixSplitsAtColonsKeepingEmptyEntries) {
  using Entries = std::vector<std::string>;
  EXPECT_EQ(split_search_path_posix("/usr/bin:/bin"), (Entries{"/usr/bin", "/bin"}));
  // An empty value is one empty entry, not none: the number of entries is the number of colons
  // plus one. That is also why :/bin: gives three.
  EXPECT_EQ(split_search_path_posix(""), (Entries{""}));
  EXPECT_EQ(split_search_path_posix(":/bin:"), (Entries{"", "/bin", ""}));
  // Quotes and blanks have no meaning on POSIX and stay part of the entry.
  EXPECT_EQ(split_search_path_posix("a b:\"c\""), (Entries{"a b", "\"c\""}));
}

// A quote may open or close anywhere in an entry; it hides semicolons while open and is itself
// dropped.
TEST(SearchPath, WindowsSplitsAtSemicolonsOutsideQuotes) {
  using Entries = std::vector<std::string>;
  EXPECT_EQ(split_search_path_windows("C:\\a;C:\\b"), (Entries{"C:\\a", "C:\\b"}));
  EXPECT_EQ(split_search_path_windows("\"C:\\a;b\";C:\\c"), (Entries{"C:\\a;b", "C:\\c"}));
  EXPECT_EQ(split_search_path_windows("C:\\Program\" \"Files;;x"),
            (Entries{"C:\\Program Files", "", "x"}));
  // A quote that is never closed reaches to the end of the value, so the semicolon after it does
  // not split.
  EXPECT_EQ(split_search_path_windows("\"C:\\open;end"), (Entries{"C:\\open;end"}));
}

// Both ends must hold a quote, and they must be two different characters: a lone quote is first
// and last at once, yet stays as it is. One pair goes even when another lies inside it.
TEST(ToolVariable, WindowsDropsOnePairOfEnclosingQuotes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"C:\\Python 313\\python.exe\"", "C:\\Python 313\\python.exe"},
      {"\"\"C:\\python.exe\"\"", "\"C:\\python.exe\""},  // one pair only
      {"\"C:\\python.exe", "\"C:\\python.exe"},            // not a pair
      {"C:\\python.exe\"", "C:\\python.exe\""},
      {"C:\\py\"th\"on.exe", "C:\\py\"th\"on.exe"},      // inner quotes stay
      {"\"\"", ""},
      {"\"", "\""},
      {" \"C:\\python.exe\"", " \"C:\\python.exe\""},     // blanks are not trimmed
      {"", ""},
  };
  for (const auto& [value, path] : cases) EXPECT_EQ(without_enclosing_quotes(value), path) << value;
}

// An unset and an empty value both give the defaults. Otherwise empty parts are dropped, letters
// are lowered and a missing dot is added, so ";EXE;;.py;" becomes .exe and .py in that order.
TEST(ProgramExtensions, FromPathext) {
  using List = std::vector<std::string>;
  const List defaults{".com", ".exe", ".bat", ".cmd"};
  EXPECT_EQ(program_extensions(std::nullopt), defaults);
  EXPECT_EQ(program_extensions(std::string()), defaults);
  EXPECT_EQ(program_extensions(std::string(".EXE;.Cmd")), (List{".exe", ".cmd"}));
  EXPECT_EQ(program_extensions(std::string(";EXE;;.py;")), (List{".exe", ".py"}));
  // The defaults stand in for an unset or empty value only. This one is neither, so the list ends
  // up empty.
  EXPECT_EQ(program_extensions(std::string(";;")), List{});
}

// An entry that already ends in a separator gets no second one. On Windows a forward slash counts
// too and is not turned into a backslash.
TEST(JoinPath, OneSeparatorBetweenEntryAndName) {
  EXPECT_EQ(join_path(PathStyle::posix, "/usr/bin", "python"), "/usr/bin/python");
  EXPECT_EQ(join_path(PathStyle::posix, "/usr/bin/", "python"), "/usr/bin/python");
  EXPECT_EQ(join_path(PathStyle::windows, "C:\\Py", "python.exe"), "C:\\Py\\python.exe");
  EXPECT_EQ(join_path(PathStyle::windows, "C:/Py/", "python.exe"), "C:/Py/python.exe");
}

// A made-up file system: names that match the search, with their identity.
class FakeView final : public FileView {
 public:
  // Keys are compared letter for letter with the candidates the search forms. "./python" and
  // "/b/python" are two keys, and they are one file when both carry the same identity.
  std::map<std::string, FileIdentity> files;
  // Names that match although their identity cannot be read, as when a file's status is refused or
  // the file goes away between the two questions.
  std::set<std::string> identity_fails;

  bool matches(const std::string& candidate) const override { return files.count(candidate) != 0; }
  std::optional<FileIdentity> identity(const std::string& candidate) const override {
    // Asked first, so a name listed here has no identity even though files gives it one.
    if (identity_fails.count(candidate) != 0) return std::nullopt;
    const auto found = files.find(candidate);
    if (found == files.end()) return std::nullopt;
    return found->second;
  }
};

// Two names given the same number are one file under two paths; the other fields are constant and
// do not tell files apart.
FileIdentity file(std::uint64_t number) { return FileIdentity{1, 0, number}; }

// The failing names come last and have a default, so rows that need none can leave them out.
struct SearchCase {
  const char* name;
  PathStyle style;
  std::vector<std::string> entries;
  std::vector<std::string> extensions;
  bool current_directory_first;
  std::map<std::string, FileIdentity> files;
  std::optional<std::string> expected;
  std::set<std::string> identity_fails = {};
};

// Entries are tried in order. A match through a relative entry is only remembered, and a second
// one must be the same file. The first absolute match ends the search: it is returned if it is the
// remembered file or nothing was remembered, else the result is nullopt. With entries "." and
// "/b", files 1 and 1 give /b/python, while files 1 and 2 give nothing.
TEST(ExecutableSearch, TableOfBothPlatforms) {
  const PathStyle posix = PathStyle::posix;
  const PathStyle windows = PathStyle::windows;
  // One empty extension makes the search try the name as it stands.
  const std::vector<std::string> none{""};
  const std::vector<std::string> exts{".com", ".exe"};
  // An identity that cannot be read on either side fails the comparison, since the files cannot be
  // shown to be the same. On Windows the current directory is tried as .\python.exe and counts as
  // a relative match, so a file found only there is no answer. A drive-relative entry such as C:Py
  // is relative as well.
  const std::vector<SearchCase> cases = {
      {"first absolute match wins", posix, {"/a", "/b"}, none, false,
       {{"/a/python", file(1)}, {"/b/python", file(2)}}, "/a/python"},
      {"later entry when the first lacks it", posix, {"/a", "/b"}, none, false,
       {{"/b/python", file(2)}}, "/b/python"},
      {"no entries", posix, {}, none, false, {{"/a/python", file(1)}}, std::nullopt},
      {"entries run out", posix, {"/a"}, none, false, {}, std::nullopt},
      {"empty entries are skipped", posix, {"", "/b"}, none, false,
       {{"python", file(1)}, {"/b/python", file(1)}}, "/b/python"},
      {"relative match alone fails", posix, {"bin"}, none, false,
       {{"bin/python", file(1)}}, std::nullopt},
      {"relative then a different absolute file fails", posix, {".", "/b"}, none, false,
       {{"./python", file(1)}, {"/b/python", file(2)}}, std::nullopt},
      {"relative then the same file through an absolute entry", posix, {".", "/b"}, none, false,
       {{"./python", file(1)}, {"/b/python", file(1)}}, "/b/python"},
      {"two relative matches of the same file, then absolute", posix, {".", "bin", "/b"}, none,
       false, {{"./python", file(1)}, {"bin/python", file(1)}, {"/b/python", file(1)}},
       "/b/python"},
      {"second relative match is another file", posix, {".", "bin", "/b"}, none, false,
       {{"./python", file(1)}, {"bin/python", file(2)}, {"/b/python", file(1)}}, std::nullopt},
      {"remembered match without status fails", posix, {".", "/b"}, none, false,
       {{"./python", file(1)}, {"/b/python", file(1)}}, std::nullopt, {"./python"}},
      {"absolute match without status fails", posix, {".", "/b"}, none, false,
       {{"./python", file(1)}, {"/b/python", file(1)}}, std::nullopt, {"/b/python"}},
      {"windows: current directory first, other file on the path", windows, {"C:\\Py"}, exts,
       true, {{".\\python.exe", file(1)}, {"C:\\Py\\python.exe", file(2)}}, std::nullopt},
      {"windows: current directory not tried when told", windows, {"C:\\Py"}, exts, false,
       {{".\\python.exe", file(1)}, {"C:\\Py\\python.exe", file(2)}}, "C:\\Py\\python.exe"},
      {"windows: current directory is the first path directory", windows, {"C:\\Py"}, exts, true,
       {{".\\python.exe", file(1)}, {"C:\\Py\\python.exe", file(1)}}, "C:\\Py\\python.exe"},
      {"windows: only in the current directory", windows, {"C:\\Py"}, exts, true,
       {{".\\python.exe", file(1)}}, std::nullopt},
      {"windows: extensions in list order", windows, {"C:\\Py"}, exts, false,
       {{"C:\\Py\\python.exe", file(2)}, {"C:\\Py\\python.com", file(1)}}, "C:\\Py\\python.com"},
      {"windows: drive-relative entry is relative", windows, {"C:Py", "D:\\Py"}, exts, false,
       {{"C:Py\\python.exe", file(1)}, {"D:\\Py\\python.exe", file(2)}}, std::nullopt},
      {"windows: share entry is absolute", windows, {"\\\\srv\\tools"}, exts, false,
       {{"\\\\srv\\tools\\python.exe", file(3)}}, "\\\\srv\\tools\\python.exe"},
  };
  for (const SearchCase& c : cases) {
    FakeView view;
    view.files = c.files;
    view.identity_fails = c.identity_fails;
    // The fields are filled by hand instead of through search_rules, so splitting and default
    // extensions have no part in the result.
    SearchRules rules;
    rules.style = c.style;
    rules.entries = c.entries;
    rules.extensions = c.extensions;
    rules.current_directory_first = c.current_directory_first;
    EXPECT_EQ(search_executable("python", rules, view), c.expected) << c.name;
  }
}

// Each name is searched whole, by the same rules, before the next is tried.
TEST(ExecutableSearch, LaterNamesOnlyWhenEveryEarlierSearchFailed) {
  struct Case {
    const char* name;
    PathStyle style;
    std::vector<std::string> entries;
    std::map<std::string, FileIdentity> files;
    std::optional<std::string> expected;
  };
  const PathStyle posix = PathStyle::posix;
  // A failed search leaves nothing behind for the next name. In the third row ./python is file 1
  // and /b/python is file 2, so python fails; python3 then starts again at the first entry, has no
  // relative match to agree with, and is found in /c.
  const std::vector<Case> cases = {
      {"only python3", posix, {"/a", "/b"}, {{"/b/python3", file(1)}}, "/b/python3"},
      {"python wins from a later entry", posix, {"/a", "/b"},
       {{"/a/python3", file(1)}, {"/b/python", file(2)}}, "/b/python"},
      {"python in the current directory conflicts, python3 is found", posix, {".", "/b", "/c"},
       {{"./python", file(1)}, {"/b/python", file(2)}, {"/c/python3", file(3)}}, "/c/python3"},
      {"python3 conflicts as well", posix, {".", "/b"},
       {{"./python", file(1)}, {"./python3", file(1)}, {"/b/python", file(2)}, {"/b/python3", file(3)}},
       std::nullopt},
      {"python only through a relative entry, no python3", posix, {"bin"}, {{"bin/python", file(1)}},
       std::nullopt},
      {"neither", posix, {"/a"}, {{"/a/python2", file(1)}}, std::nullopt},
      {"windows: python3.exe through the extensions", PathStyle::windows, {"C:\\Py"},
       {{"C:\\Py\\python3.exe", file(1)}}, "C:\\Py\\python3.exe"},
  };
  for (const Case& c : cases) {
    FakeView view;
    view.files = c.files;
    SearchRules rules;
    rules.style = c.style;
    rules.entries = c.entries;
    // The POSIX rows keep the extensions that SearchRules starts with.
    if (c.style == PathStyle::windows) rules.extensions = {".com", ".exe"};
    // The order of the names outranks the order of the entries: python in /b is preferred to
    // python3 in /a.
    EXPECT_EQ(search_executables({"python", "python3"}, rules, view), c.expected) << c.name;
  }
}

// The child's search path keeps only what cannot lead to the current
// directory; everything else in its environment is the launcher's own.
TEST(ChildEnvironment, PosixSearchPathKeepsAbsoluteEntriesInOrder) {
  // Returned whole when no absolute entry is left. An empty result would bring back the current
  // directory that the filter removes.
  const std::string fallback = "/bin:/usr/bin";
  // In the first row the empty entries, rel and "." go, and /a and /b/ stay. Kept entries are not
  // changed: a trailing slash and a repeated entry survive.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {":/a:rel:.:/b/::", "/a:/b/"},
      {"/usr/bin", "/usr/bin"},
      {"/a b:./x:../y:/c", "/a b:/c"},
      {"/c:/a:/c", "/c:/a:/c"},
      // Shells search the current directory for an empty or missing PATH.
      {".:bin", fallback},
      {"", fallback},
      {"::", fallback},
      {std::nullopt, fallback},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(child_search_path_posix(value, fallback), expected) << value.value_or("(unset)");
  }
  using Entries = std::vector<std::string>;
  // The name must be exactly PATH, so PATHEXT and a PATH= inside another value are left alone. A
  // PATH given twice is filtered both times, since a program may read either one.
  EXPECT_EQ(child_environment_posix({"A=1", "PATH=.:/x", "B=PATH=.", "PATHEXT=x", "PATH=/y:rel", "C="}, fallback),
            (Entries{"A=1", "PATH=/x", "B=PATH=.", "PATHEXT=x", "PATH=/y", "C="}));
  // A missing PATH is added at the end with the fallback, so the child's shells do not choose a
  // default of their own.
  EXPECT_EQ(child_environment_posix({"A=1"}, fallback), (Entries{"A=1", "PATH=/bin:/usr/bin"}));
}

// Entries that depend on the current drive or directory go, among them C:rel and \rooted. A kept
// entry is quoted again only where it must be: D:\x;y needs quotes for its semicolon, C:\Program
// Files does not. There is no fallback here, so the result may be empty.
TEST(ChildEnvironment, WindowsSearchPathAndNoCurrentDirectory) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\a;;rel;.\\x;\"D:\\x;y\";C:rel;\\rooted;\\\\srv\\s", "C:\\a;\"D:\\x;y\";\\\\srv\\s"},
      {"C:\\Program\" \"Files;..\\up", "C:\\Program Files"},
      {"rel;.", ""},
      {"", ""},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(child_search_path_windows(value), expected) << value;

  using Entries = std::vector<std::string>;
  // The name in any letter case; the added variable keeps the block in order.
  EXPECT_EQ(child_environment_windows({"=C:=C:\\w", "ALLUSERSPROFILE=x", "Path=.;C:\\a", "SystemRoot=C:\\Windows"}),
            (Entries{"=C:=C:\\w", "ALLUSERSPROFILE=x", "NoDefaultCurrentDirectoryInExePath=1", "Path=C:\\a",
                     "SystemRoot=C:\\Windows"}));
  // Present with any value, even empty, it stays as it is.
  EXPECT_EQ(child_environment_windows({"nodefaultcurrentdirectoryinexepath=", "pAtH=rel"}),
            (Entries{"nodefaultcurrentdirectoryinexepath=", "pAtH="}));
  // Only the switch for the current directory is added to an empty block; unlike on POSIX, no
  // search path is made up.
  EXPECT_EQ(child_environment_windows({}), (Entries{"NoDefaultCurrentDirectoryInExePath=1"}));
}

// Backslashes are literal unless a quote follows them; then they must be doubled, or they would
// escape it. Two backslashes and a quote become five and the quote: four for the pair, one to
// escape. The same holds before the closing quote, hence the doubled end of "C:\my dir\\". An
// empty argument needs quotes, or it would vanish from the line.
TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},                  // no blank: backslashes stay
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},      // before the closing quote: doubled
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},          // two backslashes then a quote
      {"-I", "-I"},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(quote_windows_argument(argument), quoted) << argument;
  }
}

// Before a quote, pairs of backslashes become one each and an odd one makes the quote literal:
// three and a quote give one backslash and a quote. Two quotes inside a quoted part give one
// literal quote and the part stays open, so a"b"" c d is a single argument. Blanks at the end add
// no empty argument.
TEST(WindowsCommandLine, ParsesAsTheRuntimeDoes) {
  using Args = std::vector<std::string>;
  const std::vector<std::pair<std::string, Args>> cases = {
      {"prog \"a b c\" d e", {"prog", "a b c", "d", "e"}},
      {"prog \"ab\\\"c\" \"\\\\\" d", {"prog", "ab\"c", "\\", "d"}},
      {"prog a\\\\\\b d\"e f\"g h", {"prog", "a\\\\\\b", "de fg", "h"}},
      {"prog a\\\\\\\"b c d", {"prog", "a\\\"b", "c", "d"}},
      {"prog a\\\\\\\\\"b c\" d e", {"prog", "a\\\\b c", "d", "e"}},
      {"prog a\"b\"\" c d", {"prog", "ab\" c d"}},
      {"\"C:\\Program Files\\py.exe\" x", {"C:\\Program Files\\py.exe", "x"}},
      {"C:\\dir\\\"py x", {"C:\\dir\\py x"}},  // the name takes no escapes
      {"prog \"\" ''", {"prog", "", "''"}},
      {"prog   ", {"prog"}},
  };
  for (const auto& [line, arguments] : cases) {
    EXPECT_EQ(parse_windows_command_line(line), arguments) << line;
  }
}

// The first element is the program's name, which is read without escapes, unlike the rest. The
// others gather what is easily lost: empty and blank arguments, line breaks, and backslashes at
// the end or before quotes.
TEST(WindowsCommandLine, RoundTripsTheChildsArguments) {
  const std::vector<std::string> arguments = {
      "C:\\Program Files\\Python313\\python.exe",
      "-I", "-B", "-c",
      "import sys\nprint(\"x\")\n",
      "C:\\Program Files\\OpenSSL\\bin\\openssl.exe",
      "", " ", "a b", "\"", "\\", "\\\\", "a\\", "a b\\", "a b\\\\", "\\\"", "\"\"",
      "trailing\\\\\"", "-c", "--version", "caf\xc3\xa9", "\t\n\v", "'single'",
  };
  // This shows only that the two functions agree with each other; the tables above fix what each
  // must give by itself.
  EXPECT_EQ(parse_windows_command_line(compose_windows_command_line(arguments)), arguments);
}

// Windows names may hold surrogates without a partner, which strict UTF-8 cannot carry. They must
// come back unchanged, or the launcher would name another file than the one it was given.
TEST(Wtf8, RoundTripsEveryUtf16SequenceUnchanged) {
  const std::vector<std::u16string> texts = {
      u"", u"python.exe", u"caf\u00e9", u"\u4e2d\u6587", u"\U0001F600",
      std::u16string(1, char16_t(0xd800)),                   // lone high surrogate
      std::u16string(1, char16_t(0xdfff)),                   // lone low surrogate
      std::u16string{char16_t(0xdc00), char16_t(0xd800)},    // reversed pair
      std::u16string{u'a', char16_t(0xd83d), u'b'},
      std::u16string{char16_t(0xd83d), char16_t(0xd83d), char16_t(0xde00)},
  };
  for (const std::u16string& text : texts) {
    EXPECT_EQ(utf16_from_wtf8(wtf8_from_utf16(text)), text);
  }
}

// A proper pair becomes one sequence of four bytes; a surrogate without its partner is written as
// three, so 0xD800 gives ED A0 80.
TEST(Wtf8, WritesUtf8AndSurrogatesAsThreeBytes) {
  EXPECT_EQ(wtf8_from_utf16(u"caf\u00e9"), "caf\xc3\xa9");
  EXPECT_EQ(wtf8_from_utf16(u"\U0001F600"), "\xf0\x9f\x98\x80");
  EXPECT_EQ(wtf8_from_utf16(std::u16string(1, char16_t(0xd800))), "\xed\xa0\x80");
  // Bytes that no UTF-16 text gives are replaced, one U+FFFD per byte.
  EXPECT_EQ(utf16_from_wtf8("a\xff" "b"), u"a\ufffdb");
  // An overlong form of zero is refused, so it cannot slip a null character into the text.
  EXPECT_EQ(utf16_from_wtf8("\xc0\x80"), u"\ufffd\ufffd");  // overlong
  // The bytes stand for D83D and DE00, which would join into one character when decoded. That
  // character already has its own four-byte form, so the first half is replaced byte by byte, and
  // the second, now without a partner, is kept.
  EXPECT_EQ(utf16_from_wtf8("\xed\xa0\xbd\xed\xb8\x80"),  // a pair split in two
            (std::u16string{u'\ufffd', u'\ufffd', u'\ufffd', char16_t(0xde00)}));
}

// Without an exit code the ending's message is the error and the status is 2. Code 0 is an error
// whatever the feeding did. kPositiveAnswer becomes status 0 unless the feeding failed, since the
// interpreter may then have judged an incomplete bootstrap. Any other code is passed on as it is,
// without a message.
TEST(LaunchOutcome, PrecedenceOfPositiveAnswerExitCodeFeedingAndSignal) {
  using R = Feeding::Result;
  struct Case {
    ChildEnding ending;
    Feeding feeding;
    std::uint32_t status;
    std::optional<std::string> error;
  };
  // The exit code is compared in its full width: kPositiveAnswer + 256 has the same low byte as
  // the positive answer but is passed on as another code. 0xC0000005 also keeps its 32 bits.
  const std::vector<Case> cases = {
      {{kPositiveAnswer, ""}, {R::delivered, ""}, 0, std::nullopt},
      {{kPositiveAnswer, ""}, {R::closed_by_child, ""}, 0, std::nullopt},
      {{kPositiveAnswer, ""}, {R::failed, "cannot feed the interpreter: I/O error"}, 2,
       "cannot feed the interpreter: I/O error"},
      // Exit code 0 is what a program ends with that never ran the bootstrap.
      {{0u, ""}, {R::delivered, ""}, 2, "interpreter ended without a verdict: /py"},
      {{0u, ""}, {R::closed_by_child, ""}, 2, "interpreter ended without a verdict: /py"},
      {{0u, ""}, {R::failed, "cannot feed the interpreter: I/O error"}, 2,
       "interpreter ended without a verdict: /py"},
      {{1u, ""}, {R::failed, "cannot feed the interpreter: I/O error"}, 1, std::nullopt},
      {{kPositiveAnswer + 256u, ""}, {R::delivered, ""}, kPositiveAnswer + 256u, std::nullopt},
      {{255u, ""}, {R::closed_by_child, ""}, 255, std::nullopt},
      {{0xC0000005u, ""}, {R::delivered, ""}, 0xC0000005u, std::nullopt},
      {{std::nullopt, "interpreter ended by signal 9 (Killed)"}, {R::delivered, ""}, 2,
       "interpreter ended by signal 9 (Killed)"},
      // Without an exit code the ending is the reason, not what became of the feeding.
      {{std::nullopt, "cannot wait for the interpreter: No child processes"},
       {R::failed, "cannot feed the interpreter: I/O error"}, 2,
       "cannot wait for the interpreter: No child processes"},
      {{std::nullopt, "interpreter ended by signal 15 (Terminated)"}, {R::closed_by_child, ""}, 2,
       "interpreter ended by signal 15 (Terminated)"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = settle_launch(c.ending, c.feeding, "/py");
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.error ? std::optional<std::string>(outcome.error->message) : std::nullopt,
              c.error);
  }
}

// Python stops reading options after the code given to -c, so what follows reaches the bootstrap
// as plain arguments. That is why the user's own "-c" can stand at the end without being taken as
// an option, and why the openssl path is the bootstrap's first argument. Empty arguments keep
// their place.
TEST(ChildArguments, InterpreterOptionsBootstrapOpensslThenUserArguments) {
  EXPECT_EQ(interpreter_arguments("/py", "code", "/ossl", {"b", "", "-c"}),
            (std::vector<std::string>{"/py", "-I", "-B", "-c", "code", "/ossl", "b", "", "-c"}));
  EXPECT_EQ(interpreter_arguments("/py", "code", "/ossl", {}),
            (std::vector<std::string>{"/py", "-I", "-B", "-c", "code", "/ossl"}));
}

TEST(Messages, NameTheToolAndVariableWithoutQuotes) {
  const ToolName python{"python", "GRINDLEWICK_PYTHON"};
  const ToolName openssl{"openssl", "GRINDLEWICK_OPENSSL"};
  // Each row gives the missing tools, an optional guide and the full text. Two tools change the
  // wording to the plural and join both names, variables and version needs; an empty guide leaves
  // out the "see" part.
  const struct {
    std::vector<ToolName> missing;
    std::string_view guide;
    std::string message;
  } cases[] = {
      {{python}, "",
       "cannot locate python; set GRINDLEWICK_PYTHON to its trusted absolute file path"
       " (Python 3.8 or newer, on Windows 3.13 or newer, is needed)"},
      {{openssl}, "",
       "cannot locate openssl; set GRINDLEWICK_OPENSSL to its trusted absolute file path"
       " (OpenSSL 3 or newer is needed)"},
      {{openssl}, "README.txt",
       "cannot locate openssl; set GRINDLEWICK_OPENSSL to its trusted absolute file path"
       " (OpenSSL 3 or newer is needed; see README.txt)"},
      {{python, openssl}, "",
       "cannot locate python and openssl; set GRINDLEWICK_PYTHON and GRINDLEWICK_OPENSSL to their trusted"
       " absolute file paths (Python 3.8 or newer, on Windows 3.13 or newer, and OpenSSL 3 or newer are needed)"},
      {{python, openssl}, "README.txt",
       "cannot locate python and openssl; set GRINDLEWICK_PYTHON and GRINDLEWICK_OPENSSL to their trusted"
       " absolute file paths (Python 3.8 or newer, on Windows 3.13 or newer, and OpenSSL 3 or newer are needed;"
       " see README.txt)"},
  };
  for (const auto& c : cases) EXPECT_EQ(cannot_locate_message(c.missing, c.guide), c.message);
  EXPECT_EQ(not_absolute_message("GRINDLEWICK_OPENSSL"),
            "GRINDLEWICK_OPENSSL must identify an absolute executable path");
  // The path is shown as it was given, so its leading blank appears as a second blank after the
  // colon.
  EXPECT_EQ(unavailable_message("openssl", " /usr/bin/openssl"),
            "openssl is unavailable:  /usr/bin/openssl");
}

}  // namespace
}  // namespace grindlewick
