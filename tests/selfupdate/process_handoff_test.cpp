// The handoff primitives with real child processes (tollane_handoff_child) and real events,
// pipes and process handles.
#include "selfupdate/process_handoff.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "core/patch_error.h"
#include "core/text.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace dorevodar {
namespace {

using namespace std::chrono_literals;
using platform::OwnedHandle;
using platform::WaitResult;
using testing::TempDir;

// Long enough never to be reached by a healthy test; only a broken one waits this long.
constexpr auto kPatience = std::chrono::seconds(30);
constexpr const char* kStartFailed = "无法启动自更新辅助程序或新版更新器；系统错误码=";

std::u16string u16(const std::string& text) { return utf8ToUtf16(text).value(); }

// A started child that is killed and waited for when the test ends early, so that a failed
// test leaves no sleeping process behind.
struct Child {
    OwnedHandle process;
    ~Child() {
        if (process.valid()) {
            platform::terminateProcess(process.number());
            platform::waitForAny({process.number()}, kPatience);
        }
    }
};

class ProcessHandoff : public ::testing::Test {
  protected:
    Child start(const std::string& arguments,
                std::initializer_list<const OwnedHandle*> handles) {
        return Child{startRestrictedProcess(u16(TOLLANE_HANDOFF_CHILD), dir.u16(),
                                            u16(arguments), handles)};
    }

    TempDir dir;
};

std::string number(const OwnedHandle& handle) { return std::to_string(handle.number()); }

bool isSet(const OwnedHandle& event, std::chrono::milliseconds timeout = 0ms) {
    return platform::waitForAny({event.number()}, timeout).status ==
           WaitResult::Status::Signalled;
}

// The exit code of `process` once it has ended by itself.
std::uint32_t exitCodeOnceEnded(const OwnedHandle& process) {
    EXPECT_EQ(platform::waitForAny({process.number()}, kPatience).status,
              WaitResult::Status::Signalled);
    const platform::ExitCodeResult exit = platform::processExitCode(process.number());
    EXPECT_EQ(exit.error, 0u);
    return exit.code;
}

// The system errors of the cases below, and the exit code of a process ended by stopProcess.
#ifdef _WIN32
constexpr int kNoSuchFile = 2;          // ERROR_FILE_NOT_FOUND
constexpr int kNoSuchDirectory = 267;   // ERROR_DIRECTORY
constexpr int kNotAProgram = 193;       // ERROR_BAD_EXE_FORMAT
constexpr int kBadHandle = 6;           // ERROR_INVALID_HANDLE
constexpr std::uint32_t kStoppedCode = 92;  // the code stopProcess ends a process with
#else
constexpr int kNoSuchFile = ENOENT;
constexpr int kNoSuchDirectory = ENOENT;
constexpr int kNotAProgram = EACCES;
constexpr int kBadHandle = EBADF;
constexpr std::uint32_t kStoppedCode = 9;  // SIGKILL, reported as it is
#endif

#ifndef _WIN32
// The processes this thread has started and nobody has reaped yet, zombies included.
std::set<std::string> unreapedChildren() {
    std::istringstream list(testing::readFile("/proc/self/task/" + std::to_string(::gettid()) +
                                              "/children"));
    std::set<std::string> pids;
    for (std::string pid; list >> pid;)
        pids.insert(pid);
    return pids;
}
#endif

// label + "；耗时毫秒=" + decimal digits + ending, and nothing else.
void expectElapsedMessage(const std::string& message, const std::string& label,
                          const std::string& ending) {
    const std::string head = label + "；耗时毫秒=";
    ASSERT_TRUE(message.starts_with(head)) << message;
    ASSERT_TRUE(message.ends_with(ending)) << message;
    const std::string digits =
        message.substr(head.size(), message.size() - head.size() - ending.size());
    EXPECT_FALSE(digits.empty()) << message;
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << message;
}

TEST(ProcessHandoffEvent, StartsUnsetAndStaysSetOnceSet) {
    const OwnedHandle event = createManualEvent();
    EXPECT_FALSE(isSet(event));
    EXPECT_TRUE(setEvent(event));
    EXPECT_TRUE(isSet(event));
    EXPECT_TRUE(setEvent(event));
    EXPECT_TRUE(isSet(event));  // waiting consumes nothing: manual reset
    EXPECT_FALSE(setEvent(OwnedHandle()));
}

TEST(ProcessHandoffHandleNumber, RejectsNumbersThatCannotNameAHandle) {
    for (const std::uint64_t value :
         {std::uint64_t{0}, std::uint64_t{4294967295u}, std::uint64_t{4294967296u},
          (std::uint64_t{1} << 40) | 5u, ~std::uint64_t{0}}) {
        EXPECT_EQ(testing::patchErrorOf([&] { handleFromNumber(value); }), "继承句柄参数无效。")
            << value;
    }
}

TEST(ProcessHandoffHandleNumber, RejectsNumbersThatAreNoOpenHandle) {
    std::uint64_t closed;
    {
        const OwnedHandle event = createManualEvent();
        closed = event.number();
    }
    for (const std::uint64_t value :
         {closed, std::uint64_t{2147483648u}, std::uint64_t{4294967294u}}) {
        EXPECT_EQ(testing::patchErrorOf([&] { handleFromNumber(value); }), "无法验证继承句柄。")
            << value;
    }
}

TEST(ProcessHandoffHandleNumber, AdoptsAnOpenHandleAndStopsItsInheritance) {
    const OwnedHandle event = createManualEvent();
#ifdef _WIN32
    // A second handle on the event (its inheritance after adoption is a platform test's).
    const std::uint64_t inherited = testing::duplicateHandleNumber(event.number());
    const OwnedHandle adopted = handleFromNumber(inherited);
    EXPECT_EQ(adopted.number(), inherited);
#else
    // A descriptor as a child receives it: open and without close-on-exec.
    const int inherited = ::dup(static_cast<int>(event.number()));
    ASSERT_GE(inherited, 3);
    const OwnedHandle adopted = handleFromNumber(static_cast<std::uint64_t>(inherited));
    EXPECT_EQ(adopted.number(), static_cast<std::uint64_t>(inherited));
    EXPECT_NE(::fcntl(inherited, F_GETFD) & FD_CLOEXEC, 0);
#endif
    ASSERT_TRUE(setEvent(adopted));
    EXPECT_TRUE(isSet(event));  // the same event under both numbers
}

// The child lists its descriptors through /proc; on Windows the platform suite checks the
// handle list of a started child.
#ifndef _WIN32
TEST_F(ProcessHandoff, ChildInheritsExactlyTheListedHandlesUnderTheirNumbers) {
    testing::ScopedEnvironment environment{"TOLLANE_HANDOFF_PROBE"};
    environment.set("TOLLANE_HANDOFF_PROBE", "设置于启动前");
    const OwnedHandle listedEvent = createManualEvent();
    const OwnedHandle otherEvent = createManualEvent();
    const platform::PipeResult pipe = platform::createPipe();
    ASSERT_EQ(pipe.error, 0u);
    const OwnedHandle readEnd(pipe.readEnd);
    const OwnedHandle writeEnd(pipe.writeEnd);
    // Without close-on-exec, as another library might leave a descriptor: still not passed on.
    const OwnedHandle leaky(static_cast<std::uint64_t>(::dup(static_cast<int>(otherEvent.number()))));

    // A relative output file lands in the working directory; blanks in runs separate words.
    Child child = start("  fds   listing.txt  exit 0 ", {&listedEvent, &readEnd});
    EXPECT_EQ(exitCodeOnceEnded(child.process), 0u);

    std::map<std::uint64_t, std::string> descriptors;
    std::string cwd, env;
    std::istringstream lines(testing::readFile(dir.path() / "listing.txt"));
    for (std::string key, value; lines >> key && std::getline(lines >> std::ws, value);) {
        if (key == "cwd")
            cwd = value;
        else if (key == "env")
            env = value;
        else
            descriptors[std::stoull(key)] = value;
    }
    const std::map<std::uint64_t, std::string> expected{
        {0, "/dev/null"},
        {1, "/dev/null"},
        {2, "/dev/null"},
        {listedEvent.number(), "anon_inode:[eventfd]"},
        {readEnd.number(), descriptors[readEnd.number()]}};
    EXPECT_EQ(descriptors, expected);
    EXPECT_TRUE(descriptors[readEnd.number()].starts_with("pipe:"));
    EXPECT_EQ(cwd, std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(env, "设置于启动前");
}

#endif

TEST_F(ProcessHandoff, FailedStartsReportTheSystemError) {
    testing::writeFile(dir.path() / "plain.txt", "not a program");
    std::uint64_t closed;
    {
        const OwnedHandle event = createManualEvent();
        closed = event.number();
    }
    OwnedHandle notOpen(closed);
    const OwnedHandle none;
    const std::u16string child = u16(TOLLANE_HANDOFF_CHILD);
    struct Case {
        const char* name;
        std::u16string program;
        std::u16string directory;
        const OwnedHandle* handle;
        int error;
    } const cases[] = {
        // First, while nothing else can have been given the closed handle's number (Windows
        // soon hands a closed handle's value out again).
        {"listed handle not open", child, dir.u16(), &notOpen, kBadHandle},
        {"missing program", dir.u16() + u"/missing", dir.u16(), nullptr, kNoSuchFile},
        {"missing working directory", child, dir.u16() + u"/gone", nullptr, kNoSuchDirectory},
        {"not executable", dir.u16() + u"/plain.txt", dir.u16(), nullptr, kNotAProgram},
        {"listed handle missing", child, dir.u16(), &none, kBadHandle},
    };
    for (const Case& c : cases) {
        const std::string message = testing::patchErrorOf([&] {
            if (c.handle != nullptr)
                startRestrictedProcess(c.program, c.directory, u"exit 0", {c.handle});
            else
                startRestrictedProcess(c.program, c.directory, u"exit 0", {});
        });
        EXPECT_EQ(message, kStartFailed + std::to_string(c.error)) << c.name;
    }
    notOpen.release();  // never ours to close
}

TEST_F(ProcessHandoff, WaitReturnsWhenTheChildSetsTheEvent) {
    const OwnedHandle ready = createManualEvent();
    Child child = start("set " + number(ready) + " sleep", {&ready});
    EXPECT_NO_THROW(waitForSignalOrExit(ready, child.process, kPatience, "等待新版更新器就绪"));
}

TEST_F(ProcessHandoff, SetEventWinsOverAnExitSeenAtTheSameTime) {
    const OwnedHandle ready = createManualEvent();
    Child child = start("set " + number(ready) + " exit 0", {&ready});
    EXPECT_EQ(exitCodeOnceEnded(child.process), 0u);
    EXPECT_NO_THROW(waitForSignalOrExit(ready, child.process, 0ms, "等待新版更新器就绪"));
}

TEST_F(ProcessHandoff, ChildExitingFirstReportsItsExitCode) {
    const OwnedHandle ready = createManualEvent();
    Child child = start("exit 3", {&ready});
    const std::string message = testing::patchErrorOf(
        [&] { waitForSignalOrExit(ready, child.process, kPatience, "等待新版更新器就绪"); });
    expectElapsedMessage(message, "等待新版更新器就绪", "；进程退出码=3");
}

TEST_F(ProcessHandoff, TimeoutWithNeitherSignalledIsAStartupTimeout) {
    const OwnedHandle takeover = createManualEvent();
    Child child = start("sleep", {&takeover});
    try {
        waitForSignalOrExit(takeover, child.process, 0ms, "等待辅助程序接管");
        ADD_FAILURE() << "no exception";
    } catch (const StartupTimeout& timeout) {
        expectElapsedMessage(timeout.what(), "等待辅助程序接管", "；等待超时");
    }
}

TEST_F(ProcessHandoff, FailedWaitReportsTheSystemErrorWithoutElapsedTime) {
    Child child = start("sleep", {});
    EXPECT_EQ(testing::patchErrorOf([&] {
                  waitForSignalOrExit(OwnedHandle(), child.process, 0ms, "等待辅助程序接管");
              }),
              "等待辅助程序接管；系统错误码=" + std::to_string(kBadHandle));
}

TEST_F(ProcessHandoff, StopProcessKillsARunningChild) {
    Child child = start("sleep", {});
    stopProcess(child.process, kPatience);
    EXPECT_TRUE(isSet(child.process));
    const platform::ExitCodeResult exit = platform::processExitCode(child.process.number());
    EXPECT_EQ(exit.error, 0u);
    EXPECT_EQ(exit.code, kStoppedCode);
}

TEST_F(ProcessHandoff, StopProcessOfAnEndedChildTerminatesNothing) {
    Child child = start("exit 4", {});
    EXPECT_EQ(exitCodeOnceEnded(child.process), 4u);
    stopProcess(child.process, 0ms);
    EXPECT_EQ(platform::processExitCode(child.process.number()).code, 4u);
}

// (On Windows an ended process is kept by its handle as such; the zombie is POSIX's.)
TEST_F(ProcessHandoff, AnEndedChildIsKeptForItsExitCodeUntilItsHandleIsClosed) {
#ifndef _WIN32
    const std::set<std::string> before = unreapedChildren();
#endif
    struct Case {
        const char* arguments;
        bool stop;  // ended by stopProcess rather than by itself
        std::uint32_t code;
    } const cases[] = {{"exit 6", false, 6}, {"sleep", true, kStoppedCode}};
    for (const Case& c : cases) {
        Child child = start(c.arguments, {});
#ifndef _WIN32
        std::set<std::string> started = unreapedChildren();
        for (const auto& pid : before)
            started.erase(pid);
        ASSERT_EQ(started.size(), 1u) << c.arguments;
#endif
        if (c.stop)
            stopProcess(child.process, kPatience);
        else
            EXPECT_EQ(exitCodeOnceEnded(child.process), c.code) << c.arguments;
#ifndef _WIN32
        EXPECT_TRUE(unreapedChildren().contains(*started.begin())) << c.arguments;
#endif
        for (int look = 0; look < 2; ++look)  // as often as asked
            EXPECT_EQ(platform::processExitCode(child.process.number()).code, c.code);
        child.process.reset();
#ifndef _WIN32
        EXPECT_FALSE(unreapedChildren().contains(*started.begin())) << c.arguments;
#endif
    }
}

TEST_F(ProcessHandoff, InheritedProcessHandleLetsAChildWaitForItsParent) {
    // The test's child starts a grandchild that inherits a handle to the child and our event,
    // and sets the event once the child has ended; the child ends when we send it "go".
    const OwnedHandle parentGone = createManualEvent();
    const platform::PipeResult pipe = platform::createPipe();
    ASSERT_EQ(pipe.error, 0u);
    const OwnedHandle readEnd(pipe.readEnd);
    const OwnedHandle writeEnd(pipe.writeEnd);
    Child child = start("spawn-waiter " + number(parentGone) + " expect " + number(readEnd) +
                            " go exit 0",
                        {&parentGone, &readEnd});

    EXPECT_FALSE(isSet(parentGone, 300ms));  // the grandchild waits while its parent lives
    std::size_t written = 0;
    ASSERT_EQ(platform::writeHandle(writeEnd.number(), "go", 2, written), 0u);
    ASSERT_EQ(written, 2u);
    EXPECT_EQ(exitCodeOnceEnded(child.process), 0u);
    EXPECT_TRUE(isSet(parentGone, kPatience));
}

}  // namespace
}  // namespace dorevodar
