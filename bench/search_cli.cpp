// Runs list_dir, glob_files or grep_files once on JSON arguments and prints the output record, so the
// handlers can be timed against other tools with hyperfine.
//
//   search_cli grep_files '{"pattern":"foo","path":"/tmp/tree"}'

#include <cstdio>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "core/record.h"
#include "files/glob_files.h"
#include "files/grep_files.h"
#include "files/list_dir.h"

namespace {

// In and Out cannot be deduced from the arguments, so each call names them, while Handler comes
// from the lambda. Arguments that do not convert to In return 2, an outcome with an error returns
// 1, and anything else 0.
template <class In, class Out, class Handler>
int runTool(const quenra::Json& args, Handler handler) {
  auto input = quenra::record::fromJson<In>(args);
  if (!input) {
    std::fprintf(stderr, "bad arguments: %s\n", input.error().text().c_str());
    return 2;
  }
  quenra::ToolOutcome<Out> outcome = handler(quenra::Context::background(), *input);
  // Error and output are tested separately, so an outcome carrying both prints the error on
  // standard error and the record on standard output, and still returns 1.
  if (outcome.error) std::fprintf(stderr, "error: %s\n", outcome.error->text().c_str());
  if (outcome.output) std::printf("%s\n", quenra::dumpJson(quenra::record::toJson(*outcome.output)).c_str());
  return outcome.error ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: search_cli list_dir|glob_files|grep_files JSON\n");
    return 2;
  }
  // Parsed before the tool name is looked at, so bad JSON is what gets reported even when the tool
  // is unknown too; both cases exit with 2.
  auto args = quenra::parseJson(argv[2]);
  if (!args) {
    std::fprintf(stderr, "bad JSON: %s\n", args.error().text().c_str());
    return 2;
  }
  const std::string_view tool = argv[1];
  using namespace quenra::files;
  if (tool == "list_dir") {
    return runTool<ListDirInput, ListDirOutput>(*args, [](const auto& c, const auto& i) { return listDir(c, i); });
  }
  if (tool == "glob_files") {
    return runTool<GlobFilesInput, GlobFilesOutput>(*args,
                                                    [](const auto& c, const auto& i) { return globFiles(c, i); });
  }
  if (tool == "grep_files") {
    return runTool<GrepFilesInput, GrepFilesOutput>(*args,
                                                    [](const auto& c, const auto& i) { return grepFiles(c, i); });
  }
  std::fprintf(stderr, "unknown tool %s\n", argv[1]);
  return 2;
}
