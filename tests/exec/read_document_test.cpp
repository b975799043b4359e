/*
 * Covers the pieces around a document conversion: turning a path or URL into a Python string
 * literal, placing two such literals in a fixed script, and reading the title from the JSON line
 * which that script prints. The literals are compared with expected text and also read back by a
 * real Python interpreter. The conversion itself is not run here; its script is compared as text
 * and its replies are given as sample strings.
 */
#include "exec/read_document.h"

#include <stdio.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/reply_budget.h"
#include "exec/test_support.h"

namespace quenra::exec {
namespace {

using quenra::testing::TempDir;

TEST(PythonStringLiteral, JsonStringsWithoutEscapedSlashes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"/home/me/report.pdf", "\"/home/me/report.pdf\""},
      {"https://example.com/a/b?x=1&y=<2>", "\"https://example.com/a/b?x=1&y=<2>\""},
      {"C:\\Users\\me\\a \"b\".docx", "\"C:\\\\Users\\\\me\\\\a \\\"b\\\".docx\""},
      {"tab\tnew\nline\x01", "\"tab\\tnew\\nline\\u0001\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"latin1-\xE9.txt", "\"latin1-\\udce9.txt\""},
      {"''' \"\"\" \\N{x}", "\"''' \\\"\\\"\\\" \\\\N{x}\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pythonStringLiteral(c.in), c.want) << c.in;
    EXPECT_EQ(pythonStringLiteral(c.in).find("\\/"), std::string::npos);
  }
  // Valid UTF-8 gives exactly the JSON string.
  EXPECT_EQ(pythonStringLiteral("a/b\"c\\d\x1f\xE2\x80\xA8"), dumpJson(Json("a/b\"c\\d\x1f\xE2\x80\xA8")));
}

// Python itself reads each literal back to the very bytes it came from, as a file name.
TEST(PythonStringLiteral, PythonReadsBackTheSameFileNameBytes) {
  const std::string names[] = {"/tmp/plain.pdf", "/tmp/with space/and'quote\".pdf", "/tmp/back\\slash/x",
                               "/tmp/caf\xC3\xA9/\xF0\x9F\x98\x80.md", "/tmp/latin1-\xE9\xFF.txt",
                               "/tmp/ctrl\x01\x1f\x7f.txt"};
  TempDir dir;
  std::string script = "import os, sys\n";
  // os.fsencode turns the surrogates back into raw bytes. Printing them as hex keeps control
  // characters and encodings from disturbing the comparison, with one line for each name.
  for (const auto& n : names) script += "sys.stdout.buffer.write(os.fsencode(" + pythonStringLiteral(n) + ").hex().encode() + b'\\n')\n";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before popen starts Python.
  std::ofstream(dir.path() + "/check.py") << script;
  FILE* p = ::popen(("/usr/bin/python3 " + dir.path() + "/check.py").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for Python and returns its status, so a script that fails to parse one of the
  // literals is reported here, not as a puzzling difference in the output.
  ASSERT_EQ(::pclose(p), 0) << out;
  std::string want;
  for (const auto& n : names) {
    // The bytes are taken as unsigned: a negative char would be widened to something like ffffffe9
    // and no longer fit the two digits.
    for (unsigned char c : n) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", c);
      want += hex;
    }
    want += "\n";
  }
  EXPECT_EQ(out, want);
}

TEST(BuildConversionScript, TheFixedScriptWithBothLiterals) {
  // The quotes in the file name arrive escaped inside the Python string, so the name cannot end
  // the literal early. The text goes to the second path, which leaves standard output to the title
  // alone.
  EXPECT_EQ(buildConversionScript("/docs/a \"q\".pdf", "/tmp/quenra-doc-1.md"),
            "\n"
            "from markitdown import MarkItDown\n"
            "import json\n"
            "\n"
            "md = MarkItDown()\n"
            "result = md.convert(\"/docs/a \\\"q\\\".pdf\")\n"
            "\n"
            "with open(\"/tmp/quenra-doc-1.md\", \"w\", encoding=\"utf-8\") as f:\n"
            "    f.write(result.text_content)\n"
            "\n"
            "print(json.dumps({\"title\": result.title or \"\"}, ensure_ascii=False))\n");
}

TEST(ParseMarkitdownPayload, TitleOrNothing) {
  struct Case {
    const char* in;
    const char* title;  // null: no title
    const char* error;  // null: success
  };
  // Blank output and a missing, null or empty title all count as success without a title. Errors
  // are compared as prefixes, so rows ending in a colon leave the JSON parser's own wording open.
  // Two objects in a row are rejected, not read as the first one.
  const Case cases[] = {
      {"", nullptr, nullptr},
      {" \n\t", nullptr, nullptr},
      {"{\"title\": \"\"}\n", nullptr, nullptr},
      {"{}", nullptr, nullptr},
      {"{\"title\": null}", nullptr, nullptr},
      {"{\"title\": \"Quarterly report\"}\n", "Quarterly report", nullptr},
      {"{\"title\": \"caf\xC3\xA9\", \"other\": 1}", "caf\xC3\xA9", nullptr},
      {"not json", nullptr, "Decode error: failed to parse document conversion metadata: "},
      {"[\"title\"]", nullptr, "Decode error: failed to parse document conversion metadata: metadata is not a JSON object"},
      {"{\"title\": 5}", nullptr, "Decode error: failed to parse document conversion metadata: title is not a string"},
      {"{\"title\": \"a\"}\n{\"title\": \"b\"}", nullptr, "Decode error: failed to parse document conversion metadata: "},
  };
  for (const auto& c : cases) {
    auto r = parseMarkitdownPayload(c.in);
    if (c.error) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
      EXPECT_TRUE(r.error().hasKind(ErrorKind::Decode));
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->has_value(), c.title != nullptr) << c.in;
      if (c.title) {
        // The first star unwraps the result, the second the optional title inside it.
        EXPECT_EQ(**r, c.title);
      }
    }
  }
}

TEST(ReadDocumentRecords, DescriptionVariantsAndSchema) {
  const std::string without = readDocumentDescription(false);
  const std::string with = readDocumentDescription(true);
  const std::string pointer = " For plain text and source code use `read_files` instead.";
  EXPECT_EQ(without.find(pointer), std::string::npos);
  EXPECT_NE(with.find("Useful for non-plain-text files." + pointer + " Requires `uv`."), std::string::npos);
  // The size check shows that the flag adds the length of the pointer sentence and nothing more.
  EXPECT_EQ(with.size(), without.size() + pointer.size());
  EXPECT_NE(without.find("or an http/https URL \xE2\x80\x94 relative paths are rejected"), std::string::npos);
  EXPECT_TRUE(without.ends_with("Default timeout: 120s (2 minutes, max 3600)."));

  Json in = record::schemaFor<ReadDocumentInput>();
  EXPECT_EQ(in["required"], Json::array({"path"}));
  Json out = record::schemaFor<ReadDocumentOutput>();
  EXPECT_EQ(out["required"], Json::array({"message", "content", "elapsed"}));
  EXPECT_EQ(readDocumentRanges()["timeout_secs"].minimum, 1.0);
  EXPECT_EQ(readDocumentRanges()["timeout_secs"].maximum, 3600.0);
}

}  // namespace
}  // namespace quenra::exec
