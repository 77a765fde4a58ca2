// The operations every platform builds from its FileOps: the bounded read of a small file and the
// one-shot append of a log record.
#include "platform/file_ops.h"

namespace dorevodar::platform {

SmallFileContent readSmallFile(FileOps& files, std::u16string_view path, std::size_t maxBytes) {
    SmallFileContent result;
    FileStatus status;
    if (const SystemError error = files.status(path, status); error != 0) {
        result.status = isNotFound(error) ? SmallFileStatus::NotFound : SmallFileStatus::OpenFailed;
        return result;
    }
    if (status.kind != FileKind::Regular) {
        result.status = SmallFileStatus::NotPlainFile;
        return result;
    }
    // The open refuses a link or anything else that took the file's place since the look.
    std::unique_ptr<ReadHandle> file;
    if (const SystemError error = files.openRead(path, file); error != 0) {
        result.status = isNotFound(error) ? SmallFileStatus::NotFound : SmallFileStatus::OpenFailed;
        return result;
    }
    result.bytes.resize(maxBytes);
    std::size_t got = 0;
    if (file->read(result.bytes.data(), maxBytes, got) != 0) {
        result.bytes.clear();
        result.status = SmallFileStatus::ReadFailed;
        return result;
    }
    result.bytes.resize(got);
    result.status = SmallFileStatus::Ok;
    return result;
}

SystemError appendToFile(FileOps& files, std::u16string_view path, std::string_view bytes) {
    std::unique_ptr<WriteHandle> file;
    if (const SystemError error = files.openWrite(path, WriteMode::Append, false, file); error != 0)
        return error;
    const SystemError written = file->write(bytes.data(), bytes.size());
    const SystemError closed = file->close();
    return written != 0 ? written : closed;
}

}  // namespace dorevodar::platform
