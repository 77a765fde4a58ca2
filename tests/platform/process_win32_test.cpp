// The Windows handoff primitives with real child processes (tests/platform/child): handle lists,
// events, exit codes, termination with 92, and the command line read back by the child.
#include "platform/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace dorevodar::platform {
namespace {

using namespace std::chrono_literals;

// The child's path is compiled in as UTF-8 and turned into the UTF-16 form that startChildProcess
// takes.
std::u16string childProgram() {
    return *utf8ToUtf16(TOLLANE_PLATFORM_CHILD);
}

// Handles reach the child as decimal numbers on its command line; they mean the same handle there
// because the child gets them under their own numbers.
std::u16string number(HandleNumber handle) {
    return asciiToUtf16(std::to_string(handle));
}

// Reads HANDLE_FLAG_INHERIT through GetHandleInformation; if the query fails, the test fails and
// false is returned.
bool inheritable(HandleNumber handle) {
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags));
    return (flags & HANDLE_FLAG_INHERIT) != 0;
}

// Starts the child with `arguments`, inheriting `inherited`; fails the test unless it runs.
OwnedHandle start(const std::vector<std::u16string>& arguments,
                  std::vector<HandleNumber> inherited = {}) {
    // On a failed start the expectation reports the error, and the returned OwnedHandle holds
    // whatever process value the result carries; for a start that does not happen that is
    // kNoHandle.
    const StartResult started =
        startChildProcess(childProgram(), *absolutePath(u""), arguments, inherited);
    EXPECT_EQ(started.status, StartResult::Status::Started) << started.error;
    return OwnedHandle(started.process);
}

// Reads until a call fails or returns zero bytes, which on a pipe means every write end is closed;
// callers therefore close their own write end first, or the read would wait forever.
std::string readAll(HandleNumber pipe) {
    std::string text;
    char buffer[256];
    for (;;) {
        std::size_t done = 0;
        if (readHandle(pipe, buffer, sizeof buffer, done) != 0 || done == 0)
            return text;
        text.append(buffer, done);
    }
}

TEST(Win32Handoff, EventsAreManualResetAndNotInheritable) {
    // A new event starts unsignalled, so a wait with zero timeout reports TimedOut.
    const HandleResult event = createEvent();
    ASSERT_EQ(event.error, 0u);
    OwnedHandle owned(event.handle);
    EXPECT_FALSE(inheritable(event.handle));
    EXPECT_EQ(waitForAny({event.handle}, 0ms).status, WaitResult::Status::TimedOut);
    // Signalling twice is accepted, and both zero-timeout waits see Signalled because a
    // manual-reset event stays set after a wait returns.
    ASSERT_EQ(signalEvent(event.handle), 0u);
    ASSERT_EQ(signalEvent(event.handle), 0u);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(waitForAny({event.handle}, 0ms).status, WaitResult::Status::Signalled);

    // The current process's handle is not inheritable either, and a wait on it times out because
    // the process is still running.
    const HandleResult self = currentProcessHandle();
    ASSERT_EQ(self.error, 0u);
    OwnedHandle ownSelf(self.handle);
    EXPECT_FALSE(inheritable(self.handle));
    EXPECT_EQ(waitForAny({self.handle}, 0ms).status, WaitResult::Status::TimedOut);
}

TEST(Win32Handoff, AdoptingAHandleStopsItsInheritance) {
    const HandleResult event = createEvent();
    OwnedHandle owned(event.handle);
    // The inherit flag is forced on first, so adoptInheritedHandle has to clear it.
    ASSERT_TRUE(SetHandleInformation(reinterpret_cast<HANDLE>(event.handle), HANDLE_FLAG_INHERIT,
                                     HANDLE_FLAG_INHERIT));
    ASSERT_EQ(adoptInheritedHandle(event.handle), 0u);
    EXPECT_FALSE(inheritable(event.handle));
    // The value of a handle that was just closed is passed in, and adoptInheritedHandle must
    // report an error for it.
    const HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(closed);
    EXPECT_NE(adoptInheritedHandle(reinterpret_cast<HandleNumber>(closed)), 0u);
}

TEST(Win32Handoff, ChildGetsExactlyTheListedHandlesUnderTheirNumbers) {
    const HandleResult event = createEvent();
    OwnedHandle ownedEvent(event.handle);
    const PipeResult listed = createPipe();
    const PipeResult unlisted = createPipe();
    ASSERT_EQ(listed.error, 0u);
    ASSERT_EQ(unlisted.error, 0u);
    OwnedHandle listedRead(listed.readEnd), listedWrite(listed.writeEnd);
    OwnedHandle unlistedRead(unlisted.readEnd), unlistedWrite(unlisted.writeEnd);
    // Inheritable, but not on the list: the child must not get it.
    ASSERT_TRUE(SetHandleInformation(reinterpret_cast<HANDLE>(unlisted.writeEnd),
                                     HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));

    // The child writes "listed" and "unlisted" to the two write ends by number, sets the event and
    // exits 0; the event appears twice in the list, and that duplicate is accepted.
    OwnedHandle child = start({u"write", number(listed.writeEnd), u"listed", u"write",
                               number(unlisted.writeEnd), u"unlisted", u"set",
                               number(event.handle), u"exit", u"0"},
                              {event.handle, listed.writeEnd, event.handle});
    // The listed handles are not inheritable again once the child runs.
    EXPECT_FALSE(inheritable(event.handle));
    EXPECT_FALSE(inheritable(listed.writeEnd));

    // Index 0 means the event was signalled, which only the child could do through the handle it
    // received.
    const WaitResult waited = waitForAny({event.handle, child.number()}, 60s);
    ASSERT_EQ(waited.status, WaitResult::Status::Signalled);
    EXPECT_EQ(waited.index, 0u);
    ASSERT_EQ(waitForAny({child.number()}, 60s).status, WaitResult::Status::Signalled);
    EXPECT_EQ(processExitCode(child.number()).code, 0u);

    // The parent's write ends are closed so that readAll sees end-of-pipe; the unlisted pipe stays
    // empty because the child never got that write end.
    listedWrite.reset();
    unlistedWrite.reset();
    EXPECT_EQ(readAll(listed.readEnd), "listed");
    EXPECT_EQ(readAll(unlisted.readEnd), "");
}

TEST(Win32Handoff, ExitCodesAndTermination) {
    const HandleResult event = createEvent();
    OwnedHandle ownedEvent(event.handle);
    OwnedHandle exited = start({u"exit", u"3"});
    const WaitResult waited = waitForAny({event.handle, exited.number()}, 60s);
    ASSERT_EQ(waited.status, WaitResult::Status::Signalled);
    // Index 1 is the child's handle: the child exited while the event stayed unsignalled.
    EXPECT_EQ(waited.index, 1u);
    const ExitCodeResult code = processExitCode(exited.number());
    EXPECT_EQ(code.error, 0u);
    EXPECT_EQ(code.code, 3u);
    // Read again: the code stays.
    EXPECT_EQ(processExitCode(exited.number()).code, 3u);

    OwnedHandle sleeping = start({u"sleep"});
    EXPECT_EQ(waitForAny({event.handle, sleeping.number()}, 0ms).status,
              WaitResult::Status::TimedOut);
    // While the child still runs, reading its exit code fails with an error instead of giving a
    // code.
    EXPECT_NE(processExitCode(sleeping.number()).error, 0u);
    // After terminateProcess, the wait ends and the exit code is 92.
    ASSERT_EQ(terminateProcess(sleeping.number()), 0u);
    ASSERT_EQ(waitForAny({sleeping.number()}, 60s).status, WaitResult::Status::Signalled);
    EXPECT_EQ(processExitCode(sleeping.number()).code, 92u);
}

TEST(Win32Handoff, ArgumentsReachTheChildWordForWord) {
    const PipeResult pipe = createPipe();
    OwnedHandle readEnd(pipe.readEnd), writeEnd(pipe.writeEnd);
    // The words cover spaces, an empty word, an embedded quote, trailing backslashes, backslashes
    // before a quote, non-ASCII text and a character outside the BMP that takes a surrogate pair.
    const std::vector<std::u16string> words = {u"plain", u"two words", u"", u"quote\"inside",
                                               u"trailing\\", u"back\\\\slash\\\"quote",
                                               u"C:\\Program Files\\Zarn\\", u"--dir",
                                               u"C:\\游戏\\赞恩 目录", u"😀"};
    std::vector<std::u16string> arguments = {u"args", number(pipe.writeEnd)};
    arguments.insert(arguments.end(), words.begin(), words.end());
    OwnedHandle child = start(arguments, {pipe.writeEnd});
    ASSERT_EQ(waitForAny({child.number()}, 60s).status, WaitResult::Status::Signalled);
    ASSERT_EQ(processExitCode(child.number()).code, 0u);
    // The write end is closed only after the child has exited, so the child's copy and this one
    // are both gone and readAll can finish.
    writeEnd.reset();
    std::string expected;
    // The child prints each word followed by "\n", so the empty word shows up as a lone newline.
    for (const auto& word : words)
        expected += testing::utf8(word) + "\n";
    EXPECT_EQ(readAll(pipe.readEnd), expected);
}

// A word that is not valid UTF-16 keeps its unpaired surrogate in the three-byte form, which no
// strict UTF-8 reading accepts, so that the program refuses it instead of reading another text.
TEST(Win32Handoff, AnUnpairedSurrogateReachesTheChildAsInvalidUtf8) {
    const PipeResult pipe = createPipe();
    OwnedHandle readEnd(pipe.readEnd), writeEnd(pipe.writeEnd);
    // 0xD800 is a high surrogate with no low surrogate after it, so the word is not valid UTF-16.
    const std::u16string word = u"a" + std::u16string(1, char16_t{0xD800}) + u"b";
    OwnedHandle child = start({u"args", number(pipe.writeEnd), word}, {pipe.writeEnd});
    ASSERT_EQ(waitForAny({child.number()}, 60s).status, WaitResult::Status::Signalled);
    ASSERT_EQ(processExitCode(child.number()).code, 0u);
    writeEnd.reset();
    const std::string text = readAll(pipe.readEnd);
    // The surrogate arrives as the three bytes of the ordinary three-byte UTF-8 pattern applied to
    // 0xD800, between "a" and "b".
    EXPECT_EQ(text, "a\xED\xA0\x80"
                    "b\n");
    EXPECT_FALSE(utf8ToUtf16(text));
}

TEST(Win32Handoff, StartsThatCannotHappen) {
    testing::TempDir directory;
    // A missing program gives NotStarted with ERROR_FILE_NOT_FOUND and no process handle.
    const StartResult missing =
        startChildProcess(directory.u16() + u"\\missing.exe", directory.u16(), {}, {});
    EXPECT_EQ(missing.status, StartResult::Status::NotStarted);
    EXPECT_EQ(missing.error, static_cast<SystemError>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(missing.process, kNoHandle);

    const HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(closed);
    const HandleNumber notOpen[] = {reinterpret_cast<HandleNumber>(closed)};
    // The program is valid here, so the failure comes from the closed handle in the list, and it
    // is reported as ERROR_INVALID_HANDLE.
    const StartResult badHandle =
        startChildProcess(childProgram(), directory.u16(), {u"exit", u"0"}, notOpen);
    EXPECT_EQ(badHandle.status, StartResult::Status::NotStarted);
    EXPECT_EQ(badHandle.error, static_cast<SystemError>(ERROR_INVALID_HANDLE));
}

TEST(Win32Handoff, WaitsThatFail) {
    // An empty handle list fails at once instead of waiting out the timeout.
    EXPECT_EQ(waitForAny({}, 0ms).status, WaitResult::Status::Failed);
    const HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(closed);
    const WaitResult result = waitForAny({reinterpret_cast<HandleNumber>(closed)}, 0ms);
    EXPECT_EQ(result.status, WaitResult::Status::Failed);
    EXPECT_NE(result.error, 0u);
}

}  // namespace
}  // namespace dorevodar::platform
