// The smaller Windows services: resources of the program, the named mutex, the OS facts, the
// environment, the executable's path, the clock.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "core/text.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/os_info.h"
#include "platform/resources.h"
#include "platform/win32/single_instance_win32.h"
#include "support/test_support.h"

namespace dorevodar::platform {
namespace {

// Copies the bytes into a std::string so they can be compared byte for byte with readFile of the
// file built in.
std::string text(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(Win32Resources, TheProgramCarriesEveryResource) {
    const auto helper = findResource(kHelperResource);
    ASSERT_TRUE(helper);
    // Each embedded resource must match, byte for byte, the file the build put into the program.
    EXPECT_EQ(text(*helper), testing::readFile(TOLLANE_TEST_HELPER_PROGRAM));
    const auto metadata = findResource(kBuildMetadataResource);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(text(*metadata), testing::readFile(TOLLANE_TEST_BUILD_METADATA));
    const auto licence = findResource(kCurlLicenseResource);
    ASSERT_TRUE(licence);
    EXPECT_EQ(text(*licence), testing::readFile(TOLLANE_TEST_CURL_LICENSE));
    // The banner is a bitmap (a DIB: its header is 40 bytes long), the icon an icon group.
    const auto banner = findResource(kBannerResource);
    ASSERT_TRUE(banner);
    ASSERT_GT(banner->size(), 40u);
    EXPECT_EQ((*banner)[0], 40);
    const auto icon = findResource(kIconResource);
    ASSERT_TRUE(icon);
    // Large enough for an icon group's 6-byte header and one 14-byte entry.
    EXPECT_GE(icon->size(), 6u + 14u);
    // An unknown id and id 0 both give no value.
    EXPECT_FALSE(findResource(999));
    EXPECT_FALSE(findResource(0));
}

TEST(Win32SingleInstance, TheNamedMutexAdmitsOneHolder) {
    // The name carries this process's id, so concurrent test runs never share a mutex.
    const std::u16string name = u"Tollane.Test." + asciiToUtf16(std::to_string(GetCurrentProcessId()));
    SingleInstanceGuard first;
    SingleInstanceGuard second;
    ASSERT_EQ(acquireSingleInstanceMutex(first, name), SingleInstanceGuard::Result::acquired);
    EXPECT_TRUE(first.held());
    // A second guard on the same name reports alreadyRunning and does not hold the mutex.
    EXPECT_EQ(acquireSingleInstanceMutex(second, name), SingleInstanceGuard::Result::alreadyRunning);
    EXPECT_FALSE(second.held());
    // The name lives in the session's namespace.
    const std::wstring full = L"Local\\" + std::wstring(name.begin(), name.end());
    const HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, full.c_str());
    EXPECT_NE(opened, nullptr);
    if (opened != nullptr)
        CloseHandle(opened);
    first.release();
    EXPECT_FALSE(first.held());
    EXPECT_EQ(acquireSingleInstanceMutex(second, name), SingleInstanceGuard::Result::acquired);
    // A backslash inside the name makes the call report failed, which is kept distinct from
    // alreadyRunning.
    EXPECT_EQ(acquireSingleInstanceMutex(first, u"bad\\name"), SingleInstanceGuard::Result::failed);
}

TEST(Win32OsInfo, ReportsTheRunningWindows) {
    const auto version = windowsVersion();
    ASSERT_TRUE(version);
    EXPECT_GE(version->major, 6u);
    EXPECT_GT(version->build, 0u);
    EXPECT_EQ(nativeProcessorArchitecture(), arch::kX64);
}

TEST(Win32Environment, VariablesRoundTripInUtf16) {
    // ScopedEnvironment puts the variable back as it was when the test ends.
    testing::ScopedEnvironment saved({"TOLLANE_PLATFORM_PROBE"});
    // Non-ASCII text, "=", ";" and 100 more units must all survive the round trip unchanged.
    const std::u16string value = u"上下文=1;" + std::u16string(100, u'x');
    ASSERT_TRUE(setEnvironmentVariable("TOLLANE_PLATFORM_PROBE", value));
    EXPECT_EQ(environmentVariable("TOLLANE_PLATFORM_PROBE"), value);
    // An empty value counts as set but empty, which is different from the absent variable checked
    // below.
    ASSERT_TRUE(setEnvironmentVariable("TOLLANE_PLATFORM_PROBE", u""));
    EXPECT_EQ(environmentVariable("TOLLANE_PLATFORM_PROBE"), std::u16string());
    saved.set("TOLLANE_PLATFORM_PROBE", std::nullopt);
    EXPECT_FALSE(environmentVariable("TOLLANE_PLATFORM_PROBE"));
    // A name containing "=" and an empty name are both rejected.
    EXPECT_FALSE(environmentVariable("A=B"));
    EXPECT_FALSE(setEnvironmentVariable("", u"x"));

    const auto folder = localAppDataFolder();
    ASSERT_TRUE(folder);
    const std::wstring wide(folder->begin(), folder->end());
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(Win32Executable, PathAndProcess) {
    const auto path = executablePath();
    ASSERT_TRUE(path);
    // The path ends with the name of this test executable, and processId agrees with the system's
    // own answer.
    EXPECT_TRUE(path->ends_with(u"\\platform_tests.exe")) << testing::utf8(*path);
    EXPECT_EQ(processId(), GetCurrentProcessId());
}

}  // namespace
}  // namespace dorevodar::platform
