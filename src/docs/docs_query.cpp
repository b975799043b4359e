/*
 * Fetches the documentation of one library for a query and returns it as a single string.
 * docsQueryDocs checks the input, builds the URL, fetches through the shared docs client and
 * leaves the body to fitContent, which decides whether it goes back whole or as its head with a
 * pointer to the saved text. The body is passed on as received and is not parsed, even when JSON
 * was asked for.
 */
#include "docs/docs_query.h"

#include "core/format.h"
#include "core/reply_budget.h"
#include "core/validation.h"
#include "docs/docs_client.h"
#include "exec/output_files.h"
#include "net/url.h"

namespace quenra::docs {

const std::string_view kDocsQueryDescription =
    "Fetch up-to-date documentation and code examples for one Context7 library, returned in full as a single "
    "`content` string (not truncated or spilled to a file). Takes an exact Context7 library ID (e.g. "
    "`/vercel/next.js`) plus a `query` that narrows the docs and snippets to the relevant topic. Does not search for "
    "or rank libraries and does not accept a package name — `docs_find_library` resolves a name to an ID when you "
    "do not already have one.";

const EnumMap& docsQueryEnums() {
  // The two values allowed for type, in a map built on the first call and shared by later ones.
  static const EnumMap enums = {{"type", {"txt", "json"}}};
  return enums;
}

// The ID is a parameter of its own because the caller passes the trimmed one, which can differ
// from in.libraryId. An unset type or fast is left out of the URL.
std::string docsContextURL(const std::string& base, const std::string& libraryId, const DocsQueryDocsInput& in) {
  std::string url = base + "/context?query=" + net::queryEscape(in.query) + "&libraryId=" + net::queryEscape(libraryId);
  if (in.type) url += "&type=" + net::queryEscape(*in.type);
  if (in.fast) url += *in.fast ? "&fast=true" : "&fast=false";
  return url;
}

namespace {

constexpr std::string_view kRetrieved = "Documentation retrieved successfully";

// The whole documentation goes back unless the reply could not carry it; then its head does, and
// the whole text is saved.
void fitContent(DocsQueryDocsOutput& out, std::string content) {
  // The room is what remains after the library ID and the message. When the content does not fit,
  // 16384 plus the cost of the quotes is set aside first: a room of 20000 plus the quotes leaves
  // 3616 for the head. A room no larger than that reserve gives 0, since the unsigned subtraction
  // would otherwise wrap to a huge number.
  const size_t room = replyRoomFor({out.libraryId, kRetrieved});
  if (replyCostOfText(content) <= room) {
    out.content = std::move(content);
    return;
  }
  // Room for the marker, the spill path and the longer message as well.
  const size_t keep = headWithinCost(content, room > 16384 + kReplyCostOfQuotes ? room - 16384 - kReplyCostOfQuotes : 0);
  exec::CaptureResult cut = exec::processLargeOutputHead(content, "docs_query", keep);
  out.content = std::move(cut.text);
  out.truncation = TruncationInfo{true, std::nullopt, std::nullopt};
  // An empty path means there is no saved file to name, so both this field and the message then
  // leave it out.
  if (!cut.savedPath.empty()) out.truncation->savedPath = cut.savedPath;
  out.message = std::string(kRetrieved) + " (longer than one reply can carry: cut to its head" +
                (cut.savedPath.empty() ? std::string(")") : "; the full text is in " + cut.savedPath + ")");
}

}  // namespace

ToolOutcome<DocsQueryDocsOutput> docsQueryDocs(const Context& ctx, const DocsQueryDocsInput& in,
                                               const std::string& apiKey) {
  using Outcome = ToolOutcome<DocsQueryDocsOutput>;
  if (auto err = requireField("library_id", in.libraryId)) return Outcome::failed(*err);
  // Trimmed before the test for '/', so " /vercel/next.js " is accepted. From here on the trimmed
  // copy goes into the URL and the output.
  const std::string libraryId(trimSpace(in.libraryId));
  if (!libraryId.starts_with("/")) {
    return Outcome::failed(
        Error::kinded(ErrorKind::Validation, "the 'library_id' must start with '/' (e.g., '/mongodb/docs')"));
  }
  if (auto err = requireField("query", in.query)) return Outcome::failed(*err);

  const std::string url = docsContextURL(docsAPIBase(), libraryId, in);
  // Only an exact "json" switches the Accept header; an unset type asks for plain text.
  const bool json = in.type && *in.type == "json";
  auto response = docsGet(ctx, url, json ? "application/json" : "text/plain", apiKey);
  if (!response) return Outcome::failed(response.error());
  if (response->head.status != 200) return Outcome::failed(handleDocsHTTPError(url, *response));
  auto body = readBoundedDocsBody(url, *response);
  if (!body) return Outcome::failed(body.error());

  DocsQueryDocsOutput out;
  out.message = std::string(kRetrieved);
  out.libraryId = libraryId;
  // Message and library ID have to be set before this call: fitContent counts the ID against the
  // room and replaces the message when it cuts the content.
  fitContent(out, std::move(*body));
  return Outcome::ok(std::move(out));
}

}  // namespace quenra::docs
