/*
 * Folds the chunks into one growing message in a single pass. A map from stream index to output
 * position tells whether a block starts something new or continues an earlier one; continuations
 * go through PieceMerger, which picks the joining rule by block kind. The first failure ends the
 * merge, and no partial message is returned.
 */
#include "ai/concat.h"

#include <map>

#include "core/format.h"

namespace quenra::ai {

namespace {

// Applies the piece as a JSON merge patch: nested objects merge key by key, other values replace
// the old ones, and a null removes its key. {"p":{"a":1}} patched with {"p":{"b":2}} keeps both a
// and b.
void mergeExtensions(Json& target, const Json& piece) {
  if (piece.is_null()) return;
  if (target.is_null()) {
    target = piece;
    return;
  }
  target.merge_patch(piece);
}

void takeIfEmpty(std::string& target, const std::string& piece) {
  if (target.empty()) target = piece;
}

// The piece must hold the same payload type as target, since the overloads that join dereference
// as<T>() without a null check; concatMessageChunks compares the two before it visits.
struct PieceMerger {
  ContentBlock& target;

  Status operator()(const UserInputText& p) {
    auto& t = *target.as<UserInputText>();
    t.text += p.text;
    mergeExtensions(t.extensions, p.extensions);
    return {};
  }
  Status operator()(const AssistantGenText& p) {
    auto& t = *target.as<AssistantGenText>();
    t.text += p.text;
    mergeExtensions(t.extensions, p.extensions);
    return {};
  }
  Status operator()(const FunctionToolCall& p) {
    auto& t = *target.as<FunctionToolCall>();
    takeIfEmpty(t.callId, p.callId);
    takeIfEmpty(t.name, p.name);
    t.arguments += p.arguments;
    mergeExtensions(t.extensions, p.extensions);
    return {};
  }
  Status operator()(const FunctionToolResult& p) {
    auto& t = *target.as<FunctionToolResult>();
    takeIfEmpty(t.callId, p.callId);
    takeIfEmpty(t.name, p.name);
    t.parts.insert(t.parts.end(), p.parts.begin(), p.parts.end());
    mergeExtensions(t.extensions, p.extensions);
    return {};
  }
  Status operator()(const Reasoning& p) {
    auto& t = *target.as<Reasoning>();
    t.text += p.text;
    t.signature += p.signature;
    // Summary parts are positional: the piece's part i continues the block's part i.
    if (t.summary.size() < p.summary.size()) t.summary.resize(p.summary.size());
    // With 1 part in the block and 3 in the piece, part 0 is extended and parts 1 and 2 start from
    // empty text.
    for (size_t i = 0; i < p.summary.size(); ++i) t.summary[i].text += p.summary[i].text;
    mergeExtensions(t.extensions, p.extensions);
    return {};
  }
  Status operator()(const OtherBlock&) {
    return fail(Error::plain(strprintf("block %d: a block of kind %s arrives whole and cannot be continued",
                                       target.streamIndex.value_or(-1), target.type().c_str())));
  }
};

void mergeMeta(std::optional<ResponseMeta>& target, const ResponseMeta& piece) {
  if (!target) {
    target = piece;
    return;
  }
  // Usage is replaced as a whole, not added up: counts of 10 and then 25 end as 25.
  if (piece.usage) target->usage = piece.usage;
  mergeExtensions(target->extensions, piece.extensions);
}

}  // namespace

Result<Message> concatMessageChunks(const std::vector<Message>& chunks) {
  if (chunks.empty()) return fail(Error::plain("no chunks to merge"));
  Message out;
  out.role = chunks.front().role;
  std::map<int, size_t> positionOfIndex;
  for (const auto& chunk : chunks) {
    if (chunk.role != out.role) {
      return fail(
          Error::plain(strprintf("cannot merge a chunk of role %s into a message of role %s",
                                 std::string(roleName(chunk.role)).c_str(), std::string(roleName(out.role)).c_str())));
    }
    for (const auto& block : chunk.blocks) {
      if (!block.streamIndex) {
        out.blocks.push_back(block);
        continue;
      }
      // The size before the push is the slot the new block will take. Indexes 7, 2, 7 give
      // positions 0 and 1, and the third piece joins position 0. Blocks are appended and not
      // removed, so recorded positions stay valid.
      auto [it, isNew] = positionOfIndex.try_emplace(*block.streamIndex, out.blocks.size());
      if (isNew) {
        out.blocks.push_back(block);
        continue;
      }
      ContentBlock& target = out.blocks[it->second];
      if (target.payload.index() != block.payload.index()) {
        return fail(Error::plain(strprintf("block %d: a piece of kind %s cannot continue a block of kind %s",
                                           *block.streamIndex, block.type().c_str(), target.type().c_str())));
      }
      if (auto merged = std::visit(PieceMerger{target}, block.payload); !merged) return fail(merged.error());
    }
    if (chunk.responseMeta) mergeMeta(out.responseMeta, *chunk.responseMeta);
  }
  // Cleared after the loop because PieceMerger still reads the target's index for its error text.
  for (auto& block : out.blocks) block.streamIndex.reset();
  return out;
}

}  // namespace quenra::ai
