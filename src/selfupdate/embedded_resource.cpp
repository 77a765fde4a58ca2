#include "selfupdate/embedded_resource.h"

#include "core/patch_error.h"
#include "platform/resources.h"

namespace dorevodar {

std::vector<std::uint8_t> loadEmbeddedResource(int id) {
    return copyEmbeddedResource(platform::findResource(id));
}

std::vector<std::uint8_t> copyEmbeddedResource(
    std::optional<std::span<const std::uint8_t>> resource) {
    if (!resource)
        throw PatchError("更新器缺少内嵌辅助程序或构建元数据。");
    // An empty resource is a broken build, not a helper of length zero: writing it out would
    // start nothing.
    if (resource->empty() || resource->size() > kMaxEmbeddedResourceSize)
        throw PatchError("内嵌资源无效。");
    return std::vector<std::uint8_t>(resource->begin(), resource->end());
}

}  // namespace dorevodar
