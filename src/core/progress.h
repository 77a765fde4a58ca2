// Progress: the one record by which every stage of a run reports what it is doing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace dorevodar {

struct Progress {
    std::u16string stage;     // status line text
    std::u16string item;      // current object: a manifest file name, a manifest path, or empty
    std::uint64_t done = 0;   // bytes completed so far
    std::uint64_t total = 0;  // bytes expected in all; 0 when the stage has no byte count
};

using ProgressSink = std::function<void(const Progress&)>;

}  // namespace dorevodar
