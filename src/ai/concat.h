#pragma once

#include <vector>

#include "ai/conversation.h"
#include "core/error.h"

namespace quenra::ai {

// Merges the chunks of one streamed turn, in order, into one message: blocks that share a stream
// index become one block (texts, tool-call arguments, reasoning text, signatures and summary parts
// joined in order; ids and names taken from the first piece that has them), other blocks are kept
// as they are, and the response metadata of later chunks replaces or extends that of earlier ones.
// The merged blocks carry no stream index.
Result<Message> concatMessageChunks(const std::vector<Message>& chunks);

}  // namespace quenra::ai
