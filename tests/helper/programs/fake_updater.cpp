// A stand-in for Tollane.exe in the helper's tests: the same program plays the old updater that
// hands a prepared transaction to the helper, the new updater that the helper starts and the old
// updater that the helper restores. The tests publish copies of it (with different bytes appended)
// as the old and the new release.
//
//   handoff INSTALL                     the old updater: takes the session lock, starts
//                                       <txdir>/worker.exe with its four handles and the token,
//                                       waits for the takeover; exit 0 once taken over, else 1
//   --self-resume TXID LOCK READY COMMIT  the new updater: proves the lock, sets ready, waits for
//                                       commit and compares committed.record with next.record
//   --self-recovered - LOCK 0 0         the restored old updater: proves the lock
//   sleep                               sleeps until killed
//   exit CODE                           ends at once with CODE
//
// What each role did is left in marker files in the working directory (the install directory):
// marker-resumed, marker-confirmed, marker-recovered. Environment switches:
//   FAKE_NEW_UPDATER=exit1|hang         the new updater exits 1 before ready, or never gets ready
//   FAKE_OLD_LINGER=1                   the old updater does not exit after the takeover
//   FAKE_TOKEN=TEXT                     the token the old updater writes instead of the id
//   FAKE_HELPER_ARGS=TEXT               the helper's command line instead of the four numbers
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "core/text.h"
#include "platform/process.h"
#include "selfupdate/process_handoff.h"
#include "selfupdate/self_update_store.h"

namespace {

using namespace dorevodar;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void mark(const std::string& name, const std::string& text) {
    std::ofstream(name) << text;
}

[[noreturn]] void sleepForever() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

std::u16string u16(const std::string& text) {
    return utf8ToUtf16(text).value_or(u"");
}

std::u16string cwd() {
    return std::filesystem::current_path().u16string();
}

int handOff(const std::string& install) {
    SelfUpdateStore store;
    const DirectoryChain self = store.openDirectoryChain(selfDirectory(u16(install)), false);
    platform::OwnedHandle lock = store.openSessionLock(self);
    const std::u16string txid = store.readStateText(self.directory(), u"pending");
    const std::u16string txdir = joinPath(self.path(), txid);

    platform::OwnedHandle parent(platform::currentProcessHandle().handle);
    platform::OwnedHandle takeover = createManualEvent();
    const platform::PipeResult pipe = platform::createPipe();
    platform::OwnedHandle readEnd(pipe.readEnd);
    platform::OwnedHandle writeEnd(pipe.writeEnd);
    const std::string token = std::getenv("FAKE_TOKEN") != nullptr ? env("FAKE_TOKEN")
                                                                  : logTextToUtf8(txid);
    std::size_t done = 0;
    platform::writeHandle(writeEnd.number(), token.data(), token.size(), done);

    std::string arguments = env("FAKE_HELPER_ARGS");
    if (arguments.empty())
        arguments = std::to_string(parent.number()) + " " + std::to_string(lock.number()) + " " +
                    std::to_string(readEnd.number()) + " " + std::to_string(takeover.number());
    const platform::OwnedHandle helper =
        startRestrictedProcess(joinPath(txdir, u"worker.exe"), u16(install), u16(arguments),
                               {&parent, &lock, &readEnd, &takeover});
    waitForSignalOrExit(takeover, helper, std::chrono::seconds(30), "等待辅助程序接管");
    std::cout << "handed off" << std::endl;
    if (env("FAKE_OLD_LINGER") == "1")
        sleepForever();
    return 0;
}

int resume(const std::string& txid, std::uint64_t lockNumber, std::uint64_t readyNumber,
           std::uint64_t commitNumber) {
    mark("marker-resumed", txid);
    if (env("FAKE_NEW_UPDATER") == "exit1")
        return 1;
    if (env("FAKE_NEW_UPDATER") == "hang")
        sleepForever();
    const platform::OwnedHandle lock = handleFromNumber(lockNumber);
    const platform::OwnedHandle ready = handleFromNumber(readyNumber);
    const platform::OwnedHandle commit = handleFromNumber(commitNumber);
    const std::u16string self = selfDirectory(cwd());
    verifyLockHandle(lock, joinPath(self, u"session.lock"));
    if (!setEvent(ready))
        return 3;
    platform::waitForAny({commit.number()}, std::chrono::seconds(30));
    SelfUpdateStore store;
    const DirectoryChain selfChain = store.openDirectoryChain(self, false);
    const DirectoryChain tx = store.openDirectoryChain(joinPath(self, u16(txid)), false);
    if (!sameRecord(store.readSignedRecord(selfChain.directory(), u"committed.record"),
                    store.readSignedRecord(tx.directory(), u"next.record")))
        return 4;
    mark("marker-confirmed", txid);
    return 0;
}

int recovered(std::uint64_t lockNumber) {
    const platform::OwnedHandle lock = handleFromNumber(lockNumber);
    verifyLockHandle(lock, joinPath(selfDirectory(cwd()), u"session.lock"));
    mark("marker-recovered", "recovered");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string role = argc > 1 ? argv[1] : "";
        if (role == "handoff" && argc == 3)
            return handOff(argv[2]);
        if (role == "--self-resume" && argc == 6)
            return resume(argv[2], std::stoull(argv[3]), std::stoull(argv[4]),
                          std::stoull(argv[5]));
        if (role == "--self-recovered" && argc == 6)
            return recovered(std::stoull(argv[3]));
        if (role == "sleep")
            sleepForever();
        if (role == "exit" && argc == 3)
            return std::atoi(argv[2]);
    } catch (const std::exception& error) {
        std::cout << error.what() << std::endl;
        return 1;
    }
    std::cerr << "fake_updater: unknown role\n";
    return 64;
}
