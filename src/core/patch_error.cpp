/*
 * Joins a clause and a numeric system error code into one message, then throws it as a PatchError
 * with an empty diagnostic code.
 */
#include "core/patch_error.h"

namespace dorevodar {

void throwSystemError(std::string_view clause, std::uint32_t code) {
    std::string text(clause);
    text += "；系统错误码=";
    text += std::to_string(code);
    throw PatchError(text);
}

}  // namespace dorevodar
