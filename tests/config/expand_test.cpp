// Reference expansion of single values: ${NAME}, ${NAME:-default}, ${file:path}, $$.
#include <gtest/gtest.h>

#include <string>

#include "config/helpers.hpp"
#include "config/expand.hpp"

namespace aster {
namespace {

using testing::EnvVar;
using testing::TempDir;

struct ExpandCase {
  const char* name;
  std::string input;
  std::string want;       // expected result when wantErr is empty
  std::string wantErr;    // expected error text
};

class ExpandTest : public ::testing::Test {
 protected:
  // `TOKEN` and `A` get no value and `EMPTYVAR` gets an empty one. The other three are given
  // values that the table's expected results depend on.
  EnvVar token_{"TOKEN", std::nullopt};
  EnvVar empty_{"EMPTYVAR", std::string()};
  EnvVar a_{"A", std::nullopt};
  EnvVar b_{"B", std::string("bee")};
  EnvVar host_{"CFG_HOST", std::string("example.test")};
  // The value holds a reference and a `$$`, so the "not rescanned" case can show that a resolved
  // value comes back verbatim rather than being expanded again.
  EnvVar nested_{"CFG_NESTED", std::string("${CFG_HOST}$$")};
};

// Each case runs `Expand` on `input`. An empty `wantErr` means the call must succeed and return
// `want`. Otherwise it must fail with exactly `wantErr`. `TOKEN` and `EMPTYVAR` yield the same
// error, so an unset variable and an empty one are treated alike.
TEST_F(ExpandTest, Table) {
  const ExpandCase cases[] = {
      {"no reference, lone dollar", "price$", "price$", ""},
      {"no reference, inner dollar", "a$b", "a$b", ""},
      {"double dollar", "pa$$word", "pa$word", ""},
      {"escaped reference", "$${HOME}", "${HOME}", ""},
      {"dollar then other char", "$x$$y$", "$x$y$", ""},
      {"dollar at end after reference", "${B}$", "bee$", ""},
      {"plain variable", "http://${CFG_HOST}:80", "http://example.test:80", ""},
      {"two references", "${B}-${CFG_HOST}", "bee-example.test", ""},
      {"empty default, unset", "${TOKEN:-}", "", ""},
      {"empty default, empty", "${EMPTYVAR:-}", "", ""},
      {"set variable beats default", "${B:-x}", "bee", ""},
      {"default with :- inside", "${A:-x:-y}", "x:-y", ""},
      {"default with colon and dollar", "${A:-a:b$c}", "a:b$c", ""},
      {"reference ends at first brace", "${A:-${B}}", "${B}", ""},
      {"resolved text is not rescanned", "${CFG_NESTED}", "${CFG_HOST}$$", ""},
      {"unset without default", "${TOKEN}", "",
       "environment variable TOKEN is not set (or empty) and ${TOKEN} has no :-default"},
      {"empty without default", "${EMPTYVAR}", "",
       "environment variable EMPTYVAR is not set (or empty) and ${EMPTYVAR} has no :-default"},
      {"space in name", "${ HOME}", "", "invalid reference ${ HOME} (write $$ for a literal $)"},
      {"digit first", "${1X}", "", "invalid reference ${1X} (write $$ for a literal $)"},
      {"empty reference", "${}", "", "invalid reference ${} (write $$ for a literal $)"},
      {"invalid name with default", "${a-b:-x}", "", "invalid reference ${a-b:-x} (write $$ for a literal $)"},
      {"empty file path", "${file:}", "", "${file:} needs a path"},
      {"unterminated", "abc${X", "", "unterminated ${ in \"abc${X\" (write $$ for a literal $)"},
      {"unterminated quotes escapes", "a\t\"${", "", "unterminated ${ in \"a\\t\\\"${\" (write $$ for a literal $)"},
      {"unterminated after a good reference", "${B}${", "", "unterminated ${ in \"${B}${\" (write $$ for a literal $)"},
  };
  // `SCOPED_TRACE` tags any failure with the case name. A failed `ASSERT` ends the whole test, so
  // later cases are skipped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Expand(c.input);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r.value(), c.want);
    } else {
      // On an unexpected success, the produced value is printed instead of an error.
      ASSERT_FALSE(r.ok()) << r.value();
      EXPECT_EQ(r.error().text, c.wantErr);
    }
  }
}

// A `$` that is not followed by `{` or `$` does not count, as in `price$` and `a$b{c}`. A `$$`
// escape and even an unterminated `${` do count.
TEST(HasReference, Table) {
  EXPECT_TRUE(HasReference("${X}"));
  EXPECT_TRUE(HasReference("a$$b"));
  EXPECT_TRUE(HasReference("${"));
  EXPECT_FALSE(HasReference("price$"));
  EXPECT_FALSE(HasReference("a$b{c}"));
  EXPECT_FALSE(HasReference(""));
}

// A valid name starts with an ASCII letter or underscore and continues with letters, digits or
// underscores. `Ä`, `-`, `.` and a space are all rejected.
TEST(ValidName, Table) {
  for (const char* ok : {"A", "_", "a_b9", "ASTER_PRIVATE_KEY", "_1"}) EXPECT_TRUE(validName(ok)) << ok;
  for (const char* bad : {"", "1X", " HOME", "A-B", "A.B", "Ä", "A B"}) EXPECT_FALSE(validName(bad)) << bad;
}

// A file's content loses one trailing line end: `\r\n`, `\n` or `\r`. In `secret\n\r` only the
// final `\r` goes, and a second `\n` survives. References inside the file are not expanded.
TEST(ResolveFile, LineEndsAndErrors) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"CR LF removed", "secret\r\n", "secret"},
      {"one of two LFs removed", "secret\n\n", "secret\n"},
      {"lone CR removed", "secret\r", "secret"},
      {"LF then CR: only the CR goes", "secret\n\r", "secret\n"},
      {"no line end", "sec ret", "sec ret"},
      {"empty file", "", ""},
      {"only LF", "\n", ""},
      {"inner references stay", "${HOME}\n", "${HOME}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.write("f.txt", c.content);
    // `resolve` takes the reference body without `${` and `}`, with the `file:` prefix selecting a
    // file read.
    auto r = resolve("file:" + path);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value(), c.want);
    // The same file is read through `Expand` embedded in surrounding text, so the result must
    // equal the `resolve` result wrapped in `x=` and `!`.
    auto e = Expand("x=${file:" + path + "}!");
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.value(), "x=" + c.want + "!");
  }

  std::string missing = (dir.path() / "nope.txt").string();
  auto r = resolve("file:" + missing);
  ASSERT_FALSE(r.ok());
  // Errors name the reference, then the failing step (`open` or `read`) and the path.
  EXPECT_EQ(r.error().text, "${file:" + missing + "}: open " + missing + ": no such file or directory");

  std::string sub = (dir.path() / "sub").string();
  // Writing `sub/x` creates `sub` as a directory. Opening it succeeds, and the failure comes at
  // the read step.
  dir.write("sub/x", "x");
  r = resolve("file:" + sub);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "${file:" + sub + "}: read " + sub + ": is a directory");

  // The file is one byte over `kMaxReferencedFileBytes`. Only the message prefix is checked, since
  // the text goes on after "file larger than".
  std::string big = dir.write("big", std::string(kMaxReferencedFileBytes + 1, 'x'));
  r = resolve("file:" + big);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("${file:" + big + "}: read " + big + ": file larger than"), std::string::npos)
      << r.error().text;
}

// A file's path may name a variable: the credentials directory systemd gives a unit, which
// differs between the instances of a template unit.
TEST(ResolveFile, PathFromAVariable) {
  TempDir dir;
  dir.write("acct-2.key", "k2\n");
  const std::string d = dir.path().string();
  // The path inside `${file:...}` is expanded first, so the variable's directory is where the file
  // is looked for.
  EnvVar creds("CREDENTIALS_DIRECTORY", d);
  EnvVar unset("NOPE_UNSET_DIR", std::nullopt);
  // The missing-file message shows the path after expansion, with `d` substituted. A missing
  // closing brace on the outer reference still reports the whole input as unterminated.
  const ExpandCase cases[] = {
      {"the whole value", "${file:${CREDENTIALS_DIRECTORY}/acct-2.key}", "k2", ""},
      {"inside text", "<${file:${CREDENTIALS_DIRECTORY}/acct-2.key}>${CREDENTIALS_DIRECTORY}", "<k2>" + d, ""},
      {"a default", "${file:${NOPE_UNSET_DIR:-" + d + "}/acct-2.key}", "k2", ""},
      {"unset variable", "${file:${NOPE_UNSET_DIR}/acct-2.key}", "",
       "environment variable NOPE_UNSET_DIR is not set (or empty) and ${NOPE_UNSET_DIR} has no :-default"},
      {"missing file", "${file:${CREDENTIALS_DIRECTORY}/none}", "",
       "${file:" + d + "/none}: open " + d + "/none: no such file or directory"},
      {"unterminated", "${file:${CREDENTIALS_DIRECTORY}/acct-2.key", "",
       "unterminated ${ in \"${file:${CREDENTIALS_DIRECTORY}/acct-2.key\" (write $$ for a literal $)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Expand(c.input);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r.value(), c.want);
    } else {
      ASSERT_FALSE(r.ok()) << r.value();
      EXPECT_EQ(r.error().text, c.wantErr);
    }
  }
}

TEST(ResolveFile, RelativePathFromWorkingDirectory) {
  TempDir dir;
  dir.write("keys/k.txt", "abc\n");
  // `Chdir` moves the working directory into the temp dir, so the relative `keys/k.txt` resolves
  // against it.
  testing::Chdir cd(dir.path());
  auto r = resolve("file:keys/k.txt");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value(), "abc");
}

}  // namespace
}  // namespace aster
