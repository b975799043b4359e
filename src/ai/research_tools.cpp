/*
 * Turns a tool call written by the model, a name plus a string of JSON arguments, into a call of a
 * web handler and the handler's output into Markdown text. The arguments are decoded into a typed
 * record, which a run function per operation copies into the handler's input; the handler's
 * outcome is then unwrapped into a Result. A failure at any of these stages ends the call and
 * comes back as the Result's error. The names and properties in the tool list must agree with the
 * names compared in the dispatcher and with the field names of the argument records, or a call
 * that follows the schema would not decode or run.
 */
#include "ai/research_tools.h"

#include "ai/researcher.h"
#include "core/format.h"
#include "web/web_crawl.h"
#include "web/web_extract.h"
#include "web/web_search.h"
#include "web/web_sitemap.h"

namespace quenra::ai {

namespace {

Json stringProperty(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

Json objectSchema(Json properties, std::vector<std::string> required) {
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// The model writes tool arguments as a JSON object; keys match without regard to case.
template <class T>
Result<T> decodeArguments(const std::string& name, const std::string& arguments) {
  // Malformed JSON and JSON of the wrong shape are wrapped with the same text, for example "parse
  // web_crawl args", so the tool is named in both cases.
  auto parsed = parseJson(arguments);
  if (!parsed) return fail(Error::wrapf("parse " + name + " args", parsed.error()));
  auto decoded = record::fromJson<T>(*parsed, record::DecodeOptions{true});
  if (!decoded) return fail(Error::wrapf("parse " + name + " args", decoded.error()));
  return decoded;
}

// An error wins over any output that came with it. An outcome with neither yields a
// value-initialized Out, so the run functions go on with empty text instead of failing.
template <class Out>
Result<Out> outputOf(ToolOutcome<Out> outcome) {
  if (outcome.error) return fail(*outcome.error);
  if (!outcome.output) return Out{};
  return std::move(*outcome.output);
}

// An unset maxResults is passed on unset, which leaves the choice to the handler. The answer and
// image sections appear only when they have text, so three results without an answer start with
// "## Results (3)".
Result<std::string> runSearch(const Context& ctx, const std::string& apiKey, const AgentSearchInput& args) {
  web::WebSearchInput in;
  in.query = args.query;
  in.maxResults = args.maxResults;
  auto out = outputOf(web::webSearch(ctx, in, apiKey));
  if (!out) return fail(out.error());
  std::string text;
  if (out->answer && !out->answer->empty()) text += "## Answer\n" + *out->answer + "\n\n";
  text += strprintf("## Results (%lld)\n", static_cast<long long>(out->resultCount)) + out->resultsMarkdown;
  if (out->imagesMarkdown && !out->imagesMarkdown->empty()) text += "\n## Images\n" + *out->imagesMarkdown;
  return text;
}

// URLs that failed are reported below the content and do not fail the call, so the model still
// gets the pages that could be read. The blank test uses the trimmed text, but the text is
// appended as it came.
Result<std::string> runExtract(const Context& ctx, const std::string& apiKey, const AgentExtractInput& args) {
  web::WebExtractInput in;
  in.urls = args.urls;
  auto out = outputOf(web::webExtract(ctx, in, apiKey));
  if (!out) return fail(out.error());
  std::string text = std::move(out->content);
  if (out->failedResultsMarkdown && !trimSpace(*out->failedResultsMarkdown).empty()) {
    text += "\n\n## Failed URLs\n" + *out->failedResultsMarkdown;
  }
  return text;
}

// Only the start URL is set; every other field keeps the default of WebCrawlInput. The content is
// returned without a heading of its own.
Result<std::string> runCrawl(const Context& ctx, const std::string& apiKey, const AgentCrawlInput& args) {
  web::WebCrawlInput in;
  in.url = args.url;
  auto out = outputOf(web::webCrawl(ctx, in, apiKey));
  if (!out) return fail(out.error());
  return std::move(out->content);
}

Result<std::string> runSitemap(const Context& ctx, const std::string& apiKey, const AgentSitemapInput& args) {
  web::WebSitemapInput in;
  in.url = args.url;
  auto out = outputOf(web::webSitemap(ctx, in, apiKey));
  if (!out) return fail(out.error());
  // The cast matches %lld on platforms where the 64-bit count has another underlying type.
  return strprintf("## Discovered URLs for %s (%lld found)\n", out->baseUrl.c_str(),
                   static_cast<long long>(out->urlCount)) +
         out->urls;
}

// Callers name Args, while Run is deduced from the function passed. When decoding fails, run is
// not called, so bad arguments cause no web request.
template <class Args, class Run>
Result<std::string> decodeAndRun(const Context& ctx, const std::string& apiKey, const std::string& name,
                                 const std::string& arguments, Run run) {
  auto args = decodeArguments<Args>(name, arguments);
  if (!args) return fail(args.error());
  return run(ctx, apiKey, *args);
}

}  // namespace

// Built on the first call and deliberately never freed, so the returned reference stays valid even
// for threads still running while static objects are destroyed. max_results is not among the
// required names, which matches its optional field in AgentSearchInput.
const std::vector<ToolInfo>& researchToolInfos() {
  static const std::vector<ToolInfo>& infos = *new std::vector<ToolInfo>{
      {"web_search", "Search the web for information. Returns search results with titles, URLs, and content summaries.",
       objectSchema(
           {{"query", stringProperty("Search query string. Be specific for better results")},
            {"max_results", {{"type", "integer"}, {"description", "Maximum results to return (0-20, default: 5)"}}}},
           {"query"})},
      {"web_extract", "Extract and read content from web pages. Provide a list of URLs to extract their content.",
       objectSchema({{"urls",
                      {{"type", "array"},
                       {"items", {{"type", "string"}}},
                       {"description", "List of URLs to extract content from (max 20)"}}}},
                    {"urls"})},
      {"web_crawl", "Crawl a website starting from a URL. Discovers and extracts content from multiple pages.",
       objectSchema({{"url", stringProperty("The starting URL to crawl from")}}, {"url"})},
      {"web_sitemap", "Discover all URLs on a website. Returns a list of URLs found starting from a given URL.",
       objectSchema({{"url", stringProperty("The starting URL to map from")}}, {"url"})},
  };
  return infos;
}

// Names are compared exactly, including case. An unknown name fails before its arguments are
// parsed.
Result<std::string> dispatchWebTool(const Context& ctx, const std::string& apiKey, const std::string& name,
                                    const std::string& arguments) {
  if (name == "web_search") return decodeAndRun<AgentSearchInput>(ctx, apiKey, name, arguments, runSearch);
  if (name == "web_extract") return decodeAndRun<AgentExtractInput>(ctx, apiKey, name, arguments, runExtract);
  if (name == "web_crawl") return decodeAndRun<AgentCrawlInput>(ctx, apiKey, name, arguments, runCrawl);
  if (name == "web_sitemap") return decodeAndRun<AgentSitemapInput>(ctx, apiKey, name, arguments, runSitemap);
  return fail(Error::plain("unknown tool: " + name));
}

// The query is trimmed before the check, so one made only of spaces is refused without starting a
// run.
Result<std::string> dispatchWebResearchTool(const Context& ctx, Researcher& researcher, const std::string& arguments,
                                            const Reporter& reporter) {
  const std::string name = "web_research";
  auto args = decodeArguments<AgentResearchInput>(name, arguments);
  if (!args) return fail(args.error());
  std::string query(trimSpace(args->query));
  if (query.empty()) return fail(Error::plain(name + ": query is required"));
  std::optional<std::string> context;
  // A blank context becomes nullopt, so the researcher sees "no constraints" in one form only. For
  // example, "  " is dropped and " EU only " is passed as "EU only".
  if (std::string trimmed(trimSpace(args->context)); !trimmed.empty()) context = std::move(trimmed);
  return researcher.research(ctx, query, context, reporter);
}

}  // namespace quenra::ai
