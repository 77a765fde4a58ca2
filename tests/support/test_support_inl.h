/*
 * Runs a callable and returns its PatchError message. When it throws nothing, or another
 * std::exception, a non-fatal gtest failure is recorded and a marker string is returned instead.
 */
#pragma once

#include <gtest/gtest.h>

#include "core/patch_error.h"

namespace dorevodar::testing {

template <typename Call>
std::string patchErrorOf(Call&& call) {
    try {
        call();
    } catch (const PatchError& error) {
        return error.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected exception: " << error.what();
        return "<other exception>";
    }
    ADD_FAILURE() << "no exception thrown";
    return "<no exception>";
}

}  // namespace dorevodar::testing
