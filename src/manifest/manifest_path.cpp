#include "manifest/manifest_path.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/patch_error.h"
#include "core/text.h"
#include "platform/file_ops.h"

namespace dorevodar {
namespace {

constexpr std::size_t kMaxManifestPathUnits = 1024;

constexpr const char* kEmptyOrTooLong = "清单路径为空或过长。";
constexpr const char* kRootedOrStream = "清单路径不得是绝对路径、UNC 路径或 ADS。";
constexpr const char* kDotSegment = "清单路径包含空段、点段或上级目录。";
constexpr const char* kReservedName = "清单路径包含 Windows 保留名称或尾随点/空格。";
constexpr const char* kIllegalCharacter = "清单路径包含 Windows 非法字符。";
constexpr const char* kCannotNormalise = "无法规范化文件路径。";
constexpr const char* kOutsideBase = "清单目标路径超出安装目录。";
constexpr const char* kCannotCheckParent = "无法检查目标目录属性。";
constexpr const char* kParentIsLink = "更新目标父目录不得是重解析点。";

constexpr bool isSeparator(char16_t unit) {
    return unit == u'\\' || unit == u'/';
}

constexpr bool isIllegalUnit(char16_t unit) {
    return unit < 0x20 || unit == u'"' || unit == u'*' || unit == u'<' || unit == u'>' ||
           unit == u'?' || unit == u'|';
}

enum UnitClass : std::uint8_t { kPlain, kSeparator, kColon, kIllegal };

// The class of every ASCII unit for normalizeManifestPath; units from U+0080 on are plain.
constexpr std::array<UnitClass, 128> kUnitClasses = [] {
    std::array<UnitClass, 128> classes{};
    for (char16_t unit = 0; unit < classes.size(); ++unit) {
        if (isSeparator(unit))
            classes[unit] = kSeparator;
        else if (unit == u':')
            classes[unit] = kColon;
        else if (isIllegalUnit(unit))
            classes[unit] = kIllegal;
    }
    return classes;
}();

// The message for the first rule that `segment` breaks, in the order the rules are checked,
// or nullptr. `illegal`: whether the segment holds a character illegal on Windows.
const char* checkSegment(std::u16string_view segment, bool illegal) {
    if (segment.empty() || segment == u"." || segment == u"..")
        return kDotSegment;
    if (segment.back() == u'.' || segment.back() == u' ')
        return kReservedName;
    if (isReservedDeviceName(segment))
        return kReservedName;
    if (illegal)
        return kIllegalCharacter;
    return nullptr;
}

// Splits at both separators; empty pieces are kept so that callers can see them.
std::vector<std::u16string_view> splitSegments(std::u16string_view path) {
    std::vector<std::u16string_view> segments;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || isSeparator(path[i])) {
            segments.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return segments;
}

void appendSegment(std::u16string& directory, std::u16string_view segment) {
    directory = platform::joinPath(directory, segment);
}

}  // namespace

std::u16string normalizeManifestPath(std::u16string_view path) {
    if (path.empty() || path.size() > kMaxManifestPathUnits)
        throw PatchError(kEmptyOrTooLong);
    if (isSeparator(path.front()))
        throw PatchError(kRootedOrStream);

    // Every manifest entry passes through here, so the path is read once, and the result is
    // written in the same pass into one allocation. The first segment that breaks a rule is
    // only remembered, since a colon anywhere after it still decides the message.
    std::u16string result(path.size(), u'\0');
    char16_t* const out = result.data();
    const char* segmentFailure = nullptr;
    std::size_t start = 0;
    bool illegal = false;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size()) {
            const char16_t unit = path[i];
            const UnitClass kind = unit < kUnitClasses.size() ? kUnitClasses[unit] : kPlain;
            if (kind == kPlain) {
                out[i] = unit;
                continue;
            }
            if (kind == kColon)
                throw PatchError(kRootedOrStream);
            if (kind == kIllegal) {
                out[i] = unit;
                illegal = true;
                continue;
            }
            out[i] = u'\\';
        }
        if (segmentFailure == nullptr)
            segmentFailure = checkSegment(path.substr(start, i - start), illegal);
        start = i + 1;
        illegal = false;
    }
    if (segmentFailure != nullptr)
        throw PatchError(segmentFailure);
    return result;
}

bool isReservedDeviceName(std::u16string_view segment) {
    // Every device name starts with one of these letters; most segments end the check here.
    if (segment.size() < 3)
        return false;
    switch (segment.front()) {
        case u'A':
        case u'C':
        case u'L':
        case u'N':
        case u'P':
        case u'a':
        case u'c':
        case u'l':
        case u'n':
        case u'p':
            break;
        default:
            return false;
    }
    // The four plain device names, built on first use (a function-local static initialises
    // thread-safely) and kept until exit.
    static const std::array<std::u16string_view, 4> kPlainNames = {u"CON", u"PRN", u"AUX", u"NUL"};

    std::u16string_view stem = segment.substr(0, segment.find(u'.'));
    // Windows drops blanks before the extension when it looks for a device ("CON .txt" opens
    // the console), so they must not hide a device name here either.
    while (!stem.empty() && stem.back() == u' ')
        stem.remove_suffix(1);
    if (stem.size() != 3 && stem.size() != 4)
        return false;
    char16_t upper[4];
    for (std::size_t i = 0; i < stem.size(); ++i) {
        upper[i] = upperAscii(stem[i]);
    }
    const std::u16string_view name(upper, stem.size());
    if (name.size() == 3)
        return std::find(kPlainNames.begin(), kPlainNames.end(), name) != kPlainNames.end();
    const std::u16string_view prefix = name.substr(0, 3);
    return (prefix == u"COM" || prefix == u"LPT") && name[3] >= u'1' && name[3] <= u'9';
}

std::u16string fullNormalPath(std::u16string_view path) {
    // An empty path has no full form (the system's full-path service refuses it too); taking
    // the current directory instead would silently point at an arbitrary place.
    if (path.empty())
        throw PatchError(kCannotNormalise);
    const auto absolute = platform::absolutePath(path);
    if (!absolute)
        throw PatchError(kCannotNormalise);
    return platform::lexicallyNormal(*absolute);
}

void checkParentsNotReparse(std::u16string_view base, std::u16string_view path) {
    const auto absolute = platform::absolutePath(base);
    if (!absolute || base.empty()) {
        throw std::filesystem::filesystem_error("absolute",
                                                std::make_error_code(std::errc::invalid_argument));
    }
    std::u16string directory = platform::lexicallyNormal(*absolute);

    const std::size_t lastSeparator = path.find_last_of(u"\\/");
    if (lastSeparator == std::u16string_view::npos)
        return;  // the target sits in base itself
    for (std::u16string_view segment : splitSegments(path.substr(0, lastSeparator))) {
        if (segment.empty())
            continue;
        appendSegment(directory, segment);
        platform::FileStatus status;
        const platform::SystemError error = platform::systemFileOps().status(directory, status);
        if (error != 0 && !platform::isNotFound(error))
            throw PatchError(kCannotCheckParent);
        if (error == 0 && status.kind == platform::FileKind::SymbolicLink)
            throw PatchError(kParentIsLink);
    }
}

std::u16string resolveInside(std::u16string_view base, std::u16string_view path) {
    std::u16string prefix = fullNormalPath(base);
    if (prefix.back() != platform::kPathSeparator)
        prefix += platform::kPathSeparator;

    std::u16string joined(base);
    appendSegment(joined, path);
    std::u16string target = fullNormalPath(joined);

    if (upperAscii(target).starts_with(upperAscii(prefix)))
        return target;
    throw PatchError(kOutsideBase);
}

}  // namespace dorevodar
