// A file layer for tests that passes every operation to the system's layer, numbers and logs
// it, and can make the N-th operation fail: once (a transient error), or for good (a crash:
// that operation and every later one fail, and nothing more reaches the disk). A write that
// crashes writes the first half of its bytes first, as a torn write would. Independently of
// the count, `refuse` can make every operation of a kind fail (a file that cannot be opened).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/file_ops.h"

namespace dorevodar::testing {

// Wraps another FileOps so that every call goes through next(), including the reads, writes and
// directory-entry calls made through the handles it returns. One shared counter numbers them all
// in the order the code under test makes them, so operation N of a clean run is operation N of an
// armed run while the code takes the same path. The wrapped layer is held by reference, and each
// handle refers back to this object, so both must outlive every handle it gives out.
class FaultFileOps final : public platform::FileOps {
  public:
    // Off fails nothing by count. FailOnce fails only operation failAt and lets later ones
    // through. Crash fails failAt and every operation after it, so once it fires the real layer is
    // never called again.
    enum class Mode { Off, FailOnce, Crash };

    explicit FaultFileOps(platform::FileOps& real = platform::systemFileOps()) : real_(real) {}

    // failAt: 1-based number of the operation that fails.
    void arm(Mode mode, std::uint64_t failAt) {
        // Only the mode and the target are set; the count is not reset, so failAt is compared with
        // the running total since construction.
        mode_ = mode;
        failAt_ = failAt;
    }
    // Includes operations that failed or were refused.
    std::uint64_t count() const { return count_; }
    // With Crash armed at 5, this is false after four operations and true after the fifth and
    // every later one.
    bool crashed() const { return mode_ == Mode::Crash && count_ >= failAt_; }
    // One line per operation, e.g. "rename /x/journal.txt.tmp -> /x/journal.txt".
    const std::vector<std::string>& log() const { return log_; }
    // Called before each operation with its number and log line.
    std::function<void(std::uint64_t, const std::string&)> beforeOperation;
    // Every operation whose log line this accepts fails, each time it is tried.
    std::function<bool(const std::string&)> refuse;
    // A file system without hard links: every hardLink fails (and is still counted).
    bool noHardLinks = false;

    // Returns true when the operation described by `what` must fail.
    bool next(const std::string& what) {
        // The operation is counted and logged before anything decides whether it fails, so a
        // failed or refused operation still takes its number and log line, and the numbering stays
        // aligned with a clean run up to the stop.
        ++count_;
        log_.push_back(what);
        // The hook runs before the outcome is decided, so it also sees the operation that is about
        // to fail.
        if (beforeOperation)
            beforeOperation(count_, what);
        // This is checked before the mode, so a refused operation fails in every mode, Off
        // included.
        if (refuse && refuse(what))
            return true;
        // Armed Crash at 3: operations 1 and 2 pass, and operation 3 and every one after it fail.
        if (mode_ == Mode::Crash)
            return count_ >= failAt_;
        // Armed FailOnce at 3: only operation 3 fails, and operation 4 onward reaches the real
        // layer again.
        return mode_ == Mode::FailOnce && count_ == failAt_;
    }
    // Asks whether the operation that next() just counted is the armed one; the writer uses this
    // to tear only the crashing write and none of the writes after it.
    bool failingNow() const { return mode_ != Mode::Off && count_ == failAt_; }

    platform::SystemError status(std::u16string_view path, platform::FileStatus& out) override {
        // An injected failure returns the layer's generic I/O error, and out is never assigned;
        // the real layer runs only when the operation passes.
        if (next("status " + text(path)))
            return platform::ioErrorCode();
        return real_.status(path, out);
    }

    platform::SystemError openRead(std::u16string_view path,
                                   std::unique_ptr<platform::ReadHandle>& out) override {
        if (next("openRead " + text(path)))
            return platform::ioErrorCode();
        // The real handle is wrapped only on success, so reads, size and fstat calls made through
        // it are numbered on the same counter.
        std::unique_ptr<platform::ReadHandle> real;
        const platform::SystemError error = real_.openRead(path, real);
        if (error == 0)
            out = std::make_unique<Reader>(*this, std::move(real), text(path));
        return error;
    }

    // Logged as "create <path>" for a truncating open, else "openWrite <path>".
    platform::SystemError openWrite(std::u16string_view path, platform::WriteMode mode,
                                    bool program,
                                    std::unique_ptr<platform::WriteHandle>& out) override {
        // Only Truncate logs as create; CreateNew and Append both log as openWrite, so a refuse
        // predicate cannot tell those two apart by the log line.
        const char* operation = mode == platform::WriteMode::Truncate ? "create " : "openWrite ";
        if (next(operation + text(path)))
            return platform::ioErrorCode();
        std::unique_ptr<platform::WriteHandle> real;
        const platform::SystemError error = real_.openWrite(path, mode, program, real);
        if (error == 0)
            out = std::make_unique<Writer>(*this, std::move(real), text(path));
        return error;
    }

    platform::SystemError createDirectories(std::u16string_view path) override {
        if (next("createDirectories " + text(path)))
            return platform::ioErrorCode();
        return real_.createDirectories(path);
    }

    platform::SystemError removeFile(std::u16string_view path) override {
        if (next("removeFile " + text(path)))
            return platform::ioErrorCode();
        return real_.removeFile(path);
    }

    platform::SystemError removeDirectory(std::u16string_view path) override {
        if (next("removeDirectory " + text(path)))
            return platform::ioErrorCode();
        return real_.removeDirectory(path);
    }

    platform::SystemError list(std::u16string_view path,
                               std::vector<std::u16string>& names) override {
        if (next("list " + text(path)))
            return platform::ioErrorCode();
        return real_.list(path, names);
    }

    platform::SystemError rename(std::u16string_view from, std::u16string_view to) override {
        if (next("rename " + text(from) + " -> " + text(to)))
            return platform::ioErrorCode();
        return real_.rename(from, to);
    }

    platform::SystemError hardLink(std::u16string_view existing,
                                   std::u16string_view newPath) override {
        // next() is called first, so the log and the hook see the attempt; noHardLinks then fails
        // it even when next() would let it pass.
        if (next("hardLink " + text(existing) + " -> " + text(newPath)) || noHardLinks)
            return platform::ioErrorCode();
        return real_.hardLink(existing, newPath);
    }

    platform::SystemError syncDirectory(std::u16string_view path) override {
        if (next("syncDirectory " + text(path)))
            return platform::ioErrorCode();
        return real_.syncDirectory(path);
    }

    platform::SystemError openDirectory(std::u16string_view path,
                                        std::unique_ptr<platform::DirectoryHandle>& out) override {
        if (next("openDirectory " + text(path)))
            return platform::ioErrorCode();
        std::unique_ptr<platform::DirectoryHandle> real;
        const platform::SystemError error = real_.openDirectory(path, real);
        if (error == 0)
            out = std::make_unique<Directory>(*this, std::move(real), text(path));
        return error;
    }

  private:
    // Any path that is not valid UTF-16 is logged as <invalid>, so different bad paths share one
    // log line, and a refuse predicate sees only that text.
    static std::string text(std::u16string_view path) {
        return utf16ToUtf8(path).value_or("<invalid>");
    }

    class Reader final : public platform::ReadHandle {
      public:
        Reader(FaultFileOps& ops, std::unique_ptr<platform::ReadHandle> real, std::string path)
            : ops_(ops), real_(std::move(real)), path_(std::move(path)) {}
        platform::SystemError read(void* buffer, std::size_t size, std::size_t& got) override {
            // Set to zero first, so a failed read reports no bytes even though the real handle is
            // never reached.
            got = 0;
            if (ops_.next("read " + path_))
                return platform::ioErrorCode();
            return real_->read(buffer, size, got);
        }
        platform::SystemError size(std::uint64_t& bytes) override {
            if (ops_.next("size " + path_))
                return platform::ioErrorCode();
            return real_->size(bytes);
        }
        platform::SystemError status(platform::FileStatus& out) override {
            if (ops_.next("fstat " + path_))
                return platform::ioErrorCode();
            return real_->status(out);
        }

      private:
        FaultFileOps& ops_;
        std::unique_ptr<platform::ReadHandle> real_;
        std::string path_;
    };

    // Each write, sync, close, fstat, size and truncate on the handle is numbered, so a crash
    // armed at a later number can land partway through a file's writes.
    class Writer final : public platform::WriteHandle {
      public:
        Writer(FaultFileOps& ops, std::unique_ptr<platform::WriteHandle> real, std::string path)
            : ops_(ops), real_(std::move(real)), path_(std::move(path)) {}
        platform::SystemError write(const void* data, std::size_t size) override {
            if (ops_.next("write " + path_)) {
                // A torn write happens only on the crashing operation itself, and only the first
                // size/2 bytes are written: a 10-byte write leaves 5. The result of the real write
                // is ignored, and the error is returned anyway. FailOnce failures, single-byte
                // writes and writes after the crash put nothing on disk.
                if (ops_.mode_ == Mode::Crash && ops_.failingNow() && size > 1)
                    real_->write(data, size / 2);
                return platform::ioErrorCode();
            }
            return real_->write(data, size);
        }
        platform::SystemError sync() override {
            if (ops_.next("sync " + path_))
                return platform::ioErrorCode();
            return real_->sync();
        }
        platform::SystemError close() override {
            // A failed close never reaches the real handle, so the real file is not closed by this
            // call.
            if (ops_.next("close " + path_))
                return platform::ioErrorCode();
            return real_->close();
        }
        platform::SystemError status(platform::FileStatus& out) override {
            if (ops_.next("fstat " + path_))
                return platform::ioErrorCode();
            return real_->status(out);
        }
        platform::SystemError size(std::uint64_t& bytes) override {
            if (ops_.next("size " + path_))
                return platform::ioErrorCode();
            return real_->size(bytes);
        }
        platform::SystemError truncate() override {
            if (ops_.next("truncate " + path_))
                return platform::ioErrorCode();
            return real_->truncate();
        }

      private:
        FaultFileOps& ops_;
        std::unique_ptr<platform::WriteHandle> real_;
        std::string path_;
    };

    // An open directory whose entry operations are numbered and logged like the others, as
    // "<operation> <directory>/<entry>".
    class Directory final : public platform::DirectoryHandle {
      public:
        Directory(FaultFileOps& ops, std::unique_ptr<platform::DirectoryHandle> real,
                  std::string path)
            : ops_(ops), real_(std::move(real)), path_(std::move(path)) {}

        platform::SystemError status(std::u16string_view name,
                                     platform::FileStatus& out) override {
            if (ops_.next("status " + entry(name)))
                return platform::ioErrorCode();
            return real_->status(name, out);
        }
        platform::SystemError openRead(std::u16string_view name,
                                       std::unique_ptr<platform::ReadHandle>& out) override {
            if (ops_.next("openRead " + entry(name)))
                return platform::ioErrorCode();
            std::unique_ptr<platform::ReadHandle> real;
            const platform::SystemError error = real_->openRead(name, real);
            if (error == 0)
                out = std::make_unique<Reader>(ops_, std::move(real), entry(name));
            return error;
        }
        platform::SystemError createNew(std::u16string_view name, bool program,
                                        std::unique_ptr<platform::WriteHandle>& out) override {
            if (ops_.next("createNew " + entry(name)))
                return platform::ioErrorCode();
            std::unique_ptr<platform::WriteHandle> real;
            const platform::SystemError error = real_->createNew(name, program, real);
            if (error == 0)
                out = std::make_unique<Writer>(ops_, std::move(real), entry(name));
            return error;
        }
        platform::SystemError moveTo(std::u16string_view from, platform::DirectoryHandle& target,
                                     std::u16string_view to) override {
            // The target must be a Directory handed out by this wrapper, or the cast throws
            // std::bad_cast. The cast is what allows the move to be logged with both full paths
            // and the unwrapped real handle to be passed on.
            auto& targetDirectory = dynamic_cast<Directory&>(target);
            if (ops_.next("moveTo " + entry(from) + " -> " + targetDirectory.entry(to)))
                return platform::ioErrorCode();
            return real_->moveTo(from, *targetDirectory.real_, to);
        }
        platform::SystemError removeFile(std::u16string_view name) override {
            if (ops_.next("removeFile " + entry(name)))
                return platform::ioErrorCode();
            return real_->removeFile(name);
        }
        platform::SystemError createDirectory(std::u16string_view name) override {
            if (ops_.next("createDirectory " + entry(name)))
                return platform::ioErrorCode();
            return real_->createDirectory(name);
        }
        platform::SystemError removeDirectory(std::u16string_view name) override {
            if (ops_.next("removeDirectory " + entry(name)))
                return platform::ioErrorCode();
            return real_->removeDirectory(name);
        }
        platform::SystemError openDirectory(
            std::u16string_view name, std::unique_ptr<platform::DirectoryHandle>& out) override {
            if (ops_.next("openDirectory " + entry(name)))
                return platform::ioErrorCode();
            std::unique_ptr<platform::DirectoryHandle> real;
            const platform::SystemError error = real_->openDirectory(name, real);
            if (error == 0)
                out = std::make_unique<Directory>(ops_, std::move(real), entry(name));
            return error;
        }
        platform::SystemError list(std::vector<std::u16string>& names) override {
            // Logs the directory's own path rather than an entry, matching the line of the
            // path-based list.
            if (ops_.next("list " + path_))
                return platform::ioErrorCode();
            return real_->list(names);
        }
        platform::SystemError openExclusiveLock(std::u16string_view name,
                                                platform::OwnedHandle& out) override {
            if (ops_.next("openExclusiveLock " + entry(name)))
                return platform::ioErrorCode();
            return real_->openExclusiveLock(name, out);
        }

      private:
        // Always joins with a slash, even on Windows, whereas the path-based operations log the
        // path exactly as given.
        std::string entry(std::u16string_view name) const { return path_ + "/" + text(name); }

        FaultFileOps& ops_;
        std::unique_ptr<platform::DirectoryHandle> real_;
        std::string path_;
    };

    platform::FileOps& real_;
    Mode mode_ = Mode::Off;
    std::uint64_t failAt_ = 0;
    // The counter and the log belong to this object and are shared by every handle it gave out;
    // nothing resets them.
    std::uint64_t count_ = 0;
    std::vector<std::string> log_;
};

}  // namespace dorevodar::testing
