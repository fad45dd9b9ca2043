// Manifest parsing (leniency and rejection rules), the layout check of a fetched manifest, and the fetch
// itself against the loopback server.
#include "patch/manifest.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/json.hpp"
#include "support/fake_app.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace dhv::patch {
namespace {

using namespace std::string_literals;

using core::PatchError;

// Builds one chunk object as JSON text. The raw string leaves out the closing brace, so extra
// lands inside the object and has to start with a comma, as in ,"z":1. Parsed, it equals
// ChunkSpec{0, 4, "c1", 0, 3, "b1"}, where the two middle numbers are the place and length in the
// bundle.
std::string chunk(const std::string& extra = "") {
  return R"({"offset":0,"length":4,"crc":"c1","bundle_offset":0,"length_in_bundle":3,"bundle_crc":"b1")" +
         extra + "}";
}

// Unknown keys, missing chunks and chunks given as an object are accepted. The paths a..b.txt,
// ..x, ... and a. pin that a dot rule looks at whole path parts: a part is refused for being
// exactly "." or "..", not for containing dots.
TEST(ParseManifest, LenientShapesGiveFilesOrEmptyLists) {
  struct Case {
    const char* text;
    std::size_t files;
  } cases[] = {
      {R"({"manifest":[]})", 0},
      {R"({"manifest":[{"path":"a"}]})", 1},
      {R"({"manifest":[{"path":"a","chunks":{}}]})", 1},
      {R"({"manifest":[{"path":"dir/sub/a..b.txt","x":1,"chunks":[]}],"extra":true})", 1},
      {R"({"manifest":[{"path":".config/..x/.../a."}]})", 1},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest_json(c.text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(r->size(), c.files) << c.text;
  }
  // The unknown key "z" sits inside a chunk here. Comparing the whole FileSpec ties each JSON key
  // to its field; length 4 and length_in_bundle 3 differ, so swapping those two would show.
  auto full = parse_manifest_json(R"({"manifest":[{"path":"a","file_hash":"abc","chunks":[)" +
                                  chunk(R"(,"z":1)") + "]}]}");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->at(0), (FileSpec{"a", "abc", {ChunkSpec{0, 4, "c1", 0, 3, "b1"}}}));
}

// An empty, an absent and a non-text file_hash all end as empty text with one warning. Unlike a
// bad path or chunk value, a bad hash does not refuse the manifest.
TEST(ParseManifest, MissingHashWarnsAndGivesEmptyText) {
  // Each fragment brings its own trailing comma, because it is pasted in front of "path". The hash
  // is therefore read before the path, yet the warning must name p/q, so it can only be written
  // once the entry's path is known.
  for (const char* hash : {R"("file_hash":"",)", "", R"("file_hash":12,)"}) {
    test::LogCapture logs;
    auto r = parse_manifest_json(std::string(R"({"manifest":[{)") + hash + R"("path":"p/q"}]})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->at(0).file_hash, "");
    EXPECT_EQ(logs.count(log::Level::Warn, "file_hash missing in manifest for p/q"), 1u);
  }
}

// Offsets given as text, as -1 or as 1.5 get the same refusal as 18446744073709551616, which is
// UINT64_MAX + 1 and so just too large for the field. Bundle ids are refused when they hold a
// slash or a backslash or are "..".
TEST(ParseManifest, RejectsBadValuesAsCorruptData) {
  // Each refusal names the entry, and the chunk, key, path or bundle id it refused.
  struct Case {
    const char* text;
    std::string error;  // the error text after "Corrupt data: Invalid manifest: "
  };
  const Case cases[] = {
      {R"({"manifest":[{"path":"a","chunks":[{"offset":"0","length":4,"crc":"c","bundle_offset":0,"length_in_bundle":3,"bundle_crc":"b"}]}]})",
       "file entry 0 (a): chunk 0: missing or invalid \"offset\""},
      {R"({"manifest":[{"path":"a","chunks":[{"offset":-1,"length":4,"crc":"c","bundle_offset":0,"length_in_bundle":3,"bundle_crc":"b"}]}]})",
       "file entry 0 (a): chunk 0: missing or invalid \"offset\""},
      {R"({"manifest":[{"path":"a","chunks":[{"offset":1.5,"length":4,"crc":"c","bundle_offset":0,"length_in_bundle":3,"bundle_crc":"b"}]}]})",
       "file entry 0 (a): chunk 0: missing or invalid \"offset\""},
      {R"({"manifest":[{"path":"a","chunks":[{"offset":0,"length":4,"crc":7,"bundle_offset":0,"length_in_bundle":3,"bundle_crc":"b"}]}]})",
       "file entry 0 (a): chunk 0: missing or invalid \"crc\""},
      {R"({"manifest":[{"path":"a","chunks":[{"offset":0,"length":4,"crc":"c","bundle_offset":0,"length_in_bundle":3}]}]})",
       "file entry 0 (a): chunk 0: missing or invalid \"bundle_crc\""},
      {R"({"manifest":[{"path":"a","chunks":[{"offset":0,"length":4,"crc":"c","bundle_offset":0,"length_in_bundle":3,"bundle_crc":"x/y"}]}]})",
       "file entry 0 (a): chunk 0: invalid bundle id \"x/y\""},
      {R"({"manifest":[{"path":"a","chunks":[{"offset":0,"length":4,"crc":"c","bundle_offset":0,"length_in_bundle":3,"bundle_crc":".."}]}]})",
       "file entry 0 (a): chunk 0: invalid bundle id \"..\""},
      {R"({"manifest":[{"path":"a","chunks":[{"offset":0,"length":4,"crc":"c","bundle_offset":0,"length_in_bundle":3,"bundle_crc":"a\\b"}]}]})",
       "file entry 0 (a): chunk 0: invalid bundle id \"a\\\\b\""},
      {R"({"manifest":[{"path":"a","chunks":[{"offset":18446744073709551616,"length":4,"crc":"c","bundle_offset":0,"length_in_bundle":3,"bundle_crc":"b"}]}]})",
       "file entry 0 (a): chunk 0: missing or invalid \"offset\""},
      {R"({"manifest":[{"chunks":[]}]})", "file entry 0: missing or invalid \"path\""},
      {R"({"manifest":[{"path":""}]})", "file entry 0 (): path \"\" is not a safe relative path"},
      {R"({"manifest":[{"path":"/etc/passwd"}]})",
       "file entry 0 (/etc/passwd): path \"/etc/passwd\" is not a safe relative path"},
      {R"({"manifest":[{"path":"a/../../b"}]})",
       "file entry 0 (a/../../b): path \"a/../../b\" is not a safe relative path"},
      {R"({"manifest":[{"path":".."}]})", "file entry 0 (..): path \"..\" is not a safe relative path"},
      {R"({"manifest":[{"path":"a//b"}]})", "file entry 0 (a//b): path \"a//b\" is not a safe relative path"},
      {R"({"manifest":[{"path":"dir/"}]})", "file entry 0 (dir/): path \"dir/\" is not a safe relative path"},
      {R"({"manifest":[{"path":"/"}]})", "file entry 0 (/): path \"/\" is not a safe relative path"},
      {R"({"manifest":[{"path":"."}]})", "file entry 0 (.): path \".\" is not a safe relative path"},
      {R"({"manifest":[{"path":"./a"}]})", "file entry 0 (./a): path \"./a\" is not a safe relative path"},
      {R"({"manifest":[{"path":"a/./b"}]})",
       "file entry 0 (a/./b): path \"a/./b\" is not a safe relative path"},
      {R"({"manifest":[{"path":"a/."}]})", "file entry 0 (a/.): path \"a/.\" is not a safe relative path"},
      {R"({"manifest":[{"path":"a\u0000b"}]})",
       "file entry 0 (a\0b): path \"a\\0b\" is not a safe relative path"s},
      {R"({"manifest":[{"path":"ok"},{"path":3}]})", "file entry 1: missing or invalid \"path\""},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), PatchError::Kind::CorruptData) << c.text;
    // The whole text is compared, so escaping counts too. The name in parentheses is printed raw,
    // the quoted path or id escaped: a NUL appears as the two characters \0 and a single backslash
    // as two. Entry numbers start at 0, so the bad second entry is "file entry 1", without a name
    // because it has no usable path.
    EXPECT_EQ(r.error().to_string(), "Corrupt data: Invalid manifest: " + c.error) << c.text;
  }
  // Not JSON at all: the reader's own text follows.
  auto gateway = parse_manifest_json(R"(<html>502 Bad Gateway</html>)");
  ASSERT_FALSE(gateway.ok());
  EXPECT_EQ(gateway.error().kind(), PatchError::Kind::CorruptData);
  // rfind(prefix, 0) can match only at position 0, so a result of 0 means "starts with". The rest
  // of the message is the JSON reader's own and is left open here.
  EXPECT_EQ(gateway.error().to_string().rfind(
                "Corrupt data: Failed to parse manifest JSON (got HTML or invalid JSON?): ", 0),
            0u)
      << gateway.error().to_string();
  // A document without a file list is refused by name rather than read as an empty game.
  for (const char* text : {R"({})", R"([])", R"([1,2])", R"({"manifest":{}})", R"({"manifest":5})",
                           R"({"manifest":null})", R"({"version":"2"})", R"("manifest")"}) {
    // These texts are valid JSON, so the refusal has to be the missing list and not a parse
    // failure. They cover a top level that is no object, an absent "manifest" key, and a
    // "manifest" of the wrong type.
    auto r = parse_manifest_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), "Corrupt data: Manifest has no file list") << text;
  }
  auto html = parse_manifest_json("<html>");
  EXPECT_EQ(html.error().to_string().rfind(
                "Corrupt data: Failed to parse manifest JSON (got HTML or invalid JSON?): ", 0),
            0u);
}

// The reader streams the text into records, so it must read JSON exactly as a document parser would: escapes,
// numbers, duplicate keys (the last one counts) and a byte-order mark.
TEST(ParseManifest, ReadsJsonAsADocumentParserWould) {
  const std::string c = chunk();
  // Duplicate keys decide most rows. A file_hash of "h" followed by 5 ends as empty text, and good
  // chunks followed by {} end as no chunks. An error inside a value that a later duplicate
  // replaces must be dropped as well: the chunk with offset "0" and the entry with path 3 do no
  // harm, so the parser cannot refuse at the first bad value it meets.
  struct Case {
    std::string text;
    std::vector<FileSpec> files;
  } cases[] = {
      {R"({"manifest":[{"path":"d\/\u00e9\ud83d\ude00.txt","file_hash":"h\u0041"}]})",
       {{"d/\xc3\xa9\xf0\x9f\x98\x80.txt", "hA", {}}}},
      {"\xef\xbb\xbf {\"manifest\" : [ {\"path\" : \"\xc3\xa9\"} ] }\n", {{"\xc3\xa9", "", {}}}},
      {R"({"manifest":[{"path":"x"}],"n":[-1,1.5e-400,1e308,-0,123456789012345678901234,true,null]})",
       {{"x", "", {}}}},
      {R"({"manifest":[{"path":"a","path":"b","file_hash":"h","file_hash":5}]})", {{"b", "", {}}}},
      {R"({"manifest":[{"path":"a","chunks":[)" + c + R"(],"chunks":{}}]})", {{"a", "", {}}}},
      {R"({"manifest":[{"path":"a","chunks":[{"offset":"0"}],"chunks":[)" + c + "]}]}",
       {{"a", "", {ChunkSpec{0, 4, "c1", 0, 3, "b1"}}}}},
      {R"({"manifest":[{"path":"a","chunks":[{"offset":0,"offset":9,"length":4,"crc":"c1","bundle_offset":0,"length_in_bundle":3,"bundle_crc":"b1"}]}]})",
       {{"a", "", {ChunkSpec{9, 4, "c1", 0, 3, "b1"}}}}},
      {R"({"manifest":[{"path":3}],"manifest":[{"path":"z"}]})", {{"z", "", {}}}},
  };
  for (const auto& k : cases) {
    auto r = parse_manifest_json(k.text);
    ASSERT_TRUE(r.ok()) << k.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, k.files) << k.text;
  }
  // A later "manifest" that is no list takes the file list away.
  auto gone = parse_manifest_json(R"({"manifest":[{"path":"a"}],"manifest":null})");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().to_string(), "Corrupt data: Manifest has no file list");
}

// A text that is not JSON is refused with the JSON reader's own words, whatever shape it has.
TEST(ParseManifest, InvalidJsonKeepsTheReadersErrorText) {
  // This text is valid by itself, so the rows that append a comma or an x fail only because of
  // what follows the finished document.
  const std::string list = R"({"manifest":[{"path":"a"}]})";
  // The rows cover empty input, trailing text, broken escapes, lone surrogates, raw control bytes,
  // invalid UTF-8, malformed numbers and a cut byte-order mark. 1e309 is refused as too large for
  // a double, while 1e308 is accepted in the test before; a 1 followed by 400 zeros is refused for
  // the same reason.
  const std::string cases[] = {
      "",
      " ",
      "<html>",
      list + ",",
      list + "x",
      R"({"manifest":[{"path":"a"},]})",
      R"({"manifest":[{"path":"a"}])",
      R"({"manifest":[{"path":"a\q"}]})",
      R"({"manifest":[{"path":"\ud800"}]})",
      R"({"manifest":[{"path":"\udc00x"}]})",
      R"({"manifest":[{"path":"\u12"}]})",
      "{\"manifest\":[{\"path\":\"a\x01\"}]}",
      "{\"manifest\":[{\"path\":\"\xc3\"}]}",
      "{\"manifest\":[{\"path\":\"\xed\xa0\x80\"}]}",
      "{\"manifest\":[]}\xff",
      R"({"manifest":[],"n":01})",
      R"({"manifest":[],"n":1.})",
      R"({"manifest":[],"n":-})",
      R"({"manifest":[],"n":1e309})",
      R"({"manifest":[],"n":1)" + std::string(400, '0') + "}",
      R"({"manifest":[],"n":tru})",
      R"({"manifest":[{"path":3}],)",  // an entry's error does not hide a later syntax error
      "\xef\xbb{}",
  };
  for (const auto& text : cases) {
    std::string expected;
    // The expected wording is taken from Json::parse at run time, so the test holds the streaming
    // reader to the document parser without copying the library's messages, which may change with
    // its version.
    try {
      Json doc = Json::parse(text);
      // A row that turns out to be valid JSON would have no text to compare with, so it is
      // reported as a mistake in the table and the loop goes on.
      ADD_FAILURE() << "valid JSON: " << text;
      continue;
    } catch (const std::exception& e) {
      expected =
          std::string("Corrupt data: Failed to parse manifest JSON (got HTML or invalid JSON?): ") + e.what();
    }
    auto r = parse_manifest_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), expected) << text;
  }
}

// Nesting is bounded as for every document from outside; the bound is judged before anything else is wrong.
TEST(ParseManifest, RefusesDocumentsNestedBeyondTheDepthBound) {
  const std::string deep_error =
      "Corrupt data: Failed to parse manifest JSON (got HTML or invalid JSON?): " + json_depth_error();
  // For example, nested(3) gives {"manifest":[],"x":[[]]}: the object and two arrays. Use it with
  // 2 levels or more; with 1 the key "x" would have no value and the text would not be JSON.
  auto nested = [](int levels) {  // the top-level object is one level
    return R"({"manifest":[],"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // A document exactly at the bound is accepted, and the first row below is one level deeper, so
  // the pair fixes the limit from both sides.
  EXPECT_TRUE(parse_manifest_json(nested(MAX_JSON_DEPTH)).ok());
  // Apart from the first row, these texts are also broken JSON, and in the last one the stray
  // brace comes before the deep part. The depth error must still win, so depth has to be judged
  // over the text beyond an earlier syntax error. The rows with 300 brackets work only while
  // MAX_JSON_DEPTH stays below that.
  const std::string cases[] = {
      nested(MAX_JSON_DEPTH + 1),
      std::string(100000, '['),
      R"({"manifest":[{"path":"a"},)" + std::string(300, '{') + "}",
      R"({"manifest":[},)" + std::string(300, '['),
  };
  for (const auto& text : cases) {
    auto r = parse_manifest_json(text);
    // Only the first 40 characters are shown, since one of the texts is 100000 brackets long.
    ASSERT_FALSE(r.ok()) << text.substr(0, 40);
    EXPECT_EQ(r.error().to_string(), deep_error) << text.substr(0, 40);
  }
}

// Entries before a bad one were read in full: their warnings are logged, as for any parse; a text that is not
// JSON logs none.
TEST(ParseManifest, WarnsForEntriesBeforeABadOneOnly) {
  // In the first row p/q lacks a hash and warns, r has one, the third entry is refused, and s
  // after it must stay silent: one warning. The second row has a trailing comma, so it is not JSON
  // and p/q may not warn either. Warnings therefore have to be held back until the text has been
  // read to its end.
  struct Case {
    const char* text;
    std::size_t warnings;
  } cases[] = {
      {R"({"manifest":[{"path":"p/q"},{"path":"r","file_hash":"h"},{"path":3},{"path":"s"}]})", 1},
      {R"({"manifest":[{"path":"p/q"},{"path":3}],})", 0},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    EXPECT_FALSE(parse_manifest_json(c.text).ok()) << c.text;
    EXPECT_EQ(logs.count(log::Level::Warn, "file_hash missing in manifest for"), c.warnings) << c.text;
    // The same number for the general text and for p/q shows that no other entry, s above all, was
    // warned about.
    EXPECT_EQ(logs.count(log::Level::Warn, "file_hash missing in manifest for p/q"), c.warnings) << c.text;
  }
}

TEST(ManifestLayout, RejectsDuplicatePathsGapsOverlapsAndOverflow) {
  // Each span is (offset, length) in the file. The bundle side is the same for every chunk, offset
  // 0 and length 1, so only the file layout can be at fault unless a test changes it.
  auto file = [](std::string path, std::vector<std::pair<std::uint64_t, std::uint64_t>> spans) {
    FileSpec f{std::move(path), "", {}};
    for (auto [o, l] : spans) f.chunks.push_back(ChunkSpec{o, l, "c", 0, 1, "b"});
    return f;
  };
  // Chunks may be listed in any order: {4, 4} and {0, 4} together cover bytes 0 to 8 without a
  // gap. A file without chunks and a chunk of length 0 are accepted too.
  EXPECT_TRUE(check_manifest_layout({file("a", {{4, 4}, {0, 4}}), file("b", {}), file("c", {{0, 0}})}).ok());
  FileSpec big_bundle = file("z", {{0, 1}});
  // With length_in_bundle 1, the end of this chunk would be UINT64_MAX + 1, which wraps to 0 in 64
  // bits. The check has to notice this before it relies on the sum.
  big_bundle.chunks[0].bundle_offset = UINT64_MAX;
  // Each refusal names the path and, for a gap or an overlap, the offsets.
  struct Case {
    std::vector<FileSpec> files;
    const char* error;  // after "Corrupt data: "
  };
  // The expected offset is the end of the chunk before, or 0 for the first: after {0, 4} it is 4,
  // so 5 leaves a gap and 3 overlaps. In the overflow row the first chunk ends exactly at
  // UINT64_MAX, which is allowed; the second would end 2 further on, and the wrapped sum would be
  // 1.
  const Case cases[] = {
      {{file("a", {{0, 4}}), file("a", {{0, 4}})}, "Manifest lists the path a more than once"},
      {{file("a", {{0, 4}, {5, 4}})}, "Manifest entry a: chunks leave a gap at offset 5 (expected offset 4)"},
      {{file("a", {{0, 4}, {3, 4}})}, "Manifest entry a: chunks overlap at offset 3 (expected offset 4)"},
      {{file("a", {{1, 4}})}, "Manifest entry a: chunks leave a gap at offset 1 (expected offset 0)"},
      {{file("a", {{0, UINT64_MAX}, {UINT64_MAX, 2}})},
       "Manifest entry a has a chunk beyond the largest file size"},
      {{big_bundle}, "Manifest entry z has a chunk beyond the largest bundle size"},
  };
  for (const auto& c : cases) {
    auto r = check_manifest_layout(c.files);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().kind(), PatchError::Kind::CorruptData);
    EXPECT_EQ(r.error().to_string(), std::string("Corrupt data: ") + c.error);
  }
}

// Manifests that could never be applied: refused when read, naming the path, before anything is downloaded.
TEST(ManifestLayout, RefusesPathsThatClashWithEachOtherOrWithThePatchersOwnEntries) {
  // A clash is found whichever of the two paths is listed first. The patcher's own names are
  // reserved without regard to case, only as the first part of a path, and for the database also
  // with anything after a "-": game.db-anything is refused, while game.dbx and data/game.db pass.
  // The temporary suffix counts only at the very end, in any folder.
  struct Case {
    std::vector<std::string> paths;
    const char* text;  // empty: accepted
  } cases[] = {
      {{"a", "a/b"}, "Manifest lists a as a file and as a folder of a/b"},
      {{"x/y/z", "x/y"}, "Manifest lists x/y as a file and as a folder of x/y/z"},
      {{"p1", "p1.dhv_tmp"}, "Manifest path p1.dhv_tmp ends in the patcher's temporary suffix .dhv_tmp"},
      {{"d/.dhv_tmp"}, "Manifest path d/.dhv_tmp ends in the patcher's temporary suffix .dhv_tmp"},
      {{".bundles"}, "Manifest path .bundles lies where the patcher keeps its own entry .bundles"},
      {{".bundles/abc.bin"},
       "Manifest path .bundles/abc.bin lies where the patcher keeps its own entry .bundles"},
      {{".dhv_patch_incomplete"},
       "Manifest path .dhv_patch_incomplete lies where the patcher keeps its own entry"},
      {{".dhv_write_probe/x"}, "Manifest path .dhv_write_probe/x lies where the patcher keeps its own entry"},
      {{"game.db"}, "Manifest path game.db lies where the patcher keeps its own entry game.db"},
      {{"game.db-wal"}, "Manifest path game.db-wal lies where"},
      {{"game.db-shm"}, "Manifest path game.db-shm lies where"},
      // SQLite's other files beside the database, and every spelling a folder that ignores case takes for
      // the same entry.
      {{"game.db-journal/x"}, "Manifest path game.db-journal/x lies where the patcher keeps its own entry"},
      {{"game.db-anything"}, "Manifest path game.db-anything lies where"},
      {{"Game.db"}, "Manifest path Game.db lies where the patcher keeps its own entry Game.db"},
      {{".Bundles/readme.bin"}, "Manifest path .Bundles/readme.bin lies where"},
      {{".DHV_patch_incomplete"}, "Manifest path .DHV_patch_incomplete lies where"},
      {{".dhv_WRITE_probe"}, "Manifest path .dhv_WRITE_probe lies where"},
      {{"GAME.DB-WAL"}, "Manifest path GAME.DB-WAL lies where"},
      // Names that merely resemble them, or lie deeper, are the game's.
      {{"ab", "a/b", "a.b/c", "data/game.db", "game.dbx", "game.db_x", ".bundles2", "x.dhv_tmp.pak",
        "sub/.bundles/x"},
       ""},
  };
  for (const auto& c : cases) {
    std::vector<FileSpec> files;
    // Empty hashes and chunk lists keep the other layout checks out of play, so a refusal can only
    // come from the paths.
    for (const auto& p : c.paths) files.push_back(FileSpec{p, "", {}});
    auto r = check_manifest_layout(files);
    SCOPED_TRACE(c.paths.back());
    // The accepting row has an empty text. It must leave the loop here, because an empty prefix
    // would match whatever error came back.
    if (*c.text == '\0') {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), PatchError::Kind::CorruptData);
    // Only the start is compared, as several rows give a shortened text.
    EXPECT_EQ(r.error().to_string().rfind(std::string("Corrupt data: ") + c.text, 0), 0u)
        << r.error().to_string();
  }
}

// Every test gets its own fake app, state manager and loopback server, so request counts and
// faults do not carry over. Members are built in the order they are declared, and manager_ takes
// app_, so app_ has to stay above it.
class OpenManifest : public ::testing::Test {
 protected:
  // Uses a 5 ms pause between attempts, so that tests which run through the retries finish
  // quickly. Tests that need a cancel flag or a transfer floor fill in their own options and call
  // open_manifest directly.
  Result<OpenedManifest, PatchError> open(const std::string& url) {
    ManifestFetchOptions o;
    o.retry_pause = std::chrono::milliseconds(5);
    return open_manifest(url, manager_, o);
  }
  test::FakeApp app_;
  core::GameStateManager manager_{app_};
  test::TestHttpServer server_;
};

TEST_F(OpenManifest, FetchesParsesAndKeepsRawText) {
  const std::string text = R"({"manifest":[{"path":"a","file_hash":"h","chunks":[)" + chunk() + "]}]}";
  server_.serve_content("/m.json", text, "application/json");
  auto r = open(server_.url("/m.json"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The raw text must be the served bytes, not the parsed manifest written out again.
  EXPECT_EQ(r->raw, text);
  EXPECT_EQ(r->files.size(), 1u);
  // A successful fetch ends with the state still at the manifest stage of the scan; moving on from
  // there is not part of open_manifest.
  EXPECT_EQ(core::get_current_state(), core::patching_scan(core::scan::FetchingManifest{}));
}

TEST_F(OpenManifest, FailuresAndRetries) {
  server_.serve_content("/html", "<html>oops</html>", "text/html");
  // The JSON is complete before the stray 0xff byte. The expected error is the one about decoding,
  // so UTF-8 is checked before the text goes to the parser.
  server_.serve_content("/latin1", std::string("{\"manifest\":[]}\xff"), "application/json");
  server_.serve_content("/dup", R"({"manifest":[{"path":"a"},{"path":"a"}]})", "application/json");
  server_.serve_content("/flaky", R"({"manifest":[]})", "application/json");
  // Three responses are cut to 3 bytes and the fourth is whole, so the last permitted retry
  // succeeds: 4 requests and a good result. "/dead" sets no number of times and its fault outlasts
  // all 4 attempts.
  server_.add_fault("/flaky", test::HttpFault{.truncate_to = 3, .times = 3});
  server_.serve_content("/dead", R"({"manifest":[]})", "application/json");
  server_.add_fault("/dead", test::HttpFault{.truncate_to = 3});

  // The request count tells what is retried. A 404 and bad content are final after 1 request,
  // while a broken transfer is tried 1 + 3 times. The "/dup" row also shows that the layout check
  // runs as part of the fetch.
  struct Case {
    const char* path;
    bool ok;
    std::size_t requests;
    const char* text;
  } cases[] = {
      {"/missing", false, 1, "Network error (download manifest) for {url}: HTTP 404 Not Found"},
      {"/html", false, 1, "Corrupt data: Failed to parse manifest JSON (got HTML or invalid JSON?)"},
      {"/latin1", false, 1, "Network error (decode manifest as UTF-8) for {url}"},
      {"/dup", false, 1, "Corrupt data: Manifest lists the path a more than once"},
      {"/flaky", true, 4, ""},
      {"/dead", false, 4, "Network error (read manifest response after 3 retries) for {url}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_.reset_counts();
    std::string url = server_.url(c.path);
    auto r = open(url);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(server_.request_count(c.path), c.requests);
    if (!c.ok) {
      std::string expected = c.text;
      // The server's address is known only at run time, so the table holds the 5-character mark
      // {url}, which is replaced here. Rows without the mark are compared as they are.
      if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
      EXPECT_EQ(r.error().to_string().rfind(expected, 0), 0u) << r.error().to_string();
    }
  }
}

// A manifest that trickles in fails each attempt at the transfer floor bundles have (held for a second
// here instead of a minute), and a cancel ends the fetch at once, during a transfer or a pause.
TEST_F(OpenManifest, ATrickleFailsAtTheFloorAndACancelEndsTheFetch) {
  const std::string text = R"({"manifest":[{"path":"a","file_hash":"h","chunks":[)" + chunk() + "]}]}";
  // Spaces after the document are still valid JSON; they only make it long. At 2 bytes per 100 ms,
  // about 20 bytes a second, the padding alone takes some 51 seconds, so the transfer is far below
  // the floor of 1024 and cannot finish before the floor ends it.
  server_.serve_content("/slow.json", text + std::string(1024, ' '), "application/json");
  server_.add_fault("/slow.json",
                    test::HttpFault{.delay_per_piece = std::chrono::milliseconds(100), .piece_bytes = 2});
  ManifestFetchOptions o;
  o.retry_pause = std::chrono::milliseconds(5);
  o.low_speed = {1024, 1};
  auto r = open_manifest(server_.url("/slow.json"), manager_, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().operation(), "read manifest response after 3 retries") << r.error().to_string();
  EXPECT_EQ(server_.request_count("/slow.json"), 4u);

  for (const bool in_pause : {false, true}) {
    SCOPED_TRACE(in_pause ? "in a pause" : "in a transfer");
    server_.reset_counts();
    std::atomic<bool> cancel{false};
    ManifestFetchOptions c;
    c.cancel = &cancel;
    // With a pause of an hour, the second round can end in good time only if the cancel interrupts
    // the pause. In the first round the short pause has the opposite use: a retry wrongly started
    // after the cancel would soon show as a second request.
    c.retry_pause = in_pause ? std::chrono::hours(1) : std::chrono::milliseconds(5);
    // The pause round needs the one-second floor to make its first attempt fail. The transfer
    // round keeps the default limit, so that the attempt is still running when the cancel arrives.
    c.low_speed = in_pause ? http::LowSpeedLimit{1024, 1} : http::LowSpeedLimit{};
    // The flag is raised from a second thread because open_manifest blocks this one. Waiting for
    // the first request makes sure that the cancel hits a running fetch and not one that has yet
    // to start.
    std::thread raise([&] {
      while (server_.request_count("/slow.json") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (in_pause) std::this_thread::sleep_for(std::chrono::seconds(2));  // the first attempt failed by then
      cancel.store(true);
    });
    auto cancelled = open_manifest(server_.url("/slow.json"), manager_, c);
    // The join must come before the assertions: a failed ASSERT returns at once, and destroying a
    // thread that is still joinable ends the program. The thread also uses cancel, which lives in
    // this scope.
    raise.join();
    ASSERT_FALSE(cancelled.ok());
    EXPECT_TRUE(cancelled.error().is_cancelled()) << cancelled.error().to_string();
    EXPECT_EQ(server_.request_count("/slow.json"), 1u);
  }
}

TEST_F(OpenManifest, RefusedConnectionAndInvalidUrlRetryThreeTimes) {
  // The address is taken while the server runs and then used after stop(), so nothing listens on
  // its port any more.
  std::string dead = server_.url("/m.json");
  server_.stop();
  for (const std::string& url : {dead, std::string("not a url"), std::string("ftp://example.com/m.json")}) {
    test::LogCapture logs;
    auto r = open(url);
    ASSERT_FALSE(r.ok());
    // The operation tells how far an attempt got: "download manifest" when no response came, "read
    // manifest response" when the body broke off, as in the tests above. An unusable URL is
    // treated like a refused connection and goes through the same retries.
    EXPECT_EQ(r.error().operation(), "download manifest after 3 retries") << url;
    // There is one warning for each of the 3 retries; the failure that ends the fetch is returned
    // as the error instead.
    EXPECT_EQ(logs.count(log::Level::Warn, "Failed to download manifest (attempt"), 3u) << url;
    EXPECT_EQ(logs.count(log::Level::Warn, "(attempt 3/3)"), 1u);
  }
}

}  // namespace
}  // namespace dhv::patch
