#pragma once

// How much of a long text fits in one tool reply, which carries the output twice: as structured
// content and, escaped once more, as the text item (see core/reply_budget.h).

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace quenra::docs {

// What the text costs in a reply as one JSON string value (its two copies).
std::size_t replyCost(std::string_view text);
// The reply budget for a tool output minus what the other fields cost.
std::size_t replyRoomFor(std::initializer_list<std::string_view> otherFields);
// The longest prefix, ending on a character boundary, whose cost stays within `room`.
std::size_t replyFitPrefix(std::string_view text, std::size_t room);

}  // namespace quenra::docs
