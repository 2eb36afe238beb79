/*
 * Pins down how SQL text is reduced to a digest, a verb, tags and collected comments. The helper
 * run copies a text into a buffer of its own, has it digested in place and returns owned copies,
 * which expectCase compares with a table row. Separate tests cover tag delimiters, texts cut at a
 * chosen length, very deep nesting and the printed names of flags. The delimiter setting is shared
 * by all these calls, so the test that changes it must put "= " back, or tag expectations
 * elsewhere would fail.
 */
#include "core/digest/digest.h"
#include "core/digest/tag_delimiters.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz::digest {
namespace {

using F = SqlDigestFlags;

// Owning copy of a DigestResult. The digest in the result points into the buffer that was
// digested, and that buffer is gone once run returns, so the text has to be copied out before
// then.
struct Digested {
  std::string digest;
  // Leading word in lower case. It ends at a digit, so tbl_1234 gives tbl_, and it is empty for a
  // text without words such as ((((.
  std::string verb;
  std::vector<Tag> tags;
  std::optional<std::string> comments;
  // True when the text was longer than the limit, so that only its beginning was scanned.
  bool truncated = false;
};

// run digests `text` in a buffer of exactly its size, so that the address sanitizer sees any
// access past its end, and checks that the digest and the verb lie inside that buffer.
Digested run(std::string_view text, F flags = F::kNone,
             std::span<const std::string_view> delimiters = {}) {
  // The digest is written over its input, so the text, often a string literal, needs a writable
  // copy.
  std::vector<char> buf(text.begin(), text.end());
  const DigestResult r = Digest(buf, flags, delimiters);
  // Replacing literals and collapsing lists must not make the text grow, since the result has to
  // fit in the space of the input.
  EXPECT_LE(r.digest.size(), buf.size());
  // A digest that is not empty starts at the first byte of the buffer. An empty one promises
  // nothing about its pointer, so it is not compared.
  if (!r.digest.empty()) {
    EXPECT_EQ(r.digest.data(), buf.data());
  }
  return {std::string(r.digest), std::string(r.verb), r.tags, r.comments, r.truncated};
}

// One row of the table: a text with its flags, and all that is expected back. The views refer to
// string literals, which outlive the test.
struct Case {
  std::string_view name;
  std::string_view in;
  // Dialect flags decide what counts as a string. Under kMysql "a" is a literal and becomes ?,
  // while under kAnsiQuotes, even together with kMysql, "Col_1" is an identifier and becomes
  // "col_?". With no dialect, double quotes are ordinary text outside collapsed lists.
  F flags;
  std::string_view digest;
  std::string_view verb;
  // Expected in the order of the text, including tags from comments inside subqueries, because the
  // vectors are compared element by element.
  std::vector<Tag> tags;
  // Braces left empty here mean nullopt, that is no comments at all, which differs from an empty
  // string.
  std::optional<std::string_view> comments;
};

// Compares one result with its row using EXPECT, so a wrong digest does not hide a wrong verb or
// tag in the same row.
void expectCase(const Case& c, const Digested& got) {
  EXPECT_EQ(got.digest, c.digest);
  EXPECT_EQ(got.verb, c.verb);
  EXPECT_EQ(got.tags, c.tags);
  if (c.comments) {
    // The row holds a view and the result owns a string, so the expected side is turned into the
    // same optional type before comparing.
    EXPECT_EQ(got.comments, std::optional<std::string>(std::string(*c.comments)));
  } else {
    EXPECT_EQ(got.comments, std::nullopt);
  }
  // The rows go through Digest with its normal limit, and none of them is long enough to be cut.
  EXPECT_FALSE(got.truncated);
}

// Governs only the comments field. Tags are read from comments with or without it, as the row
// "tags without collection" shows.
constexpr F kCollect = F::kCollectComments;

// Token rules to keep in mind when adding rows: a run of hex digits holding a decimal digit
// becomes ? even inside a name, so user_ab12 gives user_? and abc123 gives ?, but deadbeef stays.
// A minus sign belongs to the number after = or a comma, so t1=-5 gives t?=?, and is an operator
// after an operand, so a-1 gives a-?.
TEST(DigestTest, DigestsStatements) {
  // Tag values are lowered and a run of dashes becomes one underscore, so env=Prod-2 gives prod_2
  // and f-- gives f_; a tag lacking a name or a value is dropped. Lists of plain values shrink to
  // (?), but tuples and subqueries inside IN keep their shape. Groups are compared after literals
  // are replaced: (a=1) or (a=2) or (a=3) turns into three equal groups, of which the third
  // repeats " or (a=?)" and goes, leaving two.
  const Case cases[] = {
      // Token rules.
      {"literals and comparisons",
       "SELECT * FROM users WHERE id = 5 AND name = 'bob'",
       F::kNone,
       "select * from users where id=? and name=?",
       "select",
       {},
       {}},
      {"doubled quotes and adjacent literals",
       "select 'it''s' , 'a' 'b'",
       F::kNone,
       "select ? , ?",
       "select",
       {},
       {}},
      {"hex runs, hex numbers and signs",
       "SELECT * FROM tbl_1234 WHERE user_ab12 = 0x1F AND t1=-5 AND x - 3 > 2",
       F::kNone,
       "select * from tbl_? where user_?=? and t?=? and x - ?>?",
       "select",
       {},
       {}},
      {"trailing spaces and semicolons", "SELECT 1;  ;  ", F::kNone, "select ?", "select", {}, {}},
      {"executable comment",
       "/*!40101 SET NAMES utf8 */",
       F::kNone,
       "/*!? set names utf? */",
       "",
       {},
       {}},
      {"only parentheses", "((((", F::kNone, "((((", "", {}, {}},
      {"empty", "", F::kNone, "", "", {}, {}},
      {"blank", " \t\r\n ", F::kNone, "", "", {}, {}},
      {"identifiers with digits",
       "tbl_1234 user_ab12 abc123 table1 x1y2 deadbeef a12",
       F::kNone,
       "tbl_? user_? ? table? x?y? deadbeef ?",
       "tbl_",
       {},
       {}},
      {"signs",
       "select t.5, x=-5, a-1, 1 -5, -.5",
       F::kNone,
       "select t.?, x=?, a-?, ? -?, ?",
       "select",
       {},
       {}},
      {"numbers and near-numbers",
       "select 1e5, 1.5e-3, .5, 1.x, 0b12, 0xg1",
       F::kNone,
       "select ?, ?, ?, ?.x, ?, ?xg?",
       "select",
       {},
       {}},
      {"operators",
       "SELECT a FROM b WHERE c != 1 AND d <> 2 AND e := 3 AND f::int >= g",
       F::kNone,
       "select a from b where c!=? and d<>? and e:=? and f::int>=g",
       "select",
       {},
       {}},
      {"null after =",
       "where a = NULL and b = /* x */ null",
       F::kNone,
       "where a=? and b= ?",
       "where",
       {},
       {}},
      {"comment inside a word glues it", "a/* x */b", F::kNone, "ab", "ab", {}, {}},
      {"line comments",
       "SELECT x -- note\nFROM t WHERE a = 1 -- end",
       F::kNone,
       "select x from t where a=?",
       "select",
       {},
       {}},
      {"-- without a space is not a comment",
       "SELECT x--5 FROM t",
       F::kNone,
       "select x-? from t",
       "select",
       {},
       {}},
      {"verb stops at a non-ASCII byte",
       "select\xc3\xa9 1",
       F::kNone,
       "select\xc3\xa9 ?",
       "",
       {},
       {}},

      // Comments and tags.
      {"comments keep their bodies",
       "SELECT /* a */ 1 /* b */",
       kCollect,
       "select ?",
       "select",
       {},
       "/*  a  b */"},
      {"comments are separated by spaces", "/*a*/ x /*b*/", kCollect, "x", "x", {}, "/* a b */"},
      {"no comment in strings, line comments or empty bodies",
       "SELECT '/* not */' -- /* no */\n, 2 /**/",
       kCollect,
       "select ? , ?",
       "select",
       {},
       {}},
      {"double quotes are no strings without a dialect",
       "SELECT \"a /* c */ b\"",
       kCollect,
       "select \"a b\"",
       "select",
       {},
       "/*  c */"},
      {"double quotes hide comments in a VALUES list",
       "INSERT INTO t VALUES (\"a /* c */ b\")",
       kCollect,
       "insert into t values (?)",
       "insert",
       {},
       {}},
      {"unterminated comment", "SELECT 1 /* x", kCollect, "select ?", "select", {}, "/*  x */"},
      {"comments are not collected unless asked",
       "SELECT 1 /* x */",
       F::kNone,
       "select ?",
       "select",
       {},
       {}},
      {"tags",
       "GET user:1000 /* app=web env=Prod-2 */",
       kCollect,
       "get user:?",
       "get",
       {{"app", "web"}, {"env", "prod_2"}},
       "/*  app=web env=Prod-2 */"},
      {"tags without collection",
       "SELECT 1 /*app=web*/",
       F::kNone,
       "select ?",
       "select",
       {{"app", "web"}},
       {}},
      {"tag oddities", "x /* =a b==c d= e=f-- =g */", F::kNone, "x", "x", {{"e", "f_"}}, {}},
      {"compact tag names and values",
       "x /* Host01=web-01 job=task_3fa2 */",
       F::kCompactTagNames | F::kCompactTagValues,
       "x",
       "x",
       {{"host_", "web_"}, {"job", "task_"}},
       {}},
      {"tags of subqueries in text order",
       "SELECT 1 /* x=1 */ FROM t WHERE a IN (SELECT 1 /* y=2 */) /* z=3 */",
       kCollect,
       "select ? from t where a in (select ?)",
       "select",
       {{"x", "1"}, {"y", "2"}, {"z", "3"}},
       "/*  x=1  y=2  z=3 */"},
      {"a lone /* at the end", "SELECT 1 /*", kCollect, "select ?", "select", {}, {}},

      // Lists and groups.
      {"VALUES list running to the end",
       "INSERT INTO t VALUES (1,2)",
       F::kNone,
       "insert into t values (?)",
       "insert",
       {},
       {}},
      {"VALUES list with a trailing comma",
       "INSERT INTO t VALUES (1,2) ,",
       F::kNone,
       "insert into t values (?),",
       "insert",
       {},
       {}},
      {"VALUES rows collapse",
       "INSERT INTO t (a,b) VALUES (1,'x'),(2,'y')",
       F::kNone,
       "insert into t (a,b) values (?)",
       "insert",
       {},
       {}},
      {"VALUES followed by more text",
       "INSERT INTO t VALUES (1),(2) ON DUPLICATE KEY UPDATE a = 1",
       F::kNone,
       "insert into t values (?) on duplicate key update a=?",
       "insert",
       {},
       {}},
      {"FIELD list",
       "SELECT a FROM t ORDER BY FIELD(id, 3, 1, 2) DESC",
       F::kNone,
       "select a from t order by field(?) desc",
       "select",
       {},
       {}},
      {"FIELD inside a longer word",
       "select myfield(1,2)",
       F::kNone,
       "select myfield(?)",
       "select",
       {},
       {}},
      {"comment inside an IN list is collected",
       "SELECT * FROM t WHERE x IN (1, /* c */ 2)",
       kCollect,
       "select * from t where x in (?)",
       "select",
       {},
       "/*  c */"},
      {"comment inside a VALUES list is collected",
       "INSERT INTO t VALUES (1, /* v */ 2)",
       kCollect,
       "insert into t values (?)",
       "insert",
       {},
       "/*  v */"},
      {"unbalanced )",
       "SELECT a) FROM t WHERE (b = 1)",
       F::kNone,
       "select a) from t where (b=?)",
       "select",
       {},
       {}},
      {"IN list of numbers",
       "select x from t where x IN (1, 2, 3)",
       F::kNone,
       "select x from t where x in (?)",
       "select",
       {},
       {}},
      {"IN list of one string", "x IN('a')", F::kNone, "x in(?)", "x", {}, {}},
      {"empty IN list", "x IN ()", F::kNone, "x in ()", "x", {}, {}},
      {"IN list of names", "x IN (a, b)", F::kNone, "x in (ab?)", "x", {}, {}},
      {"IN list of tuples",
       "SELECT * FROM t WHERE (a, b) IN ((1, 2), (3, 4))",
       F::kNone,
       "select * from t where (a, b) in ((?, ?), (?, ?))",
       "select",
       {},
       {}},
      {"subquery in an IN list",
       "SELECT * FROM t WHERE a IN (SELECT b FROM u WHERE c = 1)",
       F::kNone,
       "select * from t where a in (select b from u where c=?)",
       "select",
       {},
       {}},
      {"nested IN subqueries",
       "select a from t where b in (select c from u where d in (select e from v where f = 1)) "
       "and g = 2",
       F::kNone,
       "select a from t where b in (select c from u where d in (select e from v where f=?)) "
       "and g=?",
       "select",
       {},
       {}},
      {"subquery after (",
       "SELECT (SELECT 1) AS x, y FROM t",
       F::kNone,
       "select (select ?) as x, y from t",
       "select",
       {},
       {}},
      {"subquery after a gap", "x = (SELECT 1)", F::kNone, "x=(select ?)", "x", {}, {}},
      {"repeated groups keep two",
       "select * from t where (a=1) or (a=2) or (a=3) or (a=4)",
       F::kNone,
       "select * from t where (a=?) or (a=?)",
       "select",
       {},
       {}},
      {"no spaces inside parentheses",
       "SELECT COUNT( * ) FROM t",
       F::kNone,
       "select count(*) from t",
       "select",
       {},
       {}},
      {"a group that repeats all the output before it goes",
       "(a)(a)(a)",
       F::kNone,
       "(a)",
       "a",
       {},
       {}},
      {"repeated IN lists keep two",
       "SELECT * FROM t WHERE a IN (1, 2) OR a IN (3) OR a IN (4) OR a IN (5)",
       F::kNone,
       "select * from t where a in (?) or a in (?)",
       "select",
       {},
       {}},
      {"repeated subqueries keep two",
       "SELECT 1 UNION (SELECT 2) UNION (SELECT 3)",
       F::kNone,
       "select ? union (select ?)",
       "select",
       {},
       {}},

      // Dialects.
      {"MySQL strings",
       "SELECT \"a\" 'b', N'x', _utf8 'y', _latin1\"z\" FROM t # note",
       F::kMysql,
       "select ?, ?, ?, ? from t",
       "select",
       {},
       {}},
      {"MySQL identifiers",
       "SELECT `Col_1`, `a b` FROM `T`",
       F::kMysql,
       "select `col_?`, `a b` from `t`",
       "select",
       {},
       {}},
      {"bit and hex strings",
       "select x'0F', b'01', X'ab'",
       F::kNone,
       "select ?, ?, ?",
       "select",
       {},
       {}},
      {"backslash escapes",
       "select 'a\\'b', 'c\\\\' , 'd'",
       F::kNone,
       "select ?, ? , ?",
       "select",
       {},
       {}},
      {"ANSI quotes",
       "SELECT \"Col_1\", 'x' FROM t",
       F::kAnsiQuotes,
       "select \"col_?\", ? from t",
       "select",
       {},
       {}},
      {"ANSI quotes in MySQL",
       "SELECT \"Col_1\", \"x\" FROM t",
       F::kMysql | F::kAnsiQuotes,
       "select \"col_?\", \"x\" from t",
       "select",
       {},
       {}},
      {"dollar quotes",
       "SELECT $tag$ a $ b $tag$, $$x$$, $1 FROM t",
       F::kPgsql,
       "select ?, ?, $? from t",
       "select",
       {},
       {}},
      {"unterminated dollar quote", "SELECT $a$ b", F::kPgsql, "select ?", "select", {}, {}},
      {"parameters in IN lists",
       "SELECT 1 WHERE a IN ($1, $2) AND b IN (( $3 ), $4)",
       F::kPgsql,
       "select ? where a in (?) and b in (?)",
       "select",
       {},
       {}},
      {"arrays",
       "select ARRAY[1,2,3], ARRAY[], array [[1],[2]], ARRAY['a']",
       F::kPgsql,
       "select array[?], array[], array [?], array[]",
       "select",
       {},
       {}},
      {"START_REPLICATION",
       "START_REPLICATION 0/16B3748",
       F::kPgsql,
       "start_replication ?",
       "start_replication",
       {},
       {}},
      {"START_REPLICATION SLOT",
       "START_REPLICATION SLOT s LOGICAL 0/1",
       F::kPgsql,
       "start_replication slot s logical ?/?",
       "start_replication",
       {},
       {}},
      {"START_REPLICATION with a glued one-byte token",
       "START_REPLICATION;",
       F::kPgsql,
       "start_replication?",
       "start_replication",
       {},
       {}},
      {"START_REPLICATION with a glued longer token",
       "START_REPLICATION;x y",
       F::kPgsql,
       "start_replication ? y",
       "start_replication",
       {},
       {}},

      // Column stripping.
      {"SELECT columns",
       "select aaa, bbb, ccc from t",
       F::kStripSelectColumns,
       "select <columns> from t",
       "select",
       {},
       {}},
      {"short SELECT columns stay",
       "select a, b from t",
       F::kStripSelectColumns,
       "select a, b from t",
       "select",
       {},
       {}},
      {"SELECT columns with a subquery",
       "SELECT aaaa, (SELECT bbbbbbbbbbbbbb FROM u) FROM t",
       F::kStripSelectColumns,
       "select <columns> from t",
       "select",
       {},
       {}},
      {"SELECT without FROM",
       "select aaaaaaaaaaaaaaaaa",
       F::kStripSelectColumns,
       "select <columns>",
       "select",
       {},
       {}},
      {"SELECT without FROM and room",
       "select 1",
       F::kStripSelectColumns,
       "select",
       "select",
       {},
       {}},
      {"SELECT stripping ignores other statements",
       "update t set a=1",
       F::kStripSelectColumns,
       "update t set a=?",
       "update",
       {},
       {}},
      {"SELECT stripping waits outside executable comments",
       "/*!select*/ aaaaaaaaaaaaaaaaaa from t",
       F::kStripSelectColumns,
       "/*!select*/ aaaaaaaaaaaaaaaaaa from t",
       "aaaaaaaaaaaaaaaaaa",
       {},
       {}},
      {"SELECT stripping only on truncation",
       "select aaa, bbb, ccc from t",
       F::kStripSelectColumnsOnTruncate,
       "select aaa, bbb, ccc from t",
       "select",
       {},
       {}},
      {"UPDATE assignments",
       "update t set a=1, b=2, c=3 where id=4",
       F::kStripUpdateColumns,
       "update t set <columns> where id=?",
       "update",
       {},
       {}},
      {"short UPDATE assignments stay",
       "update t set a=1 where id=4",
       F::kStripUpdateColumns,
       "update t set a=? where id=?",
       "update",
       {},
       {}},
      {"UPDATE without WHERE",
       "UPDATE t SET aaaaaa=1, bbbbbb=2",
       F::kStripUpdateColumns,
       "update t set <columns>",
       "update",
       {},
       {}},
      {"INSERT columns",
       "INSERT INTO t (a,b) VALUES (1,2)",
       F::kStripInsertColumns,
       "insert into t (...)",
       "insert",
       {},
       {}},
      {"INSERT SET",
       "INSERT INTO t SET a=1, b=2, c=3",
       F::kStripInsertColumns,
       "insert into t set <columns>",
       "insert",
       {},
       {}},
      {"INSERT SET without room",
       "INSERT INTO t SET a=1",
       F::kStripInsertColumns,
       "insert into t set",
       "insert",
       {},
       {}},
      {"INSERT ( without room", "insert(", F::kStripInsertColumns, "insert(", "insert", {}, {}},
  };
  // In the stripping rows, the marker <columns> takes 9 bytes. It replaces the 13 bytes of "aaa,
  // bbb, ccc", while the 4 bytes of "a, b" stay as they are before FROM. A list that runs to the
  // end of the text without room for the marker is removed instead, so "select 1" becomes
  // "select".
  for (const Case& c : cases) {
    // Failures are reported at the same few lines of expectCase for all rows, so only this name
    // tells which row failed.
    SCOPED_TRACE(c.name);
    expectCase(c, run(c.in, c.flags));
  }
}

TEST(DigestTest, DelimitersOfOneCall) {
  // The first byte parts a name from its value, the second parts one tag from the next. The last
  // piece, c=3, has no colon and so gives no tag, and Two is lowered to two.
  const std::string_view semicolons[] = {":;"};
  EXPECT_EQ(run("x /* a:1;b:Two; c=3 */", F::kNone, semicolons).tags,
            (std::vector<Tag>{{"a", "1"}, {"b", "two"}}));
  // A text that is not two bytes long leaves the setting in force.
  const std::string_view tooLong[] = {":;x"};
  // With the three-byte text ignored, "= " still rules: a:1 holds no equals sign and is dropped,
  // while c=3 counts.
  EXPECT_EQ(run("x /* a:1 c=3 */", F::kNone, tooLong).tags, (std::vector<Tag>{{"c", "3"}}));
}

TEST(DigestTest, TagDelimitersSetting) {
  // The rest of the test builds on this default. It stops here if another setting is in force,
  // since the later expectations would then mean nothing.
  ASSERT_EQ(TagDelimiters(), "= ");
  // A text shorter than two bytes is refused, the error names the setting, and the previous
  // delimiters stay in force.
  const Result<void> rejected = SetTagDelimiters(":");
  ASSERT_FALSE(rejected.has_value());
  EXPECT_NE(rejected.error().Message().find("tag-delimiters"), std::string::npos);
  EXPECT_EQ(TagDelimiters(), "= ");
  EXPECT_FALSE(SetTagDelimiters("").has_value());

  // Unlike the delimiters given to a single call, a longer text is accepted here and only its
  // first two bytes are kept.
  ASSERT_TRUE(SetTagDelimiters(":,ignored").has_value());
  EXPECT_EQ(TagDelimiters(), ":,");
  // The comma splits the comment into a:1 and "b:2 c=3". In the second value the space and the
  // equals sign are no delimiters now, so each becomes an underscore and the value reads 2_c_3.
  EXPECT_EQ(run("x /* a:1,b:2 c=3 */").tags, (std::vector<Tag>{{"a", "1"}, {"b", "2_c_3"}}));
  // Puts the default back, because the setting outlives this test and the tag rows of the table
  // depend on it.
  ASSERT_TRUE(SetTagDelimiters("= ").has_value());
  EXPECT_EQ(run("x /* a:1 c=3 */").tags, (std::vector<Tag>{{"c", "3"}}));
}

TEST(DigestTest, OnTruncateFlagsApplyToCutTexts) {
  // Cut after 30 bytes: the scan stops there, the flag says so, and the _ontruncate forms of
  // the stripping flags take effect.
  const std::string text = "select aaa, bbb, ccc, ddd, eee, fff from t where x = 1";
  struct TruncCase {
    std::string_view name;
    F flags;
    std::string_view digest;
  };
  // The cut falls right behind eee: 7 bytes for "select ", 20 for four names with comma and space,
  // and 3 for the last name. FROM is therefore never reached, the column list runs to the end, and
  // both stripping forms give the same digest.
  const TruncCase cases[] = {
      {"plain", F::kNone, "select aaa, bbb, ccc, ddd, eee"},
      {"select on truncate", F::kStripSelectColumnsOnTruncate, "select <columns>"},
      {"select always", F::kStripSelectColumns, "select <columns>"},
  };
  for (const TruncCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, since digesting overwrites the buffer.
    std::vector<char> buf(text.begin(), text.end());
    // The internal entry point takes the length limit as an argument, so a short text can stand
    // for one that exceeds the normal limit.
    const DigestResult r = internal::DigestWithMaxLen(buf, c.flags, {}, 30);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.digest, c.digest);
    EXPECT_EQ(r.verb, "select");
  }
  // Update stripping on a cut text, and a string that runs past the cut.
  std::string update = "update t set a=1, b=2, c=3, d=4, e=5 where id=4";
  std::vector<char> buf(update.begin(), update.end());
  // The 40 bytes end inside the word where, after "whe". That fragment does not end the assignment
  // list, so it disappears together with the list.
  EXPECT_EQ(internal::DigestWithMaxLen(buf, F::kStripUpdateColumnsOnTruncate, {}, 40).digest,
            "update t set <columns>");
  std::string quoted = "select 'abcdefghijklmnopqrstuvwxyz', 1";
  buf.assign(quoted.begin(), quoted.end());
  // Only "select 'ab" is scanned. The string has no closing quote within the limit and still
  // counts as one literal.
  EXPECT_EQ(internal::DigestWithMaxLen(buf, F::kNone, {}, 10).digest, "select ?");
  // Uncut texts do not strip on truncation.
  EXPECT_FALSE(run("select aaa, bbb, ccc from t", F::kStripSelectColumnsOnTruncate).truncated);
}

// Builds both the huge inputs and their expected digests, so the two grow together when the depth
// changes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

TEST(DigestTest, DeepNestingAndLongLists) {
  // Nested subqueries far deeper than any call stack could hold.
  constexpr int kDepth = 100000;
  // The nesting must survive in full. Only the keyword is lowered and the innermost 1 replaced.
  EXPECT_EQ(run(repeat("(SELECT ", kDepth) + "1" + repeat(")", kDepth)).digest,
            repeat("(select ", kDepth) + "?" + repeat(")", kDepth));
  // An IN list of values would shrink to (?), but one that opens with SELECT is a subquery, so its
  // structure has to be kept at each level.
  EXPECT_EQ(run(repeat("x IN (SELECT ", kDepth) + "1" + repeat(")", kDepth)).digest,
            repeat("x in (select ", kDepth) + "?" + repeat(")", kDepth));
  // Plain parentheses nested as deep, and a long chain of identical groups.
  EXPECT_EQ(run(repeat("(", kDepth) + "a" + repeat(")", kDepth)).digest,
            repeat("(", kDepth) + "a" + repeat(")", kDepth));
  // All groups are equal once 1 becomes ?. The first follows "where" and the second follows "or",
  // so those two differ with their lead-in text and stay, and the remaining 99999 repeat the
  // second and are dropped.
  EXPECT_EQ(run("select 1 where (a=1)" + repeat(" or (a=1)", kDepth)).digest,
            "select ? where (a=?) or (a=?)");
  // A VALUES list of many rows.
  EXPECT_EQ(run("INSERT INTO t (a, b) VALUES " + repeat("(1, 'x'), ", kDepth) + "(2, 'y')").digest,
            "insert into t (a, b) values (?)");
}

// String joins the names of the set flags with " | " and gives an empty text when there is nothing
// to name.
TEST(DigestTest, FlagNames) {
  struct FlagCase {
    F flags;
    std::string_view want;
  };
  // Names come out in a fixed order, so strip_insert_columns precedes strip_update_columns
  // although the row writes them the other way round. The flags for collecting comments and
  // compacting tags have no name and add nothing. The value 255 sets the eight low bits, and eight
  // names are expected for it.
  const FlagCase cases[] = {
      {F::kNone, ""},
      {F::kCollectComments | F::kCompactTagNames | F::kCompactTagValues, ""},
      {F::kMysql, "mysql"},
      {F::kMysql | F::kPgsql | F::kAnsiQuotes, "mysql | pgsql | ansi_quotes"},
      {F::kStripUpdateColumns | F::kStripInsertColumns | F::kCollectComments,
       "strip_insert_columns | strip_update_columns"},
      {static_cast<F>(255),
       "mysql | pgsql | ansi_quotes | strip_select_columns | strip_select_columns_ontruncate | "
       "strip_insert_columns | strip_update_columns | strip_update_columns_ontruncate"},
  };
  for (const FlagCase& c : cases) {
    // Traces the numeric value, because the name text is the very thing under test.
    SCOPED_TRACE(static_cast<int>(c.flags));
    EXPECT_EQ(String(c.flags), c.want);
  }
}

}  // namespace
}  // namespace qz::digest
