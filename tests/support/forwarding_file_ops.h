// A file layer for tests that passes every operation on to another one (the system's by
// default); a test overrides just the operations it wants to change.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/file_ops.h"

namespace dorevodar::testing {

// Passes each file operation straight to a wrapped FileOps and returns its error code and outputs
// unchanged. A test subclasses it, overrides only the calls it wants to alter, and can still reach
// the wrapped layer through inner(). No state is kept besides that reference, so calls reach the
// inner layer in the order the caller makes them.
class ForwardingFileOps : public platform::FileOps {
  public:
    // Only a reference is held, not ownership, so the inner layer must outlive this object; by
    // default it binds to the object systemFileOps returns.
    explicit ForwardingFileOps(platform::FileOps& inner = platform::systemFileOps())
        : inner_(inner) {}

    platform::SystemError status(std::u16string_view p, platform::FileStatus& out) override {
        return inner_.status(p, out);
    }
    platform::SystemError openRead(std::u16string_view p,
                                   std::unique_ptr<platform::ReadHandle>& out) override {
        return inner_.openRead(p, out);
    }
    platform::SystemError openWrite(std::u16string_view p, platform::WriteMode mode, bool program,
                                    std::unique_ptr<platform::WriteHandle>& out) override {
        return inner_.openWrite(p, mode, program, out);
    }
    platform::SystemError createDirectories(std::u16string_view p) override {
        return inner_.createDirectories(p);
    }
    platform::SystemError removeFile(std::u16string_view p) override {
        return inner_.removeFile(p);
    }
    platform::SystemError removeDirectory(std::u16string_view p) override {
        return inner_.removeDirectory(p);
    }
    platform::SystemError list(std::u16string_view p, std::vector<std::u16string>& names) override {
        return inner_.list(p, names);
    }
    platform::SystemError rename(std::u16string_view from, std::u16string_view to) override {
        return inner_.rename(from, to);
    }
    platform::SystemError syncDirectory(std::u16string_view p) override {
        return inner_.syncDirectory(p);
    }
    platform::SystemError openDirectory(std::u16string_view p,
                                        std::unique_ptr<platform::DirectoryHandle>& out) override {
        return inner_.openDirectory(p, out);
    }
    platform::SystemError availableSpace(std::u16string_view p, std::uint64_t& bytes) override {
        return inner_.availableSpace(p, bytes);
    }

  protected:
    // Lets an override fail or alter some cases, say one path, and forward the rest to the wrapped
    // layer.
    platform::FileOps& inner() const { return inner_; }

  private:
    // Because this member is a reference, the class has no usable copy assignment.
    platform::FileOps& inner_;
};

}  // namespace dorevodar::testing
